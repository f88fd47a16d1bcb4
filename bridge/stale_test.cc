#include "bridge/stale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/test_util.h"
#include "lib/log/log.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace heatloom {

using logging::setLogFd;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testsupport::readFile;
using testsupport::TempDir;

std::string topic(const std::string& device) {
  return "homeassistant/sensor/cardvane/" + device + "_temperature/state";
}

// A clock that stands still until the test moves it, with the watch's
// alarm.
class FakeClock final : public StaleClock {
 public:
  int64_t now() override { return now_; }
  int64_t wallNow() override { return kWall; }
  void arm(int64_t deadline) override { armed_ = deadline; }

  /// The wall clock stands still at this time, a second after the epoch's
  /// 1.7e9th, in nanoseconds; the time of the files is set against it.
  static constexpr int64_t kWall = 1'700'000'001'000'000'000;
  static constexpr int64_t kStart = 1'000'000'000'000;  // well after 0, "none"

  int64_t now_ = kStart;
  int64_t armed_ = 0;  // 0: none
};

// A watch on a FakeClock, driven as the service's main thread drives it:
// the test moves the time, and each alarm that falls due on the way wakes
// the watch at its time.
struct FakeWatch {
  explicit FakeWatch(StalePolicy policy) {
    auto owned = std::make_unique<FakeClock>();
    clock = owned.get();
    watch = std::make_unique<StaleReadings>(policy, std::move(owned));
  }
  FileWatch* get() { return watch.get(); }

  /// Moves the clock by `step`, stopping at each alarm on the way as the
  /// service's wait would; an alarm already due fires at once.
  void advance(nanoseconds step) {
    const int64_t to = clock->now_ + step.count();
    while (clock->armed_ != 0 && clock->armed_ <= to) {
      clock->now_ = std::max(clock->now_, clock->armed_);
      clock->armed_ = 0;  // it has fired
      ++wakeUps;
      watch->onTimer(clock->now_);
    }
    clock->now_ = to;
  }
  /// Where the alarm is set, relative to the start; nullopt: not set.
  std::optional<nanoseconds> alarm() const {
    if (clock->armed_ == 0) return std::nullopt;
    return nanoseconds(clock->armed_ - FakeClock::kStart);
  }

  FakeClock* clock;
  std::unique_ptr<StaleReadings> watch;
  long wakeUps = 0;
};

// The log in a pipe, read as it comes; the watch's lines are kept with the
// directory shown as "<dir>".
class Stale : public ::testing::Test {
 protected:
  Stale() {
    if (pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    previous_ = setLogFd(fds_[1]);
    // Each line with its priority, as the journal would take it.
    struct stat st;
    fstat(fds_[1], &st);
    logging::usePrioritiesIfJournal(
        (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str());
  }
  ~Stale() override {
    setLogFd(previous_);
    close(fds_[0]);
    close(fds_[1]);
  }

  /// The watch's lines so far (those about a device or the hottest card),
  /// after waiting up to `limit` for `count` of them.
  std::vector<std::string> staleLines(size_t count = 0, milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) pending_.append(buf, n);
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
        // After "<N>": the journal stamps each line itself.
        std::string line = pending_.substr(3, nl - 3);
        if (!line.starts_with("Device ") && !line.starts_with("The hottest card")) continue;
        priorities_ += pending_[1];
        for (size_t at; (at = line.find(dir_.path())) != std::string::npos;) {
          line.replace(at, dir_.path().size(), "<dir>");
        }
        lines_.push_back(line);
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (lines_.size() >= count || left.count() <= 0) return lines_;
      pollfd p{fds_[0], POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  /// The syslog priorities of those lines, one digit each ("46": a warning,
  /// then an informational line).
  const std::string& priorities() const { return priorities_; }

  TempDir dir_{TempDir::Place::kMemory};  // far dates need 64-bit times
  const TemperatureBridge bridge{dir_.path()};

 private:
  int fds_[2] = {-1, -1};
  int previous_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::string priorities_;
};

TEST_F(Stale, RemovesAFileOnceNoReadingHasRewrittenItForTheTime) {
  FakeWatch watch({200ms, std::nullopt});
  testing::writeFile(dir_ / "temp_9", "1", 0644);  // not written by the handler
  for (int episode = 1; episode <= 2; ++episode) {
    bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
    ASSERT_EQ(readFile(dir_ / "temp_0"), "47500");
    watch.advance(200ms - 1ns);
    EXPECT_EQ(readFile(dir_ / "temp_0"), "47500") << episode;
    watch.advance(1ns);
    EXPECT_FALSE(readFile(dir_ / "temp_0")) << episode;
    watch.advance(1s);
  }
  EXPECT_EQ(readFile(dir_ / "temp_9"), "1");
  // Each trip a warning, each return after one an informational line.
  EXPECT_EQ(staleLines(3), (std::vector<std::string>{
                               "Device 0 has had no reading for 0.2 s: removed <dir>/temp_0",
                               "Device 0 reports again: 1.2 s after its last reading",
                               "Device 0 has had no reading for 0.2 s: removed <dir>/temp_0"}));
  EXPECT_EQ(priorities(), "464");
  bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
  bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
  EXPECT_EQ(staleLines(4).back(), "Device 0 reports again: 1.2 s after its last reading");
  EXPECT_EQ(staleLines(0, 0ms).size(), 4u);
}

// The device comes from a topic: its line cannot be forged through it.
TEST_F(Stale, ShowsTheDeviceEscapedAsTheLogShowsTextFromTheBroker) {
  FakeWatch watch({200ms, std::nullopt});
  bridge.onTemperatureMessage(topic("x\x1b[2J\n"), "47.5", watch.get());
  watch.advance(200ms);
  EXPECT_FALSE(readFile(dir_ / "temp_x\x1b[2J\n"));
  EXPECT_EQ(staleLines(1),
            (std::vector<std::string>{"Device x\\x1b[2J\\x0a has had no reading for 0.2 s: "
                                      "removed <dir>/temp_x\\x1b[2J\\x0a"}));
}

TEST_F(Stale, WritesTheValueInsteadWhenOneIsSet) {
  FakeWatch watch({200ms, -5000});
  bridge.onTemperatureMessage(topic("1"), "47.5", watch.get());
  EXPECT_EQ(readFile(dir_ / "temp_1"), "47500");
  watch.advance(200ms);
  EXPECT_EQ(readFile(dir_ / "temp_1"), "-5000");
  EXPECT_EQ(staleLines(1),
            std::vector<std::string>{
                "Device 1 has had no reading for 0.2 s: wrote -5000 to <dir>/temp_1"});
}

// In the hwmon style the value is written as the readings are, with its
// newline.
TEST_F(Stale, WritesTheValueInTheFileStyleOfTheReadings) {
  const TemperatureBridge hwmon(dir_.path(), FileStyle::kHwmon);
  StalePolicy policy{200ms, -5000};
  policy.style = FileStyle::kHwmon;
  FakeWatch watch(policy);
  hwmon.onTemperatureMessage(topic("1"), "47.5", watch.get());
  EXPECT_EQ(readFile(dir_ / "temp_1"), "47500\n");
  watch.advance(200ms);
  EXPECT_EQ(readFile(dir_ / "temp_1"), "-5000\n");
  EXPECT_EQ(staleLines(1),
            std::vector<std::string>{
                "Device 1 has had no reading for 0.2 s: wrote -5000 to <dir>/temp_1"});
}

// The alarm is set to the earliest deadline; a later file does not move it,
// and once the earlier one is acted on it is set to the later one's.
TEST_F(Stale, EachFileWaitsForItsOwnDeadline) {
  FakeWatch watch({400ms, std::nullopt});
  bridge.onTemperatureMessage(topic("a"), "40", watch.get());
  watch.advance(250ms);
  bridge.onTemperatureMessage(topic("b"), "41", watch.get());
  EXPECT_EQ(watch.alarm(), 400ms);
  watch.advance(150ms);
  EXPECT_FALSE(readFile(dir_ / "temp_a"));
  EXPECT_TRUE(readFile(dir_ / "temp_b"));
  EXPECT_EQ(watch.alarm(), 650ms);
  watch.advance(250ms - 1ns);
  EXPECT_TRUE(readFile(dir_ / "temp_b"));
  watch.advance(1ns);
  EXPECT_FALSE(readFile(dir_ / "temp_b"));
  EXPECT_EQ(staleLines(2), (std::vector<std::string>{
                               "Device a has had no reading for 0.4 s: removed <dir>/temp_a",
                               "Device b has had no reading for 0.4 s: removed <dir>/temp_b"}));
}

// A failed action is logged with the system's reason; the file counts as
// acted on all the same, until the next reading.
TEST_F(Stale, ReportsAnActionThatFails) {
  FakeWatch watch({100ms, std::nullopt});
  bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
  ASSERT_EQ(unlink((dir_ / "temp_0").c_str()), 0);
  watch.advance(100ms);
  EXPECT_EQ(watch.alarm(), std::nullopt);
  EXPECT_EQ(staleLines(1), std::vector<std::string>{
                               "Device 0 has had no reading for 0.1 s: failed to remove file: "
                               "remove <dir>/temp_0: no such file or directory"});
}

// Readings that come in time keep the file; the alarm wakes the owner about
// once per period meanwhile, not once per reading, and not at all once
// nothing waits.
TEST_F(Stale, ReadingsInTimeKeepTheFileAndWakeTheOwnerRarely) {
  FakeWatch watch({300ms, std::nullopt});
  const long start = watch.wakeUps;
  for (int i = 0; i < 20; ++i) {
    bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
    watch.advance(50ms);
  }
  EXPECT_EQ(readFile(dir_ / "temp_0"), "47500");
  EXPECT_TRUE(staleLines(0, 0ms).empty());
  // A reading every 50 ms for 1 s: the alarm, set to the earliest deadline,
  // fires 250 to 300 ms after it was set (at 300, 550 and 800 ms), not once
  // per reading.
  EXPECT_EQ(watch.wakeUps - start, 3);
  EXPECT_EQ(watch.alarm(), 1050ms);

  watch.advance(250ms);  // 300 ms after the last reading, past the alarm at 1050
  EXPECT_FALSE(readFile(dir_ / "temp_0"));
  EXPECT_EQ(staleLines(1), std::vector<std::string>{
                               "Device 0 has had no reading for 0.3 s: removed <dir>/temp_0"});
  const long idle = watch.wakeUps;
  EXPECT_EQ(watch.alarm(), std::nullopt);
  watch.advance(24h);
  EXPECT_EQ(watch.wakeUps, idle);
  EXPECT_EQ(staleLines(1).size(), 1u);
}

// Sets the modification time of `path` to `age` before the fake wall clock.
void setAge(const std::string& path, nanoseconds age) {
  const int64_t at = FakeClock::kWall - age.count();
  const timespec times[2] = {{at / 1'000'000'000, at % 1'000'000'000},
                             {at / 1'000'000'000, at % 1'000'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Sets the modification time of `path` to `seconds` since the epoch.
void setSeconds(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The files of an earlier run count from their modification time: one that
// has waited past the time already is acted on at the first wake-up, the
// others when their time comes unless a reading renews them.
TEST_F(Stale, AdoptsTheFilesOfAnEarlierRunByTheirAge) {
  FakeWatch watch({400ms, std::nullopt});
  for (const char* name : {"temp_old", "temp_young", "temp_renewed"}) {
    testing::writeFile(dir_ / name, "1", 0644);
  }
  setAge(dir_ / "temp_old", 1s);
  setAge(dir_ / "temp_young", 100ms);
  setAge(dir_ / "temp_renewed", 100ms);

  std::vector<std::string> adopted = watch.watch->adopt(dir_.path());
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted, (std::vector<std::string>{"old", "renewed", "young"}));
  watch.advance(0ns);
  EXPECT_FALSE(readFile(dir_ / "temp_old"));
  EXPECT_EQ(watch.alarm(), 300ms);
  watch.advance(200ms);
  bridge.onTemperatureMessage(topic("renewed"), "47.5", watch.get());
  watch.advance(100ms - 1ns);
  EXPECT_TRUE(readFile(dir_ / "temp_young"));
  watch.advance(1ns);
  EXPECT_FALSE(readFile(dir_ / "temp_young"));
  EXPECT_EQ(readFile(dir_ / "temp_renewed"), "47500");
  EXPECT_EQ(staleLines(2),
            (std::vector<std::string>{
                "Device old has had no reading for 1.0 s: removed <dir>/temp_old",
                "Device young has had no reading for 0.4 s: removed <dir>/temp_young"}));
}

// Only what the writer could have left is taken on: "temp_" and a device
// identifier, a regular file of the service's own with one link, holding a
// reading. Everything else stays byte for byte, and is not counted. A date
// too far back for nanoseconds counts as long ago, one in the future as new.
TEST_F(Stale, AdoptsOnlyReadingsItCouldHaveWritten) {
  struct Case {
    const char* name;
    std::string content;  // "" for the kinds of file that hold none
    bool adopted;
  };
  const Case cases[] = {
      {"temp_report.csv", "time,temp\n1,47\n", false},
      {"temp_notes", "hot", false},
      {"temp_long", std::string(24, '1') + "\n", false},  // 25 bytes
      {"temp_21", std::string(21, '9'), false},
      {"temp_sign", "-", false},
      {"temp_blank", "", false},
      {"temp_lines", "47500\n\n", false},
      {"temp_spaced", " 47500", false},
      {"temp_a+b", "47500", false},   // no topic holds a wildcard
      {"temp_\xff", "47500", false},  // nor bytes that are not UTF-8
      {"temp_fifo", "", false},
      {"temp_symlink", "", false},
      {"temp_linked", "47500", false},
      {"temp_foreign", "47500", false},
      {"temp_0", "47500", true},
      {"temp_1", "-5000\n", true},
      {"temp_", "0", true},
      {"temp_20", std::string(20, '9'), true},
      {"temp_past", "47500", true},
      {"temp_future", "47500", true},
  };
  FakeWatch watch({400ms, std::nullopt});
  testing::writeFile(dir_ / "target", "47500", 0644);
  for (const Case& c : cases) {
    const std::string path = dir_ / c.name;
    if (std::string_view(c.name) == "temp_fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (std::string_view(c.name) == "temp_symlink") {
      ASSERT_EQ(symlink((dir_ / "target").c_str(), path.c_str()), 0);
    } else {
      testing::writeFile(path, c.content, 0644);
      setAge(path, 1h);
    }
  }
  ASSERT_EQ(link((dir_ / "temp_linked").c_str(), (dir_ / "linked").c_str()), 0);
  ASSERT_EQ(chown((dir_ / "temp_foreign").c_str(), testsupport::kNobody, testsupport::kNobody), 0)
      << "needs root";
  // 10^11 s either way: more than nanoseconds since the epoch can hold.
  setSeconds(dir_ / "temp_past", FakeClock::kWall / 1'000'000'000 - 100'000'000'000);
  setSeconds(dir_ / "temp_future", FakeClock::kWall / 1'000'000'000 + 100'000'000'000);

  std::vector<std::string> adopted = watch.watch->adopt(dir_.path());
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted, (std::vector<std::string>{"", "0", "1", "20", "future", "past"}));
  watch.advance(0ns);  // the first wake-up
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "temp_future") continue;
    if (c.adopted) {
      EXPECT_FALSE(readFile(dir_ / c.name)) << c.name;
    } else if (!c.content.empty() || std::string_view(c.name) == "temp_blank") {
      EXPECT_EQ(readFile(dir_ / c.name), c.content) << c.name;
    }
  }
  struct stat st;
  EXPECT_EQ(lstat((dir_ / "temp_fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(lstat((dir_ / "temp_symlink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir_ / "target"), "47500");
  EXPECT_EQ(readFile(dir_ / "temp_future"), "47500");
  watch.advance(400ms);
  EXPECT_FALSE(readFile(dir_ / "temp_future"));
}

// Expected devices: each without a file of the earlier run gets the value at
// once, a fresh adopted file stays until its time, a stale one is acted on
// at the first wake-up. Readings replace the value as usual; one that has
// not come within the time gets one warning, and its arrival one line.
TEST_F(Stale, ExpectedDevicesHoldTheValueUntilTheyReport) {
  FakeWatch watch({400ms, 100000});
  testing::writeFile(dir_ / "temp_1", "41000", 0644);
  testing::writeFile(dir_ / "temp_2", "42000", 0644);
  setAge(dir_ / "temp_1", 100ms);
  setAge(dir_ / "temp_2", 1h);
  watch.watch->adopt(dir_.path());
  watch.watch->expect(dir_.path(), {"0", "1", "2", "3"});
  EXPECT_EQ(readFile(dir_ / "temp_0"), "100000");
  EXPECT_EQ(readFile(dir_ / "temp_1"), "41000");
  EXPECT_EQ(readFile(dir_ / "temp_3"), "100000");
  watch.advance(0ns);
  EXPECT_EQ(readFile(dir_ / "temp_2"), "100000");
  EXPECT_EQ(staleLines(3),
            (std::vector<std::string>{"Device 0 has no reading yet: wrote 100000 to <dir>/temp_0",
                                      "Device 3 has no reading yet: wrote 100000 to <dir>/temp_3",
                                      "Device 2 has had no reading for 3600.0 s: wrote 100000 to "
                                      "<dir>/temp_2"}));
  EXPECT_EQ(priorities(), "664");

  watch.advance(100ms);
  bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
  EXPECT_EQ(readFile(dir_ / "temp_0"), "47500");
  watch.advance(300ms);  // device 1's file is due at 300 ms, the others' first reading at 400
  EXPECT_EQ(readFile(dir_ / "temp_1"), "100000");
  bridge.onTemperatureMessage(topic("3"), "43", watch.get());
  bridge.onTemperatureMessage(topic("1"), "44", watch.get());
  EXPECT_EQ(staleLines(9),
            (std::vector<std::string>{
                "Device 0 has no reading yet: wrote 100000 to <dir>/temp_0",
                "Device 3 has no reading yet: wrote 100000 to <dir>/temp_3",
                "Device 2 has had no reading for 3600.0 s: wrote 100000 to <dir>/temp_2",
                "Device 1 has had no reading for 0.4 s: wrote 100000 to <dir>/temp_1",
                "Device 1 has not reported in the 0.4 s since the start",
                "Device 2 has not reported in the 0.4 s since the start",
                "Device 3 has not reported in the 0.4 s since the start",
                "Device 3 reports: its first reading, 0.4 s after the start",
                "Device 1 reports again: 0.5 s after its last reading"}));
  EXPECT_EQ(priorities(), "664444466");
}

// Without a value nothing is written in advance; the warning still comes.
TEST_F(Stale, ExpectedDevicesWithoutAValueGetOnlyTheWarning) {
  FakeWatch watch({400ms, std::nullopt});
  watch.watch->expect(dir_.path(), {"0"});
  EXPECT_TRUE(testsupport::listDir(dir_.path()).empty());
  watch.advance(400ms);
  EXPECT_TRUE(testsupport::listDir(dir_.path()).empty());
  EXPECT_EQ(staleLines(1),
            std::vector<std::string>{"Device 0 has not reported in the 0.4 s since the start"});
}

// The hottest-card file follows the highest reading of three cards through
// rises and falls; a stale card counts with the stale value, so it never
// lowers the fans; the file is rewritten only when the maximum changes.
TEST_F(Stale, TheHottestCardFollowsTheMaximum) {
  FakeWatch watch({400ms, 100000});
  watch.watch->keepHottest(dir_.path());
  const std::string hottest = dir_ / "hottest";
  struct Step {
    const char* device;
    const char* reading;  // nullptr: the time passes until the others'
    std::string want;     // the hottest file afterwards
  } steps[] = {
      {"a", "40", "40000"},     {"b", "50", "50000"},
      {"c", "45", "50000"},     {"b", "60", "60000"},  // rises
      {"b", "30", "45000"},                            // falls: c is the hottest now
      {"a", "35", "45000"},     {"b", "31", "45000"},
      {"c", nullptr, "100000"},  // a and b renewed, c stale
      {"c", "20", "35000"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.device) + " " + (step.reading ? step.reading : "stale"));
    if (step.reading != nullptr) {
      bridge.onTemperatureMessage(topic(step.device), step.reading, watch.get());
    } else {
      watch.advance(300ms);
      bridge.onTemperatureMessage(topic("a"), "35", watch.get());
      bridge.onTemperatureMessage(topic("b"), "31", watch.get());
      watch.advance(100ms);
      EXPECT_EQ(readFile(dir_ / ("temp_" + std::string(step.device))), "100000");
    }
    EXPECT_EQ(readFile(hottest), step.want);
  }
  // A reading that leaves the maximum where it is does not touch the file.
  setAge(hottest, 1h);
  struct stat before, after;
  ASSERT_EQ(stat(hottest.c_str(), &before), 0);
  bridge.onTemperatureMessage(topic("a"), "35", watch.get());
  bridge.onTemperatureMessage(topic("b"), "32", watch.get());
  bridge.onTemperatureMessage(topic("c"), "33", watch.get());
  ASSERT_EQ(stat(hottest.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(readFile(hottest), "35000");
}

// Without a stale value the maximum is unknown while a card is stale: the
// hottest-card file trips with it (emptied in the hwmon style) until it
// reports again. An expected card that never reported counts as stale.
TEST_F(Stale, WithoutAValueTheHottestCardTripsWithAStaleOne) {
  const TemperatureBridge hwmon(dir_.path(), FileStyle::kHwmon);
  StalePolicy policy{400ms, std::nullopt};
  policy.style = FileStyle::kHwmon;
  FakeWatch watch(policy);
  watch.watch->keepHottest(dir_.path());
  const std::string hottest = dir_ / "hottest";
  hwmon.onTemperatureMessage(topic("a"), "40", watch.get());
  hwmon.onTemperatureMessage(topic("b"), "50", watch.get());
  EXPECT_EQ(readFile(hottest), "50000\n");
  watch.advance(300ms);
  hwmon.onTemperatureMessage(topic("b"), "51", watch.get());
  watch.advance(100ms);  // a is stale
  EXPECT_EQ(readFile(hottest), "");
  hwmon.onTemperatureMessage(topic("b"), "52", watch.get());
  EXPECT_EQ(readFile(hottest), "");
  hwmon.onTemperatureMessage(topic("a"), "41", watch.get());
  EXPECT_EQ(readFile(hottest), "52000\n");

  // As at the start: the expected devices, then what is due.
  watch.watch->expect(dir_.path(), {"z"});
  watch.watch->onTimer(watch.clock->now_);
  EXPECT_EQ(readFile(hottest), "");
  hwmon.onTemperatureMessage(topic("z"), "60", watch.get());
  EXPECT_EQ(readFile(hottest), "60000\n");
  EXPECT_EQ(
      staleLines(4),
      (std::vector<std::string>{
          "Device a has had no reading for 0.4 s: emptied <dir>/temp_a",
          "The hottest card is unknown while device a has no reading: emptied <dir>/hottest",
          "Device a reports again: 0.4 s after its last reading",
          "The hottest card is unknown while device z has no reading: emptied <dir>/hottest"}));
}

// A directory that other users may write (world- or group-writable, sticky
// or not) is one where anyone could have named a file temp_0: nothing there
// is taken on, and the log says so once.
TEST_F(Stale, AdoptsNothingWhereOthersMayWrite) {
  for (mode_t mode : {01777, 0777, 0775, 0770}) {
    SCOPED_TRACE(mode);
    testsupport::TempDir shared(TempDir::Place::kMemory);
    ASSERT_EQ(chmod(shared.path().c_str(), mode), 0);
    testing::writeFile(shared / "temp_0", "47500", 0644);
    setAge(shared / "temp_0", 1h);
    testsupport::LogCapture log;
    FakeWatch watch({400ms, std::nullopt});
    EXPECT_TRUE(watch.watch->adopt(shared.path()).empty());
    watch.advance(1s);
    EXPECT_EQ(readFile(shared / "temp_0"), "47500");
    EXPECT_EQ(log.messages(), "Stale readings: no file of an earlier run taken on in " +
                                  shared.path() + ": other users may write there\n");
  }
}

// Ages from modification times that nanoseconds cannot hold, without
// overflow: far back is long ago, any time ahead is new.
TEST(AgeAt, SaturatesInsteadOfOverflowing) {
  const int64_t wall = 1'700'000'000'500'000'000;
  struct Case {
    timespec mtime;
    int64_t want;
  } cases[] = {
      {{1'700'000'000, 500'000'000}, 0},
      {{1'700'000'000, 499'999'999}, 1},
      {{1'699'999'999, 600'000'000}, 900'000'000},
      {{1'700'000'001, 0}, 0},
      {{-100'000'000'000, 0}, INT64_MAX},
      {{INT64_MIN, 0}, INT64_MAX},
      {{INT64_MAX, 999'999'999}, 0},
      {{-7'523'372'036, 0}, 9'223'372'036'500'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ageAt(c.mtime, wall), c.want) << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
  }
}

// A file that stopped being the service's own after its last reading (a
// hard link or a file of another owner put in its place) is neither removed
// nor written when its time comes; the line says why.
TEST_F(Stale, LeavesAFileThatIsNoLongerItsOwn) {
  struct Case {
    std::optional<int64_t> value;
    bool linked;  // else foreign
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, true, "failed to remove file: remove <dir>/temp_0: has more than one link"},
      {std::nullopt, false, "failed to remove file: remove <dir>/temp_0: is owned by another user"},
      {-5000, true, "failed to create file: open <dir>/temp_0: has more than one link"},
      {-5000, false, "failed to create file: open <dir>/temp_0: is owned by another user"},
  };
  const std::string file = dir_ / "temp_0", victim = dir_ / "victim";
  size_t lines = 0;
  for (const Case& c : cases) {
    FakeWatch watch({100ms, c.value});
    bridge.onTemperatureMessage(topic("0"), "47.5", watch.get());
    ASSERT_EQ(unlink(file.c_str()), 0);
    testing::writeFile(victim, "secret", 0644);
    if (c.linked) {
      ASSERT_EQ(link(victim.c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(rename(victim.c_str(), file.c_str()), 0);
      ASSERT_EQ(chown(file.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
    }
    watch.advance(100ms);
    EXPECT_EQ(readFile(file), "secret") << c.want;
    EXPECT_EQ(staleLines(++lines).back(), "Device 0 has had no reading for 0.1 s: " + c.want);
    unlink(file.c_str());
    unlink(victim.c_str());
  }
}

// Without a value, the hwmon style empties the file in place and keeps it: a
// reader that holds it open reads no value, as from a failed sensor, and
// then the next reading in the same file.
TEST_F(Stale, HwmonEmptiesTheFileInPlaceAndKeepsIt) {
  const TemperatureBridge hwmon(dir_.path(), FileStyle::kHwmon);
  StalePolicy policy{200ms, std::nullopt};
  policy.style = FileStyle::kHwmon;
  FakeWatch watch(policy);
  hwmon.onTemperatureMessage(topic("0"), "47.5", watch.get());
  const int reader = open((dir_ / "temp_0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char buf[32];
  EXPECT_EQ(pread(reader, buf, sizeof buf, 0), 6);
  watch.advance(200ms);
  EXPECT_EQ(readFile(dir_ / "temp_0"), "");
  EXPECT_EQ(pread(reader, buf, sizeof buf, 0), 0);
  hwmon.onTemperatureMessage(topic("0"), "48", watch.get());
  EXPECT_EQ(pread(reader, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "48000\n");
  close(reader);
  EXPECT_EQ(staleLines(2),
            (std::vector<std::string>{"Device 0 has had no reading for 0.2 s: emptied <dir>/temp_0",
                                      "Device 0 reports again: 0.2 s after its last reading"}));
}

}  // namespace
}  // namespace heatloom
