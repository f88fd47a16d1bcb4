#include "lib/notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A datagram socket bound to `name` (a path, or "@" and an abstract name),
// as the service manager binds its own.
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    name.copy(a.sun_path, sizeof a.sun_path - 1);
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size() + 1;
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
      --length;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~Receiver() { close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "(none)" after `limit`.
  std::string next(std::chrono::milliseconds limit = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "(none)";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, n);
  }

 private:
  int fd_;
  bool bound_ = false;
};

std::string tempName() {
  char dir[] = "/tmp/notify_test.XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return std::string(dir) + "/notify";
}

TEST(Notifier, SendsOneDatagramToAPathOrAnAbstractName) {
  const std::string path = tempName();
  const std::string abstract = "@heatloom-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Receiver receiver(name);
    ASSERT_TRUE(receiver.bound());
    auto notifier = notify::Notifier::open(name.c_str());
    ASSERT_NE(notifier, nullptr);
    notifier->send("READY=1");
    notifier->send("STATUS=Connected to 127.0.0.1:1883\nWATCHDOG=1");
    EXPECT_EQ(receiver.next(), "READY=1");
    EXPECT_EQ(receiver.next(), "STATUS=Connected to 127.0.0.1:1883\nWATCHDOG=1");
  }
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(Notifier, NothingToNotifyIsNoError) {
  // No socket bound there: the datagram is lost, quietly.
  auto gone = notify::Notifier::open("/nonexistent/notify");
  ASSERT_NE(gone, nullptr);
  gone->send("READY=1");
  // sun_path holds 108 bytes: a path of 107 fits with its NUL, an abstract
  // name of 108 (its "@" included) fits as it needs none.
  const std::string path107 = "/" + std::string(106, 'p');
  const std::string abstract108 = "@" + std::string(107, 'a');
  EXPECT_NE(notify::Notifier::open(path107.c_str()), nullptr);
  EXPECT_NE(notify::Notifier::open(abstract108.c_str()), nullptr);
  for (const char* unusable :
       {static_cast<const char*>(nullptr), "", "/", "@", "relative/path", "vsock:2:1234"}) {
    EXPECT_EQ(notify::Notifier::open(unusable), nullptr) << (unusable ? unusable : "null");
  }
  EXPECT_EQ(notify::Notifier::open((path107 + "p").c_str()), nullptr);
  EXPECT_EQ(notify::Notifier::open((abstract108 + "a").c_str()), nullptr);
}

TEST(WatchdogInterval, FromTheVariablesOrOff) {
  const pid_t self = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    long long want;
  } cases[] = {
      {"180000000", nullptr, 180'000'000},
      {"180000000", "", 180'000'000},
      {"180000000", "4242", 180'000'000},
      {"180000000", "4243", 0},  // meant for another process
      {"180000000", "42x", 0},
      {"1", nullptr, 1},
      {nullptr, nullptr, 0},
      {"", "4242", 0},
      {"0", nullptr, 0},
      {"-5", nullptr, 0},
      {"+5", nullptr, 0},
      {"5s", nullptr, 0},
      {" 5", nullptr, 0},
      {"99999999999999999999", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(notify::watchdogInterval(c.usec, c.pid, self).count(), c.want);
  }
}

TEST(Watchdog, HealthyUnlessOneWorkHasTakenLongerThanTheInterval) {
  EXPECT_TRUE(notify::Watchdog::healthy(0, 1'000'000, 100));
  EXPECT_TRUE(notify::Watchdog::healthy(500, 600, 100));
  EXPECT_FALSE(notify::Watchdog::healthy(500, 601, 100));
  EXPECT_TRUE(notify::Watchdog::healthy(500, 400, 100));  // entered after the clock read
}

// With an interval of 200 ms, driven as the owner's wait drives it: a ping
// every 100 ms and none early; after a long sleep (a suspension) one ping,
// not a burst of the missed ones.
TEST(Watchdog, PingsAtHalfTheIntervalAndNotWhileStuck) {
  using Clock = notify::Watchdog::Clock;
  int pings = 0;
  const Clock::time_point start = Clock::now();
  notify::Watchdog dog(
      200ms, [&] { ++pings; }, start);
  EXPECT_EQ(dog.nextPing(), start + 100ms);
  dog.onTimer(start + 99ms);
  EXPECT_EQ(pings, 0);
  for (int i = 1; i <= 3; ++i) {
    dog.onTimer(dog.nextPing());
    EXPECT_EQ(pings, i);
  }
  EXPECT_EQ(dog.nextPing(), start + 400ms);

  const Clock::time_point resumed = dog.nextPing() + 1h;
  dog.onTimer(resumed);
  EXPECT_EQ(pings, 4);
  EXPECT_EQ(dog.nextPing(), resumed + 100ms);
}

// Work is timed on the real clock (enter() reads it), so this one runs near
// it: brief work never stops the pings, work stuck for longer than the
// interval does, and its end lets them go on.
TEST(Watchdog, NoPingWhileAPieceOfWorkIsStuck) {
  using Clock = notify::Watchdog::Clock;
  int pings = 0;
  const Clock::time_point start = Clock::now();
  notify::Watchdog dog(
      200ms, [&] { ++pings; }, start);
  dog.enter();
  dog.onTimer(start + 150ms);
  EXPECT_EQ(pings, 1);
  dog.onTimer(start + 250ms);
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(dog.nextPing(), start + 300ms);
  dog.leave();
  dog.onTimer(start + 300ms);
  EXPECT_EQ(pings, 2);
}

}  // namespace
