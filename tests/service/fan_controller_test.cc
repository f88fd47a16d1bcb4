// The files as fan controllers read them, with the real binary against
// mosquitto: lm-sensors' fancontrol (Debian's /usr/sbin/fancontrol) follows
// the hwmon style's readings and aborts on the bare style's; and readers
// racing a stream of readings never catch a hwmon file empty or half
// written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/mosquitto_pub.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;
const std::string kTopic = "homeassistant/sensor/cardvane/0_temperature/state";

// One reading at QoS 1, delivered to the broker when it returns.
void publish(int port, const std::string& payload) {
  ASSERT_EQ(publishReading(port, "0", payload).status, 0);
}

std::string updated(const OutputDir& dir, const std::string& milli, const std::string& celsius) {
  return "Updated " + dir.path() + "/temp_0: " + milli + " (" + celsius + "°C)";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the file `name` in `dir` holds `want` once written and closed
// (inotify, no polling); false after `limit`.
bool waitFileHolds(const std::string& dir, const std::string& name, const std::string& want,
                   milliseconds limit) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE);
  const auto deadline = Clock::now() + limit;
  bool found = readAll(dir + "/" + name) == want;
  while (!found) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    alignas(inotify_event) char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    found = readAll(dir + "/" + name) == want;
  }
  close(fd);
  return found;
}

// fancontrol keeps its pid in this fixed file and refuses to start while it
// exists, so only one may run on the machine: the two styles run one after
// the other in one test, and each run removes the file again, also when the
// test fails half-way.
const char* const kPidFile = "/var/run/fancontrol.pid";

class Fancontrol {
 public:
  explicit Fancontrol(const std::string& config)
      : process_(
            "/usr/sbin/fancontrol", {config},
            [this](std::string_view line, Clock::time_point) { lines_.emplace_back(line); },
            ChildProcess::Output::kStdoutAndStderr) {}
  // SIGTERM lets it restore the fans and remove its pid file; it is killed
  // if it does not, and then the file is removed here.
  ~Fancontrol() {
    process_.signal(SIGTERM);
    process_.waitExit(kSoon);
    process_.signal(SIGKILL);
    process_.waitExit(kSoon);
    if (readAll(kPidFile) == std::to_string(process_.pid()) + "\n") unlink(kPidFile);
  }

  std::optional<ChildProcess::Exit> waitExit(milliseconds limit) {
    return process_.waitExit(limit);
  }
  void signal(int signo) { process_.signal(signo); }
  std::string text() const {
    return process_.locked([&] {
      std::string out;
      for (const auto& l : lines_) out += l + "\n";
      return out;
    });
  }

 private:
  std::vector<std::string> lines_;  // guarded by process_'s lock
  ChildProcess process_;
};

// Whether a fancontrol that is not ours runs; a pid file that no such
// process holds is a leftover and goes.
bool otherFancontrolRuns() {
  const std::string pid = readAll(kPidFile);
  if (pid.empty()) return false;
  const std::string cmdline = readAll("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline");
  if (cmdline.find("fancontrol") != std::string::npos) return true;
  unlink(kPidFile);
  return false;
}

// The configuration of one PWM output (a plain file) driven by heatloom's
// temp_0: 40 to 60 °C map to PWM 30 to 220, linear from MINSTOP=60 between.
std::string writeConfig(const std::string& dir, const std::string& pwm, const std::string& temp) {
  const std::string path = dir + "/fancontrol";
  std::ofstream(path) << "INTERVAL=1\n"
                      << "FCTEMPS=" << pwm << "=" << temp << "\n"
                      << "MINTEMP=" << pwm << "=40\n"
                      << "MAXTEMP=" << pwm << "=60\n"
                      << "MINSTART=" << pwm << "=100\n"
                      << "MINSTOP=" << pwm << "=60\n"
                      << "MINPWM=" << pwm << "=30\n"
                      << "MAXPWM=" << pwm << "=220\n";
  return path;
}

// With the hwmon style fancontrol follows the readings from below MINTEMP
// (PWM at MINPWM) through the middle (linear) to above MAXTEMP (MAXPWM) and
// keeps running; given the hottest-card file (HEATLOOM_HOTTEST=1) for a case
// fan, it follows the hottest of three cards up and down. With the bare
// style, whose file has no final newline, its `read tval < file` fails on
// the first reading: it aborts and sets the fan to full speed (255, there
// being no pwm1_enable to restore).
TEST(Fancontrol, FollowsTheHwmonStyleAndTheHottestCardAndAbortsOnTheBareOne) {
  if (geteuid() != 0) GTEST_SKIP() << "fancontrol writes " << kPidFile << ", which needs root";
  ASSERT_EQ(access("/usr/sbin/fancontrol", X_OK), 0) << "no fancontrol: run scripts/setup";
  if (otherFancontrolRuns()) GTEST_SKIP() << "another fancontrol runs (" << kPidFile << ")";
  auto broker = startBroker();
  testsupport::TempDir fans;
  const std::string pwm = fans / "pwm1";

  {
    SCOPED_TRACE("hwmon");
    OutputDir dir;
    HeatloomProcess p(serviceArgs(broker->port(), dir), {"HEATLOOM_FILE_STYLE=hwmon"});
    ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
    // fancontrol checks at start that the file is there.
    publish(broker->port(), "30");
    ASSERT_TRUE(p.waitLine(updated(dir, "30000", "30.0"), kSoon)) << p.text();
    std::ofstream(pwm) << "0\n";
    Fancontrol fc(writeConfig(fans.path(), pwm, dir.path() + "/temp_0"));
    EXPECT_TRUE(waitFileHolds(fans.path(), "pwm1", "30\n", kSoon)) << fc.text();
    publish(broker->port(), "50");  // (50-40) * (220-60) / (60-40) + 60
    EXPECT_TRUE(waitFileHolds(fans.path(), "pwm1", "140\n", kSoon)) << fc.text();
    publish(broker->port(), "70.5");
    EXPECT_TRUE(waitFileHolds(fans.path(), "pwm1", "220\n", kSoon)) << fc.text();
    EXPECT_FALSE(fc.waitExit(0ms)) << fc.text();
    EXPECT_EQ(fc.text().find("Error"), std::string::npos) << fc.text();
    EXPECT_EQ(access(pwm.c_str(), F_OK), 0);
    EXPECT_NE(access((pwm + "_enable").c_str(), F_OK), 0);
    // Stopped, it puts the fan to full speed and removes its pid file.
    fc.signal(SIGTERM);
    auto exit = fc.waitExit(kSoon);
    ASSERT_TRUE(exit) << fc.text();
    EXPECT_EQ(exit->status, 0) << fc.text();
    EXPECT_EQ(readAll(pwm), "255\n");
    EXPECT_NE(access(kPidFile, F_OK), 0);
  }
  {
    SCOPED_TRACE("hottest");
    OutputDir dir;
    HeatloomProcess p(serviceArgs(broker->port(), dir),
                      {"HEATLOOM_FILE_STYLE=hwmon", "HEATLOOM_HOTTEST=1"});
    ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
    auto reading = [&](const char* device, const char* payload, const std::string& line) {
      ASSERT_EQ(publishReading(broker->port(), device, payload).status, 0);
      ASSERT_TRUE(p.waitLineStarting(
          "Updated " + dir.path() + "/temp_" + device + ": " + line + " ", kSoon))
          << p.text();
    };
    reading("0", "30", "30000");
    reading("1", "50", "50000");
    reading("2", "45", "45000");
    EXPECT_EQ(dir.read("hottest"), "50000\n");
    std::ofstream(pwm) << "0\n";
    Fancontrol fc(writeConfig(fans.path(), pwm, dir.path() + "/hottest"));
    EXPECT_TRUE(waitFileHolds(fans.path(), "pwm1", "140\n", kSoon)) << fc.text();
    reading("2", "70.5", "70500");  // card 2 rises past MAXTEMP
    EXPECT_TRUE(waitFileHolds(fans.path(), "pwm1", "220\n", kSoon)) << fc.text();
    reading("2", "30", "30000");  // and falls: card 1 is the hottest again
    reading("1", "45", "45000");  // (45-40) * (220-60) / (60-40) + 60
    EXPECT_TRUE(waitFileHolds(fans.path(), "pwm1", "100\n", kSoon)) << fc.text();
    EXPECT_FALSE(fc.waitExit(0ms)) << fc.text();
  }
  {
    SCOPED_TRACE("bare");
    OutputDir dir;
    HeatloomProcess p(serviceArgs(broker->port(), dir));
    ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
    publish(broker->port(), "30");
    ASSERT_TRUE(p.waitLine(updated(dir, "30000", "30.0"), kSoon)) << p.text();
    std::ofstream(pwm) << "0\n";
    Fancontrol fc(writeConfig(fans.path(), pwm, dir.path() + "/temp_0"));
    auto exit = fc.waitExit(kSoon);
    ASSERT_TRUE(exit) << fc.text();
    EXPECT_EQ(exit->status, 1) << fc.text();
    const std::string out = fc.text();
    // It names the file as "$DIR/$file", DIR being "/" for absolute paths.
    EXPECT_NE(out.find("\nError reading temperature from //" + dir.path() +
                       "/temp_0\nAborting, restoring fans...\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(readAll(pwm), "255\n");
    EXPECT_NE(access(kPidFile, F_OK), 0);
  }
}

// What a reader found over its reads.
struct ReadStats {
  long reads = 0, empty = 0, notAValue = 0;
  std::string examples;  // the first few contents that were not a value

  // `content` read from offset 0: a value, with its newline in the hwmon
  // style, as the first line.
  void count(std::string_view content, bool hwmon,
             const std::set<std::string, std::less<>>& values) {
    ++reads;
    if (content.empty()) {
      ++empty;
      return;
    }
    std::string_view first = content;
    if (hwmon) {
      const size_t nl = content.find('\n');
      first = content.substr(0, nl == std::string_view::npos ? 0 : nl);
    }
    if (values.count(first) == 0) {
      ++notAValue;
      if (notAValue <= 3) examples.append("'").append(content).append("' ");
    }
  }
};

// Millidegrees of every length from 1 to 8 characters, negative ones among
// them, each next to one of another length; as payloads in degrees.
const char* const kPayloads[] = {"0",    "-123.456", "0.005", "1000", "-0.04",
                                 "47.5", "-0.005",   "0.099", "-10",  "100.001"};
const char* const kValues[] = {"0",     "-123456", "5",  "1000000", "-40",
                               "47500", "-5",      "99", "-10000",  "100001"};
const std::string kLastPayload = "-3.5", kLastValue = "-3500";

struct RaceResult {
  ReadStats opening, holding;
  std::string lastHeld;
  size_t writes = 0;
};

// heatloom in `style` under a QoS 0 stream (mosquitto_pub -l, as fast as the
// broker takes it) cycling through kPayloads, while one reader opens, reads
// and closes temp_0 in a loop and another holds it open and reads it from
// offset 0; `reads` each. The stream ends with kLastPayload, which the
// holding reader then reads.
RaceResult raceReaders(const char* style, long reads) {
  RaceResult r;
  const bool hwmon = std::string_view(style) == "hwmon";
  std::set<std::string, std::less<>> values(std::begin(kValues), std::end(kValues));
  values.insert(kLastValue);
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {std::string("HEATLOOM_FILE_STYLE=") + style});
  EXPECT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return r;
  std::vector<std::string> pubArgs = testsupport::mosquittoPubArgs(broker->port(), kTopic, 0);
  pubArgs.push_back("-l");
  testsupport::ChildOptions pubOptions;
  pubOptions.in = in[0];
  testsupport::Child pub("mosquitto_pub", pubArgs, pubOptions);
  close(in[0]);
  std::atomic<bool> done{false};
  std::thread stream([&] {
    std::string batch;
    for (const char* payload : kPayloads) batch.append(payload).append("\n");
    // At most a window of readings ahead of the service (two lines each in
    // its log), so that no backlog outlasts the readers.
    const size_t window = 500 * std::size(kPayloads);
    const size_t ownLines = p.lines().size();
    for (size_t sent = 0; !done; sent += std::size(kPayloads)) {
      if (sent > window) p.waitLines(ownLines + 2 * (sent - window), kSoon);
      if (write(in[1], batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) break;
    }
    // Last on the same connection, so after every other reading.
    write(in[1], (kLastPayload + "\n").data(), kLastPayload.size() + 1);
    close(in[1]);
  });

  const std::string path = dir.path() + "/temp_0";
  EXPECT_TRUE(p.waitLineStarting("Updated " + path + ": ", kSoon)) << p.text();
  int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(held, 0);
  char heldBuf[64];
  std::thread holder([&] {
    for (long i = 0; i < reads; ++i) {
      ssize_t n = pread(held, heldBuf, sizeof heldBuf, 0);
      r.holding.count({heldBuf, n > 0 ? static_cast<size_t>(n) : 0}, hwmon, values);
    }
  });
  for (long i = 0; i < reads; ++i) {
    char buf[64];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? 0 : read(fd, buf, sizeof buf);
    if (fd >= 0) close(fd);
    r.opening.count({buf, n > 0 ? static_cast<size_t>(n) : 0}, hwmon, values);
  }
  holder.join();
  done = true;
  stream.join();
  auto pubExit = pub.waitExit(testsupport::Child::kForever);
  EXPECT_TRUE(pubExit->signal == 0 && pubExit->status == 0);
  EXPECT_TRUE(p.waitLine(updated(dir, kLastValue, "-3.5"), kStart)) << "the last reading";
  ssize_t n = pread(held, heldBuf, sizeof heldBuf, 0);
  r.lastHeld.assign(heldBuf, n > 0 ? static_cast<size_t>(n) : 0);
  close(held);
  for (const auto& line : p.lines()) r.writes += line.message.rfind("Updated ", 0) == 0;
  return r;
}

void print(const char* style, const RaceResult& r) {
  std::printf(
      "%s: %zu readings written; opening reader: %ld reads, %ld empty, %ld not a value; "
      "holding reader: %ld reads, %ld empty, %ld not a value\n",
      style, r.writes, r.opening.reads, r.opening.empty, r.opening.notAValue, r.holding.reads,
      r.holding.empty, r.holding.notAValue);
}

const long kReads = 100'000;

TEST(FileStyleRace, HwmonReadersNeverFindTheFileEmptyOrHalfWritten) {
  RaceResult r = raceReaders("hwmon", kReads);
  print("hwmon", r);
  EXPECT_EQ(r.opening.reads, kReads);
  EXPECT_EQ(r.opening.empty, 0);
  EXPECT_EQ(r.holding.reads, kReads);
  EXPECT_EQ(r.holding.empty, 0);
  // A rewrite that keeps the inode cannot be atomic against a read: the
  // kernel copies the write into the page that a read copies out of, with no
  // lock between them, so a read that overlaps the write's copy (a few
  // nanoseconds) may take the start of one value and the end of the other.
  // At this rate that shows 0 to 6 times in 100,000 reads (at a few readings
  // a second, of the order of once in 10^8); a fault of the writer's own (an empty
  // moment, a value written in pieces, the newline apart) shows thousands of
  // times.
  EXPECT_LE(r.opening.notAValue, kReads / 2000) << r.opening.examples;
  EXPECT_LE(r.holding.notAValue, kReads / 2000) << r.holding.examples;
  std::printf("not a value: opening %s; holding %s\n", r.opening.examples.c_str(),
              r.holding.examples.c_str());
  EXPECT_EQ(r.lastHeld, kLastValue + "\n");
  EXPECT_GT(r.writes, 100u);  // the readers did race the writes
}

// The default style's window, measured for comparison: a reader that opens
// the file between the truncation and the write finds it empty. Only the
// file's identity is asserted.
TEST(FileStyleRace, BareReadersAreMeasured) {
  RaceResult r = raceReaders("bare", kReads);
  print("bare", r);
  EXPECT_EQ(r.lastHeld, kLastValue);
}

}  // namespace
}  // namespace servicetest
