// Nothing outside the service stops the readings. The real binary against
// mosquitto with, in its way: a FIFO or a symbolic link planted in the output
// directory, a standard error whose reader has gone or that nobody reads,
// and a publisher that invents devices without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_line.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

std::string topicOf(const std::string& device) {
  return "homeassistant/sensor/cardvane/" + device + "_temperature/state";
}

std::string updated(const OutputDir& dir, const std::string& device, const std::string& milli,
                    const std::string& celsius) {
  return "Updated " + dir.path() + "/temp_" + device + ": " + milli + " (" + celsius + "°C)";
}

// Fills the pipe or FIFO that `fd` writes into (opened without blocking)
// until it takes nothing more: whole pages, then single bytes, since a pipe
// refuses a write of a page whole.
void fill(int fd) {
  char block[4096] = {};
  for (size_t size : {sizeof block, size_t{1}}) {
    while (write(fd, block, size) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
}

// Waits until `path` holds `content`; how long that took, or nullopt after
// `limit`.
std::optional<milliseconds> waitFile(const std::string& path, const std::string& content,
                                     milliseconds limit) {
  const auto start = Clock::now();
  for (;;) {
    if (testsupport::readFile(path) == content) {
      return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// The service's resident memory in KiB, from /proc/<pid>/status.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Planted files: whoever may write into the output directory puts a full
// FIFO or a link where a temperature file goes.
class Planted : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(dir_.path().c_str(), 0755), 0); }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string refused(const std::string& device, const std::string& why) const {
    const std::string file = path("temp_" + device);
    return "Failed to write temperature file " + file + ": failed to create file: open " + file +
           ": " + why;
  }

  std::unique_ptr<Broker> broker_ = startBroker();
  OutputDir dir_;
};

// Device 0's file is a FIFO whose pipe is full, which would hold a writer
// forever. Its readings are refused with the reason; device 1's readings go
// on, and so does the failsafe, which removes temp_1 a second after its last
// reading. The FIFO is left as it was.
TEST_F(Planted, AFullFifoHoldsUpNeitherTheOtherDevicesNorTheFailsafe) {
  ASSERT_EQ(mkfifo(path("temp_0").c_str(), 0644), 0);
  int fifo = open(path("temp_0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  fill(fifo);
  HeatloomProcess p(serviceArgs(broker_->port(), dir_), {"HEATLOOM_STALE_AFTER=1"});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  testsupport::Publisher pub(broker_->port(), "fifo-test");
  const char* rounds[][2] = {{"41.5", "41500"}, {"42", "42000"}};
  for (size_t round = 0; round < 2; ++round) {
    ASSERT_TRUE(pub.publish(topicOf("0"), "50", 1));
    ASSERT_TRUE(pub.publish(topicOf("1"), rounds[round][0], 1));
    ASSERT_TRUE(pub.flush());
    EXPECT_TRUE(p.waitLine(refused("0", "not a regular file"), kSoon, round + 1)) << p.text();
    const std::string celsius = round == 0 ? "41.5" : "42.0";
    EXPECT_TRUE(p.waitLine(updated(dir_, "1", rounds[round][1], celsius), kSoon)) << p.text();
  }
  EXPECT_EQ(dir_.read("temp_1"), "42000");
  auto stale = p.waitLineStarting("Device 1 has had no reading for ", kSoon);
  ASSERT_TRUE(stale) << p.text();
  EXPECT_EQ(stale->message.substr(stale->message.find(" s: ")), " s: removed " + path("temp_1"));
  EXPECT_EQ(dir_.read("temp_1"), std::nullopt);

  struct stat st;
  ASSERT_EQ(lstat(path("temp_0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(write(fifo, "x", 1), -1);  // still full: nothing was read from it
  close(fifo);
  EXPECT_EQ(p.waitLineStarting("Device 0 ", 0ms), std::nullopt) << p.text();
}

// temp_2 is a link to a file of someone else's: the reading is refused with
// the reason and the file keeps its content.
TEST_F(Planted, ALinkIsNotFollowed) {
  testsupport::TempDir other;
  const std::string victim = other / "victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), path("temp_2").c_str()), 0);
  HeatloomProcess p(serviceArgs(broker_->port(), dir_));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  testsupport::Publisher pub(broker_->port(), "link-test");
  ASSERT_TRUE(pub.publish(topicOf("2"), "47.5", 1));
  ASSERT_TRUE(pub.publish(topicOf("3"), "47.5", 1));
  ASSERT_TRUE(pub.flush());
  EXPECT_TRUE(p.waitLine(refused("2", "is a symbolic link"), kSoon)) << p.text();
  EXPECT_TRUE(p.waitLine(updated(dir_, "3", "47500", "47.5"), kSoon)) << p.text();
  EXPECT_EQ(testsupport::readFile(victim), "precious");
  char target[4096];
  ssize_t n = readlink(path("temp_2").c_str(), target, sizeof target);
  EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), victim);
}

// heatloom with its standard error on a pipe that the test reads only when
// it chooses to, or closes. The test keeps a writing end as well, to fill
// the pipe itself.
class UnreadStderr {
 public:
  UnreadStderr(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    reader_ = fds[0];
    writer_ = fds[1];
    testsupport::ChildOptions options;
    options.env = env;
    options.err = writer_;
    child_.emplace(getenv("HEATLOOM_BIN"), args, options);
  }
  ~UnreadStderr() {
    child_->signal(SIGKILL);
    waitExit(kSoon);
    for (int fd : {reader_, writer_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return child_->pid(); }

  /// Reads what the pipe holds, up to `limit` or a line of exactly
  /// `message`; true when that line came.
  bool readUntil(const std::string& message, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        messages_.push_back(testsupport::logMessage(std::string_view(pending_).substr(0, nl)));
        pending_.erase(0, nl + 1);
        if (messages_.back() == message) return true;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p{reader_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = read(reader_, buf, sizeof buf);
      if (n <= 0) return false;
      // The test's own filler is not the service's output.
      std::string_view got(buf, static_cast<size_t>(n));
      while (!got.empty() && got[0] == '\0') got.remove_prefix(1);
      pending_.append(got);
    }
  }
  /// Everything read so far, one message a line, for failure output.
  std::string text() const {
    std::string out;
    for (const std::string& m : messages_) out += m + "\n";
    return out;
  }
  const std::vector<std::string>& messages() const { return messages_; }

  /// Fills the pipe through a description of the test's own, leaving the
  /// service's blocking as it found it.
  void fillPipe() {
    int fd = open(("/proc/self/fd/" + std::to_string(writer_)).c_str(),
                  O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fill(fd);
    close(fd);
  }
  void closeReader() {
    close(reader_);
    reader_ = -1;
  }
  bool alive() { return !waitExit(0ms); }

  /// Waits until the process has ended: its exit status (-1 after a
  /// signal) and when; nullopt after `limit`.
  std::optional<std::pair<int, Clock::time_point>> waitExit(milliseconds limit) {
    std::optional<testsupport::ChildExit> e = child_->waitExit(limit);
    if (!e) return std::nullopt;
    return std::pair(e->signal != 0 ? -e->signal : e->status, e->at);
  }

 private:
  int reader_ = -1, writer_ = -1;
  std::string pending_;
  std::vector<std::string> messages_;
  std::optional<testsupport::Child> child_;  // last: it writes into writer_
};

// Stops the process with SIGTERM: status 0 within 250 ms of the signal.
void expectStopWithin250ms(UnreadStderr& p) {
  const auto sent = Clock::now();
  kill(p.pid(), SIGTERM);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->first, 0) << "a negative status is the signal that ended it";
  const auto took = std::chrono::duration_cast<milliseconds>(exit->second - sent);
  EXPECT_LE(took, 250ms);
  std::printf("ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
}

// The reader of standard error has gone: each log line is a write that
// fails (EPIPE, and SIGPIPE, which would end the process, is ignored). The
// readings reach their files all the same, and the stop is clean.
TEST(Stderr, ClosedTheProcessLivesOnAndWritesFiles) {
  auto broker = startBroker();
  OutputDir dir;
  UnreadStderr p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.readUntil("Press Ctrl+C to stop", kStart)) << p.text();
  p.closeReader();

  testsupport::Publisher pub(broker->port(), "closed-test");
  for (const char* value : {"47.5", "48"}) {
    ASSERT_TRUE(pub.publish(topicOf("3"), value, 1));
    ASSERT_TRUE(pub.flush());
    const std::string milli = std::string(value) == "48" ? "48000" : "47500";
    EXPECT_TRUE(waitFile(dir.path() + "/temp_3", milli, kSoon)) << value;
    EXPECT_TRUE(p.alive());
  }
  expectStopWithin250ms(p);
}

// A standard error that nobody reads (a journal that has stopped reading):
// 3,000 readings, their log lines all dropped, each batch of them in its
// file within a second; once the pipe drains, the next reading's lines come
// after one that counts the dropped ones exactly; stalled again, the stop
// keeps its bound.
TEST(Stderr, StalledReadingsGoOnAndTheDroppedCountFollowsTheDrain) {
  auto broker = startBroker();
  OutputDir dir;
  UnreadStderr p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.readUntil("Press Ctrl+C to stop", kStart)) << p.text();
  p.fillPipe();

  testsupport::Publisher pub(broker->port(), "stall-test");
  milliseconds slowest{0};
  int value = 0;
  for (int batch = 0; batch < 30; ++batch) {
    for (int i = 0; i < 100; ++i) {
      ++value;
      char payload[32];
      std::snprintf(payload, sizeof payload, "%d.%03d", value / 1000, value % 1000);
      ASSERT_TRUE(pub.publish(topicOf("0"), payload, 1));
    }
    ASSERT_TRUE(pub.flush());
    auto took = waitFile(dir.path() + "/temp_0", std::to_string(value), 1s);
    ASSERT_TRUE(took) << "batch " << batch << ": "
                      << testsupport::readFile(dir.path() + "/temp_0").value_or("none");
    slowest = std::max(slowest, *took);
  }
  std::printf("3000 readings: each batch of 100 in its file within %lld ms of its last PUBACK\n",
              static_cast<long long>(slowest.count()));
  EXPECT_TRUE(p.alive());

  // The test drains the pipe: its filler, and none of the service's lines.
  const size_t before = p.messages().size();
  EXPECT_FALSE(p.readUntil("", 200ms));
  EXPECT_EQ(p.messages().size(), before) << p.text();
  ASSERT_TRUE(pub.publish(topicOf("1"), "41.5", 1));
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(p.readUntil(updated(dir, "1", "41500", "41.5"), kSoon)) << p.text();
  const std::vector<std::string> tail(p.messages().end() - 3, p.messages().end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"6000 log lines dropped: standard error did not take them",
                                      "Received temperature for device 1: 41.5°C",
                                      updated(dir, "1", "41500", "41.5")}));

  p.fillPipe();
  expectStopWithin250ms(p);
}

// 2,000 distinct devices: the first 1,024 get files, the rest are refused
// with one line (the first refusal; the next is due a minute later). The
// refused readings take no memory: the resident size after them is the
// size after the 1,024th device.
TEST(DeviceLimit, TwoThousandDevicesMakeOneThousandAndTwentyFourFiles) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  testsupport::Publisher pub(broker->port(), "limit-test");
  // Batches of 256, each followed by a reading of device 0 whose line shows
  // that the batch has been handled (a refused reading logs nothing).
  auto batch = [&](int first, int marker) {
    for (int d = first; d < first + 256 && d < 2000; ++d) {
      ASSERT_TRUE(pub.publish(topicOf(std::to_string(d)), "50", 1));
    }
    const std::string celsius = std::to_string(marker);
    ASSERT_TRUE(pub.publish(topicOf("0"), celsius, 1));
    ASSERT_TRUE(pub.flush());
    ASSERT_TRUE(p.waitLine(updated(dir, "0", celsius + "000", celsius + ".0"), kSoon))
        << p.text().substr(0, 4000);
  };
  int marker = 60;
  for (int first = 0; first < 1024; first += 256) batch(first, marker++);
  const long at1024 = residentKiB(p.pid());
  for (int first = 1024; first < 2000; first += 256) batch(first, marker++);
  // Once more: whatever the refusals' first pass through the code touched is
  // resident by now.
  for (int first = 1024; first < 2000; first += 256) batch(first, marker++);
  const long at2000 = residentKiB(p.pid());
  std::printf("VmRSS: %ld KiB after 1,024 devices, %ld KiB after 2,000 (twice)\n", at1024, at2000);

  EXPECT_EQ(dir.names().size(), 1024u);
  EXPECT_TRUE(dir.read("temp_1023"));
  EXPECT_FALSE(dir.read("temp_1024"));
  size_t refusals = 0;
  for (const auto& line : p.lines()) {
    refusals += line.message.rfind("Reading for device ", 0) == 0;
    EXPECT_NE(line.message, "Received temperature for device 1024: 50.0°C");
  }
  EXPECT_EQ(refusals, 1u);
  EXPECT_TRUE(
      p.waitLine("Reading for device 1024 not written: the device limit (1024) is reached (1 "
                 "reading refused since the last such line)",
                 0ms));
  EXPECT_LE(at2000 - at1024, 64) << "KiB";
}

// HEATLOOM_MAX_DEVICES sets the limit.
TEST(DeviceLimit, TheVariableSetsIt) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir), {"HEATLOOM_MAX_DEVICES=1"});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  testsupport::Publisher pub(broker->port(), "variable-test");
  for (const char* device : {"7", "8", "7"}) ASSERT_TRUE(pub.publish(topicOf(device), "50", 1));
  ASSERT_TRUE(pub.flush());
  EXPECT_TRUE(p.waitLine(updated(dir, "7", "50000", "50.0"), kSoon, 2)) << p.text();
  EXPECT_TRUE(
      p.waitLine("Reading for device 8 not written: the device limit (1) is reached (1 "
                 "reading refused since the last such line)",
                 0ms))
      << p.text();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"temp_7"});
}

}  // namespace
}  // namespace servicetest
