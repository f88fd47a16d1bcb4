#include "bridge/stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/test_util.h"
#include "lib/log/log.h"
#include "tests/support/temp_dir.h"

namespace heatloom {

using logging::setLogFd;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::readFile;
using testsupport::TempDir;

std::string topic(const std::string& device) {
  return "homeassistant/sensor/cardvane/" + device + "_temperature/state";
}

// Changes to the files of one directory, as inotify reports them.
class DirEvents {
 public:
  explicit DirEvents(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir.c_str(), IN_DELETE | IN_CLOSE_WRITE | IN_CREATE);
  }
  ~DirEvents() { close(fd_); }

  /// Waits for the next event of `mask` on `name`, skipping others; when it
  /// was read, or nullopt after `limit`.
  std::optional<Clock::time_point> next(const std::string& name, uint32_t mask,
                                        milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      alignas(inotify_event) char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) {
        const auto now = Clock::now();
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if ((e->mask & mask) && e->len > 0 && name == e->name) return now;
          p += sizeof(inotify_event) + e->len;
        }
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_;
};

// Voluntary context switches of this process's thread named `name`: how
// often it has gone to sleep. -1 when there is no such thread.
long wakeUps(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  long count = -1;
  while (dirent* d = readdir(tasks)) {
    std::string task = std::string("/proc/self/task/") + d->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::stol(line.substr(24));
    }
  }
  closedir(tasks);
  return count;
}

std::unique_ptr<StaleReadings> startWatch(StalePolicy policy) {
  std::string error;
  auto watch = StaleReadings::start(policy, &error);
  EXPECT_TRUE(watch) << error;
  return watch;
}

// The log in a pipe, read as it comes; the watch's lines are kept with the
// directory shown as "<dir>" and the time without a reading as "<s>".
class Stale : public ::testing::Test {
 protected:
  Stale() {
    if (pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    previous_ = setLogFd(fds_[1]);
  }
  ~Stale() override {
    setLogFd(previous_);
    close(fds_[0]);
    close(fds_[1]);
  }

  /// The watch's lines so far, after waiting up to `limit` for `count` of them.
  std::vector<std::string> staleLines(size_t count = 0, milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) pending_.append(buf, n);
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
        std::string line = pending_.substr(20, nl - 20);  // after "YYYY/MM/DD HH:MM:SS "
        if (line.rfind("Device ", 0) != 0) continue;
        for (size_t at; (at = line.find(dir_.path())) != std::string::npos;) {
          line.replace(at, dir_.path().size(), "<dir>");
        }
        const size_t from = line.find(" for ") + 5, to = line.find(" s: ");
        line.replace(from, to - from, "<s>");
        lines_.push_back(line);
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (lines_.size() >= count || left.count() <= 0) return lines_;
      pollfd p{fds_[0], POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  TempDir dir_;
  const TemperatureBridge bridge{dir_.path()};

 private:
  int fds_[2] = {-1, -1};
  int previous_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

TEST_F(Stale, RemovesAFileOnceNoReadingHasRewrittenItForTheTime) {
  auto watch = startWatch({200ms, std::nullopt});
  testing::writeFile(dir_ / "temp_9", "1", 0644);  // not written by the handler
  DirEvents events(dir_.path());
  for (int episode = 1; episode <= 2; ++episode) {
    const auto before = Clock::now();
    bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
    const auto after = Clock::now();
    ASSERT_EQ(readFile(dir_ / "temp_0"), "47500");
    auto gone = events.next("temp_0", IN_DELETE, 5s);
    ASSERT_TRUE(gone);
    EXPECT_GE(*gone - before, 200ms);
    EXPECT_LT(*gone - after, 1200ms);
    EXPECT_FALSE(readFile(dir_ / "temp_0"));
  }
  EXPECT_EQ(readFile(dir_ / "temp_9"), "1");
  EXPECT_EQ(staleLines(2), (std::vector<std::string>{
                               "Device 0 has had no reading for <s> s: removed <dir>/temp_0",
                               "Device 0 has had no reading for <s> s: removed <dir>/temp_0"}));
}

// The device comes from a topic: its line cannot be forged through it.
TEST_F(Stale, ShowsTheDeviceEscapedAsTheLogShowsTextFromTheBroker) {
  auto watch = startWatch({200ms, std::nullopt});
  DirEvents events(dir_.path());
  bridge.onTemperatureMessage(topic("x\x1b[2J\n"), "47.5", watch.get());
  ASSERT_TRUE(events.next("temp_x\x1b[2J\n", IN_DELETE, 5s));
  EXPECT_EQ(staleLines(1),
            (std::vector<std::string>{"Device x\\x1b[2J\\x0a has had no reading for <s> s: "
                                      "removed <dir>/temp_x\\x1b[2J\\x0a"}));
}

TEST_F(Stale, WritesTheValueInsteadWhenOneIsSet) {
  auto watch = startWatch({200ms, -5000});
  DirEvents events(dir_.path());
  bridge.onTemperatureMessage(topic("1"), "47.5", watch.get());
  ASSERT_TRUE(events.next("temp_1", IN_CLOSE_WRITE, 5s));  // the reading
  ASSERT_TRUE(events.next("temp_1", IN_CLOSE_WRITE, 5s));  // the failsafe value
  EXPECT_EQ(readFile(dir_ / "temp_1"), "-5000");
  EXPECT_EQ(staleLines(1),
            std::vector<std::string>{
                "Device 1 has had no reading for <s> s: wrote -5000 to <dir>/temp_1"});
}

// In the hwmon style the value is written as the readings are, with its
// newline; a new file appears (is linked) already written.
TEST_F(Stale, WritesTheValueInTheFileStyleOfTheReadings) {
  const TemperatureBridge hwmon(dir_.path(), FileStyle::kHwmon);
  StalePolicy policy{200ms, -5000};
  policy.style = FileStyle::kHwmon;
  auto watch = startWatch(policy);
  DirEvents events(dir_.path());
  hwmon.onTemperatureMessage(topic("1"), "47.5", watch.get());
  ASSERT_TRUE(events.next("temp_1", IN_CREATE, 5s));  // the reading
  EXPECT_EQ(readFile(dir_ / "temp_1"), "47500\n");
  ASSERT_TRUE(events.next("temp_1", IN_CLOSE_WRITE, 5s));  // the failsafe value
  EXPECT_EQ(readFile(dir_ / "temp_1"), "-5000\n");
  EXPECT_EQ(staleLines(1),
            std::vector<std::string>{
                "Device 1 has had no reading for <s> s: wrote -5000 to <dir>/temp_1"});
}

TEST_F(Stale, EachFileWaitsForItsOwnDeadline) {
  auto watch = startWatch({400ms, std::nullopt});
  DirEvents events(dir_.path());
  bridge.onTemperatureMessage(topic("a"), "40", watch.get());
  std::this_thread::sleep_for(250ms);
  const auto bWritten = Clock::now();  // before the write, so no later than its time
  bridge.onTemperatureMessage(topic("b"), "41", watch.get());
  ASSERT_TRUE(events.next("temp_a", IN_DELETE, 5s));
  EXPECT_TRUE(readFile(dir_ / "temp_b"));
  auto bGone = events.next("temp_b", IN_DELETE, 5s);
  ASSERT_TRUE(bGone);
  EXPECT_GE(*bGone - bWritten, 400ms);
}

// A failed action is logged with the system's reason; the file counts as
// acted on all the same, until the next reading.
TEST_F(Stale, ReportsAnActionThatFails) {
  auto watch = startWatch({100ms, std::nullopt});
  DirEvents events(dir_.path());
  bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
  ASSERT_EQ(unlink((dir_ / "temp_0").c_str()), 0);
  EXPECT_EQ(staleLines(1), std::vector<std::string>{
                               "Device 0 has had no reading for <s> s: failed to remove file: "
                               "remove <dir>/temp_0: no such file or directory"});
}

// Readings that come in time keep the file; the thread wakes about once per
// period meanwhile, not once per reading, and not at all once nothing waits.
TEST_F(Stale, ReadingsInTimeKeepTheFileAndTheThreadSleeps) {
  auto watch = startWatch({300ms, std::nullopt});
  DirEvents events(dir_.path());
  const long start = wakeUps("stale-readings");
  ASSERT_GE(start, 0);
  const auto began = Clock::now();
  for (int i = 0; i < 20; ++i) {
    bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
    std::this_thread::sleep_for(50ms);
  }
  const long wakes = wakeUps("stale-readings") - start;
  EXPECT_EQ(readFile(dir_ / "temp_0"), "47500");
  EXPECT_TRUE(staleLines(0, 0ms).empty());
  // A reading every 50 ms: the timer, set to the earliest deadline, fires
  // 250 to 300 ms after it was set, not once per reading (about 1 s: 4).
  EXPECT_LE(wakes, (Clock::now() - began) / 250ms + 1);

  ASSERT_TRUE(events.next("temp_0", IN_DELETE, 5s));
  std::this_thread::sleep_for(50ms);  // let it go back to sleep
  const long idle = wakeUps("stale-readings");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(wakeUps("stale-readings"), idle);
}

}  // namespace
}  // namespace heatloom
