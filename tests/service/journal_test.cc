// The log as the journal takes it, with the real binary against mosquitto:
// standard error is a stream socket, as journald gives a service, and
// JOURNAL_STREAM names it or not. Also the switch that leaves the readings
// out of the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_line.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

// heatloom with its standard error on one end of a stream socket; the lines
// that come out of the other end, as written.
class SocketLogged {
 public:
  SocketLogged(const std::vector<std::string>& args, std::vector<std::string> env, bool journal) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) abort();
    if (journal) {
      struct stat st;
      if (fstat(fds_[0], &st) != 0) abort();
      env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                    std::to_string(st.st_ino));
    }
    testsupport::ChildOptions options;
    options.env = std::move(env);
    options.err = fds_[0];
    child_.emplace(getenv("HEATLOOM_BIN"), args, options);
    close(fds_[0]);
    reader_ = std::thread([this] { read(); });
  }
  ~SocketLogged() {
    child_.reset();  // killed if it still runs, which ends the stream
    reader_.join();
    close(fds_[1]);
  }

  // Waits until a line holds `text` `count` times.
  bool waitFor(const std::string& text, milliseconds limit, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& l) {
               return l.find(text) != std::string::npos;
             })) >= count;
    });
  }
  // Ends it with SIGTERM and returns every line it wrote.
  std::vector<std::string> stop() {
    child_->signal(SIGTERM);
    EXPECT_TRUE(child_->waitExit(kSoon));
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kSoon, [&] { return ended_; });
    return lines_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void read() {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[1], buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines_.push_back(pending.substr(0, nl));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  int fds_[2] = {-1, -1};
  std::optional<testsupport::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
  std::thread reader_;
};

struct Outcome {
  std::vector<std::string> lines;  // as written
  std::optional<std::string> file0;
};

// Start, a reading written, a reading refused by the writer (a symbolic
// link in its place), a lost connection and the stop: lines of every
// priority.
Outcome runService(std::vector<std::string> env, bool journal) {
  auto broker = startBroker();
  OutputDir dir;
  testsupport::TempDir elsewhere;
  EXPECT_EQ(mkdir(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(symlink((elsewhere / "target").c_str(), (dir.path() + "/temp_1").c_str()), 0);
  env.push_back("HEATLOOM_CLIENT_ID=journaltest");
  SocketLogged p(serviceArgs(broker->port(), dir), env, journal);
  EXPECT_TRUE(p.waitFor("Monitoring GPU temperatures from Home Assistant...", kStart)) << p.text();
  EXPECT_EQ(publishReading(broker->port(), "0", "47.5").status, 0);
  EXPECT_EQ(publishReading(broker->port(), "1", "50").status, 0);
  // The handler takes the messages in turn: once the second is logged, the
  // first has been written.
  EXPECT_TRUE(p.waitFor("Failed to write temperature file ", kSoon)) << p.text();
  Outcome run;
  run.file0 = dir.read("temp_0");
  broker->stop();
  EXPECT_TRUE(p.waitFor("Connection lost to MQTT broker: ", kSoon)) << p.text();
  run.lines = p.stop();
  // The same text whatever the port and directory of the run.
  const std::pair<std::string, std::string> varying[] = {
      {dir.path(), "<dir>"}, {":" + std::to_string(broker->port()), ":<port>"}};
  for (std::string& line : run.lines) {
    for (const auto& [text, shown] : varying) {
      for (size_t at; (at = line.find(text)) != std::string::npos;)
        line.replace(at, text.size(), shown);
    }
  }
  return run;
}

std::string priorityOf(const std::string& line) {
  return line.size() >= 3 && line[0] == '<' && line[2] == '>' ? line.substr(0, 3) : "";
}

// The message of a line without priority: its stamp taken off.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(testsupport::logMessage(l));
  std::sort(out.begin(), out.end());
  return out;
}

// By hand every line is stamped with the date and time; to the journal,
// which stamps its entries itself, a line is its priority and the message,
// the readings at debug (LogLevelMax=info leaves them out), and no "Press
// Ctrl+C to stop".
TEST(Journal, LinesCarryTheirPriorityAndNoDateOnlyWhenStandardErrorIsTheJournal) {
  unsetenv("JOURNAL_STREAM");
  const Outcome plain = runService({}, false);
  const Outcome journal = runService({}, true);
  ASSERT_EQ(plain.file0, "47500");
  ASSERT_EQ(journal.file0, "47500");

  std::vector<std::string> byHand;
  for (const std::string& line : plain.lines) {
    EXPECT_EQ(priorityOf(line), "") << line;
    const std::string message = testsupport::logMessage(line);
    EXPECT_FALSE(message.starts_with("<no stamp>")) << line;
    if (message != "Press Ctrl+C to stop") byHand.push_back(line.substr(20));
  }
  std::vector<std::string> stripped;
  for (const std::string& line : journal.lines) {
    const std::string message = line.substr(3);
    std::string want = "<6>";
    if (message.starts_with("Failed to write temperature file ")) want = "<3>";
    if (message.starts_with("Connection lost to MQTT broker: ")) want = "<4>";
    if (message.starts_with("Received temperature for device ") ||
        message.starts_with("Updated ")) {
      want = "<7>";
    }
    EXPECT_EQ(priorityOf(line), want) << line;
    EXPECT_TRUE(testsupport::logMessage(message).starts_with("<no stamp>")) << line;
    stripped.push_back(message);
  }
  // After the prefix, the messages are those of a run by hand without the
  // hint for a terminal (the order of lines from different threads aside).
  std::sort(stripped.begin(), stripped.end());
  std::sort(byHand.begin(), byHand.end());
  EXPECT_EQ(stripped, byHand);
  const std::vector<std::string> sorted = messages(plain.lines);
  for (const char* expected :
       {"Received temperature for device 0: 47.5°C", "Updated <dir>/temp_0: 47500 (47.5°C)",
        "Monitoring GPU temperatures from Home Assistant...", "Press Ctrl+C to stop",
        "Shutting down..."}) {
    EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), expected)) << expected;
  }
}

// HEATLOOM_LOG_READINGS=0: the file is written, the two lines per reading
// are not; a failed write still is. Here JOURNAL_STREAM names a stream that
// is not standard error (as a child of a service inherits it): no prefix.
TEST(Journal, WithoutReadingsInTheLogTheFilesAreWrittenAllTheSame) {
  const Outcome run = runService({"HEATLOOM_LOG_READINGS=0", "JOURNAL_STREAM=1:1"}, false);
  EXPECT_EQ(run.file0, "47500");
  bool failedWrite = false;
  for (const std::string& line : run.lines) {
    EXPECT_EQ(priorityOf(line), "") << line;
    const std::string message = testsupport::logMessage(line);
    EXPECT_FALSE(message.starts_with("Received temperature")) << line;
    EXPECT_FALSE(message.starts_with("Updated ")) << line;
    failedWrite |= message.starts_with("Failed to write temperature file <dir>/temp_1: ");
  }
  EXPECT_TRUE(failedWrite);
}

}  // namespace
}  // namespace servicetest
