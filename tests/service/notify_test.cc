// The service manager's notifications from the real binary: a datagram
// socket of the test's own as NOTIFY_SOCKET, mosquitto as the broker. What
// arrives at start, on a reading, on the broker's loss and return, at the
// stop; the watchdog's pings with WATCHDOG_USEC, and none while a handler
// is held up (in open(2), by a fanotify permission event of the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/service/notify_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/mosquitto.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

void publish(int port, const std::string& device, const std::string& payload) {
  testsupport::ChildOutcome o = publishReading(port, device, payload);
  ASSERT_EQ(o.status, 0) << device << ": " << o.err;
}

std::string updated(const OutputDir& dir, const std::string& id, const std::string& milli,
                    const std::string& celsius) {
  return "Updated " + dir.path() + "/temp_" + id + ": " + milli + " (" + celsius + "°C)";
}

bool hasThread(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    auto comm = testsupport::readFile(task.path().string() + "/comm");
    if (comm && *comm == name + "\n") return true;
  }
  return false;
}

// Start, readings, the broker's loss and return, and the stop, as the
// manager sees them, through an abstract socket name. Without WATCHDOG_USEC
// no ping and no watchdog thread.
TEST(Notify, ReadyStatusAndStopping) {
  auto broker = startBroker();
  const int port = broker->port();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const std::string all = "homeassistant/sensor/cardvane/#";
  NotifySocket manager("@heatloom-notify-test-" + std::to_string(getpid()));
  OutputDir dir;
  HeatloomProcess p(serviceArgs(port, dir), {"NOTIFY_SOCKET=" + manager.name()});

  ASSERT_TRUE(manager.wait("READY=1", kStart)) << p.text() << manager.dump();
  const std::string connected = "STATUS=Connected to " + at + "; 0 devices with files";
  const std::string subscribed =
      "STATUS=Subscribed to " + all + " at " + at + "; 0 devices with files";
  // Ready as soon as it runs; the connection and the subscription follow.
  ASSERT_TRUE(manager.wait(subscribed, kStart)) << p.text() << manager.dump();
  EXPECT_EQ(manager.texts(),
            (std::vector<std::string>{"STATUS=Connecting to " + at + "; 0 devices with files",
                                      "READY=1", connected, subscribed}));
  // The start-up's last line still waits for the first connection and the
  // 2 s pause after it.
  auto started = p.waitLine("Press Ctrl+C to stop", kStart);
  ASSERT_TRUE(started) << p.text();
  EXPECT_GE(*started - manager.wait(connected, 0s)->arrived, 1900ms);

  // The number of devices with files, once per change and not per reading.
  publish(port, "0", "47.5");
  publish(port, "1", "50");
  const std::string twoDevices =
      "STATUS=Subscribed to " + all + " at " + at + "; 2 devices with files";
  EXPECT_TRUE(manager.wait(twoDevices, kSoon)) << manager.dump();
  EXPECT_EQ(manager.count("STATUS=Subscribed to " + all + " at " + at + "; 1 device with files"),
            1u);
  const size_t before = manager.all().size();
  publish(port, "0", "48");
  publish(port, "1", "51");
  ASSERT_TRUE(p.waitLine(updated(dir, "1", "51000", "51.0"), kSoon)) << p.text();
  EXPECT_EQ(manager.all().size(), before) << manager.dump();

  broker->stop();
  EXPECT_TRUE(manager.wait(
      "STATUS=Connection to " + at + " lost (EOF), reconnecting; 2 devices with files", kSoon))
      << manager.dump();
  broker->start();
  EXPECT_TRUE(manager.wait("STATUS=Connected to " + at + "; 2 devices with files", kStart))
      << p.text() << manager.dump();
  EXPECT_TRUE(manager.wait(twoDevices, kSoon, 2)) << manager.dump();

  EXPECT_FALSE(hasThread(p.pid(), "watchdog"));
  p.signal(SIGTERM);
  EXPECT_TRUE(manager.wait("STOPPING=1", kSoon)) << manager.dump();
  ASSERT_TRUE(p.waitExit(kSoon));
  EXPECT_EQ(manager.texts().back(), "STOPPING=1");
  EXPECT_EQ(manager.count("WATCHDOG=1"), 0u);
}

// A broker that is down holds up neither READY=1 nor the failsafe's watch
// over the files an earlier run left; the status says that it connects.
// Until the first connection a stop signal ends the process at once.
TEST(Notify, ReadyWhileTheBrokerIsDown) {
  auto broker = startBroker();
  const int port = broker->port();
  broker->stop();
  testsupport::TempDir sockets;
  NotifySocket manager(sockets / "notify");
  OutputDir dir;
  ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);
  {
    std::ofstream old(dir.path() + "/temp_0");
    old << "47500";
  }
  HeatloomProcess p(serviceArgs(port, dir),
                    {"NOTIFY_SOCKET=" + manager.name(), "HEATLOOM_STALE_AFTER=1"});
  ASSERT_TRUE(manager.wait("READY=1", kStart)) << p.text() << manager.dump();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> first = manager.texts();
  first.resize(3);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "STATUS=Connecting to " + at + "; 0 devices with files",
                       "STATUS=Connecting to " + at + "; 1 device with files", "READY=1"}));
  auto stale = manager.waitStarting("STATUS=Connecting to " + at +
                                        ": connection refused (attempt 1, next in 10 s); 0 "
                                        "devices with files; failsafe: 1 device without "
                                        "readings (last: Device 0 has had no reading for ",
                                    kSoon);
  ASSERT_TRUE(stale) << p.text() << manager.dump();
  EXPECT_EQ(dir.read("temp_0"), std::nullopt);
  for (const auto& line : p.lines()) EXPECT_NE(line.message, "Press Ctrl+C to stop");
  p.signal(SIGTERM);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
}

// Why it is not connected shows within the first attempt, with the attempt's
// number and the next try: a port where nothing listens, a name that no
// resolver knows, a broker whose certificate fails the check.
TEST(Notify, StatusSaysWhyItIsNotConnected) {
  int refused = 0;
  {
    int fd = testsupport::listenLoopback(0);
    refused = testsupport::localPort(fd);
    close(fd);
  }
  testsupport::Mosquitto tls([] {
    testsupport::Mosquitto::Options o;
    o.tls = testsupport::Mosquitto::Tls{};
    o.tls->certfile = testsupport::TlsCerts::shared().otherCaServerCert;
    o.tls->keyfile = testsupport::TlsCerts::shared().serverKey;
    return o;
  }());
  const struct {
    const char* name;
    std::vector<std::string> args, env;
    std::string status;
  } cases[] = {
      {"refused",
       {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(refused)},
       {},
       "STATUS=Connecting to 127.0.0.1:" + std::to_string(refused) +
           ": connection refused (attempt 1, next in 10 s); 0 devices with files"},
      {"unresolved",
       {"--mqtt-host", "no-such-host.invalid"},
       {},
       "STATUS=Connecting to no-such-host.invalid:1883: name not resolved (attempt 1, next in 10 "
       "s); 0 devices with files"},
      {"TLS",
       {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(tls.port())},
       {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + testsupport::TlsCerts::shared().caFile},
       "STATUS=Connecting to 127.0.0.1:" + std::to_string(tls.port()) +
           ": TLS verification failed (attempt 1, next in 10 s); 0 devices with files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir sockets;
    NotifySocket manager(sockets / "notify");
    OutputDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--temp-dir", dir.path()});
    std::vector<std::string> env = c.env;
    env.push_back("NOTIFY_SOCKET=" + manager.name());
    HeatloomProcess p(args, env);
    EXPECT_TRUE(manager.wait(c.status, kSoon)) << p.text() << manager.dump();
    p.signal(SIGTERM);
    auto exit = p.waitExit(kSoon);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGTERM);  // still trying: a stop ends it by the signal
  }
}

// The failsafe's action shows until the device's next reading.
TEST(Notify, StatusShowsTheFailsafesActions) {
  auto broker = startBroker();
  const int port = broker->port();
  testsupport::TempDir sockets;
  NotifySocket manager(sockets / "notify");
  OutputDir dir;
  HeatloomProcess p(serviceArgs(port, dir),
                    {"NOTIFY_SOCKET=" + manager.name(), "HEATLOOM_STALE_AFTER=1"});
  ASSERT_TRUE(manager.wait("READY=1", kStart)) << p.text() << manager.dump();
  // Ready comes before the connection: the reading waits for the subscription.
  ASSERT_TRUE(p.waitLine("Successfully subscribed to: homeassistant/sensor/cardvane/#", kStart))
      << p.text();
  const std::string subscribed =
      "STATUS=Subscribed to homeassistant/sensor/cardvane/# at 127.0.0.1:" + std::to_string(port) +
      "; ";
  publish(port, "0", "47.5");
  ASSERT_TRUE(manager.wait(subscribed + "1 device with files", kSoon)) << manager.dump();
  auto stale = manager.waitStarting(
      subscribed +
          "0 devices with files; failsafe: 1 device without readings (last: Device 0 has had no "
          "reading for 1.",
      kSoon);
  ASSERT_TRUE(stale) << p.text() << manager.dump();
  EXPECT_TRUE(stale->text.ends_with(" s: removed " + dir.path() + "/temp_0)")) << stale->text;
  EXPECT_EQ(dir.read("temp_0"), std::nullopt);
  publish(port, "0", "48");
  EXPECT_TRUE(manager.wait(subscribed + "1 device with files", kSoon, 2)) << manager.dump();
}

// Holds every open(2) of a file in one directory until told to let them
// go: a fanotify permission mark (root only), answered by a thread.
class OpenGate {
 public:
  /// Null, with `why`, when the system does not allow it.
  static std::unique_ptr<OpenGate> create(const std::string& dir, std::string* why) {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd < 0) {
      *why = std::string("fanotify_init: ") + strerror(errno);
      return nullptr;
    }
    if (fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      dir.c_str()) != 0) {
      *why = std::string("fanotify_mark: ") + strerror(errno);
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<OpenGate>(new OpenGate(fd));
  }
  ~OpenGate() {
    release();
    [[maybe_unused]] auto n = write(stop_[1], "x", 1);
    reader_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    for (int f : held_) answer(f);
    held_.clear();
  }
  bool waitHeld(milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !held_.empty(); });
  }

 private:
  explicit OpenGate(int fd) : fd_(fd) {
    if (pipe2(stop_, O_CLOEXEC) != 0) abort();
    reader_ = std::thread([this] { loop(); });
  }
  void answer(int file) {
    fanotify_response r{file, FAN_ALLOW};
    [[maybe_unused]] auto n = write(fd_, &r, sizeof r);
    close(file);
  }
  void loop() {
    alignas(fanotify_event_metadata) char buf[4096];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        std::lock_guard lock(mu_);
        if (holding_) {
          held_.push_back(m->fd);
          cv_.notify_all();
        } else {
          answer(m->fd);
        }
      }
    }
  }

  const int fd_;
  int stop_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;   // guarded by mu_
  std::vector<int> held_;  // guarded by mu_
  std::thread reader_;
};

// The number of pings in (from, to].
size_t pings(const NotifySocket& manager, Clock::time_point from, Clock::time_point to) {
  size_t n = 0;
  for (const auto& d : manager.all()) {
    n += d.text == "WATCHDOG=1" && d.arrived > from && d.arrived <= to;
  }
  return n;
}

// WATCHDOG_USEC=600000: a ping every 300 ms, with the broker up or down,
// before the first connection too;
// none while a handler has been held up in one message for longer than
// 600 ms, and again once it is let go.
TEST(Notify, WatchdogPingsWhileHandlersReturn) {
  auto broker = startBroker();
  const int port = broker->port();
  testsupport::TempDir sockets;
  NotifySocket manager(sockets / "notify");
  OutputDir dir;
  std::filesystem::create_directory(dir.path());
  HeatloomProcess p(serviceArgs(port, dir),
                    {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=600000"});
  ASSERT_TRUE(manager.wait("READY=1", kStart)) << p.text() << manager.dump();
  // The main thread pings, in its wait for the stop signals.
  EXPECT_FALSE(hasThread(p.pid(), "watchdog"));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  // Pings from the start, before the broker connection too: the pause of
  // 2 s after it holds 6 or so.
  EXPECT_GE(manager.count("WATCHDOG=1"), 5u) << manager.dump();

  auto from = Clock::now();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(pings(manager, from, Clock::now()), 4u);  // 5 due
  EXPECT_LE(pings(manager, from, Clock::now()), 6u);
  std::vector<Clock::time_point> at;
  for (const auto& d : manager.all()) {
    if (d.text == "WATCHDOG=1") at.push_back(d.arrived);
  }
  for (size_t i = at.size() - 4; i < at.size(); ++i) {
    EXPECT_GT(at[i] - at[i - 1], 200ms);
    EXPECT_LT(at[i] - at[i - 1], 450ms);
  }

  broker->stop();
  ASSERT_TRUE(p.waitLineStarting("Connection lost to MQTT broker: ", kSoon)) << p.text();
  from = Clock::now();
  std::this_thread::sleep_for(1000ms);
  EXPECT_GE(pings(manager, from, Clock::now()), 2u) << "a broker that is down is no reason";
  broker->start();
  ASSERT_TRUE(p.waitLine("Successfully subscribed to: homeassistant/sensor/cardvane/#", kStart, 2))
      << p.text();

  std::string why;
  auto gate = OpenGate::create(dir.path(), &why);
  if (!gate) GTEST_SKIP() << "cannot hold the handler up: " << why;
  gate->hold();
  // Acknowledged by the broker whatever heatloom does with it.
  std::thread publisher([port] { publish(port, "0", "47.5"); });
  if (!gate->waitHeld(kSoon)) {
    gate->release();
    publisher.join();
    FAIL() << "the handler's open was not held\n" << p.text();
  }
  const auto heldAt = Clock::now();
  // Pings may still come while it is held for less than the interval.
  std::this_thread::sleep_until(heldAt + 900ms);
  from = Clock::now();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pings(manager, from, Clock::now()), 0u) << manager.dump();
  gate->release();
  publisher.join();
  ASSERT_TRUE(p.waitLine(updated(dir, "0", "47500", "47.5"), kSoon)) << p.text();
  from = Clock::now();
  std::this_thread::sleep_for(1000ms);
  EXPECT_GE(pings(manager, from, Clock::now()), 2u);
}

}  // namespace
}  // namespace servicetest
