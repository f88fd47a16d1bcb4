#include "lib/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_line.h"

namespace logging {
namespace {

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Log, StampsEachLineAndAddsOneNewline) {
  testsupport::LogCapture cap;
  logLine("Starting heatloom");
  logLine("already ended\n");
  logf("MQTT Broker: %s:%d", "localhost", 1883);
  std::string out = cap.text();
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {"Starting heatloom", "already ended", "MQTT Broker: localhost:1883"};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kStamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

// Runs of more than 8 equal bytes as "<count x byte>", so that a failure
// shows which run is off.
std::string runs(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    if (j - i > 8)
      out += "<" + std::to_string(j - i) + " x " + s[i] + ">";
    else
      out.append(s, i, j - i);
    i = j;
  }
  return out;
}

// No line is longer than kMaxLogLine bytes: a longer message is cut after a
// whole character and says how long it was.
TEST(Log, EveryLineIsCutToTheBound) {
  struct Case {
    const char* name;
    std::string message, line;  // the line without its stamp
  };
  const std::string a4058(4058, 'a');
  const Case cases[] = {
      {"fits exactly", std::string(4075, 'a'), std::string(4075, 'a') + "\n"},
      {"fits exactly with its own newline", std::string(4075, 'a') + "\n",
       std::string(4075, 'a') + "\n"},
      {"one byte over", std::string(4076, 'a'), std::string(4059, 'a') + "... (4076 bytes)\n"},
      {"a character across the cut", a4058 + "°" + std::string(100, 'b'),
       a4058 + "... (4160 bytes)\n"},
      {"a four-byte character across the cut", std::string(4057, 'a') + "𝄞" + std::string(100, 'b'),
       std::string(4057, 'a') + "... (4161 bytes)\n"},
      {"1 MiB", std::string(1 << 20, 'm'), std::string(4056, 'm') + "... (1048576 bytes)\n"},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture cap;
    logLine(c.message);
    std::string out = cap.text();
    ASSERT_GE(out.size(), 20u) << c.name;
    EXPECT_LE(out.size(), kMaxLogLine) << c.name;
    EXPECT_EQ(runs(out.substr(20)), runs(c.line)) << c.name;
  }
  // The printf form and the parts form, with all but the start not kept.
  testsupport::LogCapture cap;
  logf("Failed to create temp directory %s: %s", std::string(5000, 'p').c_str(), "mkdir: x");
  logLine({"Updated ", std::string(3000, 'u'), ": ", std::string(3000, 'v')});
  EXPECT_EQ(runs(cap.text().substr(20, 4076)), runs("Failed to create temp directory " +
                                                    std::string(4027, 'p') + "... (5042 bytes)\n"));
  EXPECT_EQ(runs(cap.text().substr(4096 + 20)),
            runs("Updated " + std::string(3000, 'u') + ": " + std::string(1049, 'v') +
                 "... (6010 bytes)\n"));
}

TEST(Log, LongLinesFromManyThreadsStayWhole) {
  testsupport::LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string body(70000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) logLine(body);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = cap.text();
  size_t count = 0;
  for (size_t pos = 0; pos < out.size(); ++count) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos + 20, nl - pos - 20);
    ASSERT_EQ(runs(line), runs(std::string(4058, line[0]) + "... (70000 bytes)"));
    pos = nl + 1;
  }
  EXPECT_EQ(count, 80u);
}

// Runs fatalf with `path` in a child; what it wrote and its exit status.
std::pair<std::string, int> fatalInChild(const std::string& path) {
  testsupport::ChildOutcome o = testsupport::runChild([&] {
    setLogFd(STDERR_FILENO);
    atexit([] { (void)!write(STDERR_FILENO, "atexit ran", 10); });
    fatalf("Failed to create temp directory %s: %s", path.c_str(), "mkdir: permission denied");
  });
  return {o.err, o.status};
}

TEST(Log, FatalWritesItsLineAndExitsAtOnce) {
  auto [out, status] = fatalInChild("/x");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testsupport::logMessage(out),
            "Failed to create temp directory /x: mkdir: permission denied\n");
  // A fatal line keeps the bound too.
  std::tie(out, status) = fatalInChild(std::string(8000, 'p'));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.size(), kMaxLogLine);
  EXPECT_EQ(runs(out.substr(20)), runs("Failed to create temp directory " + std::string(4027, 'p') +
                                       "... (8058 bytes)\n"));
}

// Standard error as the log may find it: a pipe or a stream socket (the
// journal's), with the test holding the reading end.
struct Stream {
  const char* name;
  int fds[2];  // [0]: the log's end, [1]: the reader's
};

Stream openStream(bool socket) {
  Stream s{socket ? "socket" : "pipe", {-1, -1}};
  if (socket) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s.fds), 0);
  } else {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    s.fds[0] = p[1];
    s.fds[1] = p[0];
  }
  return s;
}

// Fills what `fd` writes into until it takes nothing more: whole pages, then
// single bytes, since a pipe refuses a write of a page whole.
void fill(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  for (size_t size : {sizeof block, size_t{1}}) {
    while (write(fd, block, size) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  fcntl(fd, F_SETFL, flags);
}

// Everything that `fd` holds now.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0 ||
                  (n < 0 && errno == ENOTSOCK &&
                   (fcntl(fd, F_SETFL, O_NONBLOCK), (n = read(fd, buf, sizeof buf)) > 0));) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(testsupport::logMessage(std::string_view(text).substr(pos, nl - pos)));
  return out;
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A stalled standard error holds the first line for the bound and the next
// ones not at all; all are counted, and the count goes out before the first
// line that standard error takes again.
TEST(Log, AStalledStreamDropsLinesAndSaysHowManyOnceItDrains) {
  for (bool socket : {false, true}) {
    Stream s = openStream(socket);
    fill(s.fds[0]);
    const int previous = setLogFd(s.fds[0]);
    auto t0 = steady_clock::now();
    logLine("first");
    auto t1 = steady_clock::now();
    for (int i = 0; i < 100; ++i) logf("burst %d", i);
    auto t2 = steady_clock::now();
    EXPECT_GE(t1 - t0, kLogWait - milliseconds(1)) << s.name;
    EXPECT_LT(t1 - t0, kLogWait + milliseconds(200)) << s.name;
    EXPECT_LT(t2 - t1, milliseconds(50)) << s.name;

    std::string filler = drain(s.fds[1]);
    EXPECT_EQ(filler.find_first_not_of('\0'), std::string::npos) << s.name;
    logLine("again");
    logLine("and on");
    EXPECT_EQ(messagesOf(drain(s.fds[1])),
              (std::vector<std::string>{"101 log lines dropped: standard error did not take them",
                                        "again", "and on"}))
        << s.name;
    setLogFd(previous);
    close(s.fds[0]);
    close(s.fds[1]);
  }
}

// A pipe that the log cannot open again (another user's, as after a change
// of user): it waits for room with poll() before each write, with the same
// bound and the same counting.
TEST(Log, AStalledPipeOfAnotherUserDropsLinesTheSameWay) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  fill(p[1]);
  fcntl(p[1], F_SETFL, 0);
  std::string got = testsupport::runUnprivileged([&] {
    const int previous = setLogFd(p[1]);
    auto t0 = steady_clock::now();
    logLine("first");
    auto t1 = steady_clock::now();
    logLine("second");
    auto t2 = steady_clock::now();
    drain(p[0]);
    logLine("third");
    setLogFd(previous);
    std::string out = std::to_string(t1 - t0 >= kLogWait - milliseconds(1)) +
                      std::to_string(t2 - t1 < milliseconds(20)) + "\n";
    for (const std::string& m : messagesOf(drain(p[0]))) out += m + "\n";
    return out;
  });
  EXPECT_EQ(got, "11\n2 log lines dropped: standard error did not take them\nthird\n");
  close(p[0]);
  close(p[1]);
}

// Threads logging long lines into a small pipe that a slow reader drains:
// every line arrives whole, and the lines that arrived and the counts of the
// dropped ones add up to every line logged.
TEST(Log, LinesStayWholeAndCountedWhileTheReaderLags) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  const int previous = setLogFd(p[1]);
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    char buf[1024];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      if (!done) std::this_thread::sleep_for(milliseconds(30));  // 34 KB/s
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 12; ++i) logLine(std::string(4000, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  // Waits as long as the reader needs: the count goes out before it.
  logLine("end");
  setLogFd(previous);
  close(p[1]);
  reader.join();
  close(p[0]);

  size_t whole = 0, dropped = 0;
  const std::regex count(R"(^(\d+) log lines? dropped: standard error did not take (it|them)$)");
  for (const std::string& m : messagesOf(got)) {
    std::smatch match;
    if (m == "end") continue;
    if (std::regex_match(m, match, count)) {
      dropped += std::stoul(match[1]);
    } else {
      ASSERT_EQ(runs(m), runs(std::string(4000, m[0])));
      ++whole;
    }
  }
  EXPECT_EQ(messagesOf(got).back(), "end");
  EXPECT_EQ(whole + dropped, 48u);
  EXPECT_GT(dropped, 0u);
  std::printf("%zu lines went out, %zu were dropped\n", whole, dropped);
}

// JOURNAL_STREAM as systemd sets it for `fd`: "<device>:<inode>".
std::string journalStreamOf(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Only the variable that names the log's own stream turns the journal's form
// on: then every line starts with its priority in place of the date and time
// (the journal stamps its entries) and is otherwise the same line, the cut of
// a long one included; by hand, every line is stamped and has no priority.
TEST(Log, LinesToTheJournalStartWithTheirPriorityAndNoDate) {
  Stream s = openStream(true);
  Stream other = openStream(true);
  const std::string mine = journalStreamOf(s.fds[0]);
  const std::string device = mine.substr(0, mine.find(':'));
  const std::string inode = mine.substr(mine.find(':') + 1);
  struct Case {
    std::optional<std::string> variable;  // nullopt: unset
    bool journal;
  } cases[] = {
      {mine, true},
      {std::nullopt, false},
      {"", false},
      {journalStreamOf(other.fds[0]), false},
      {device + ":" + std::to_string(std::stoull(inode) + 1), false},
      {device + ":", false},
      {":" + inode, false},
      {mine + ":", false},
      {mine + " ", false},
      {"+" + mine, false},
      {device + inode, false},
  };
  const std::string longMessage(5000, 'l');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    const int previous = setLogFd(s.fds[0]);
    EXPECT_EQ(usePrioritiesIfJournal(c.variable ? c.variable->c_str() : nullptr), c.journal);
    EXPECT_EQ(toJournal(), c.journal);
    logLine("Connected to MQTT broker");
    logf(Priority::kWarning, "Connection lost to MQTT broker: %s", "EOF");
    logLine(Priority::kError, {"Failed to write temperature file ", "/run/x/temp_0", ": full"});
    logLine(longMessage);
    logLine(Priority::kDebug, "Updated /run/x/temp_0: 47500 (47.5°C)");
    setLogFd(previous);
    EXPECT_FALSE(toJournal());
    const std::string out = drain(s.fds[1]);
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(out.substr(pos, nl + 1 - pos));
    ASSERT_EQ(lines.size(), 5u) << out;
    const char* prefixes[] = {"<6>", "<4>", "<3>", "<6>", "<7>"};
    const std::string messages[] = {
        "Connected to MQTT broker\n", "Connection lost to MQTT broker: EOF\n",
        "Failed to write temperature file /run/x/temp_0: full\n",
        std::string(4059, 'l') + "... (5000 bytes)\n", "Updated /run/x/temp_0: 47500 (47.5°C)\n"};
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      EXPECT_LE(line.size(), kMaxLogLine);
      if (c.journal) {
        EXPECT_EQ(line, prefixes[i] + messages[i]);
      } else {
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line.substr(0, 40);
        EXPECT_EQ(runs(line.substr(20)), runs(messages[i]));
      }
    }
  }
  for (Stream* t : {&s, &other}) {
    close(t->fds[0]);
    close(t->fds[1]);
  }
}

// The count of dropped lines is a warning; the fatal line an error.
TEST(Log, TheJournalGetsDroppedLinesAsAWarningAndTheFatalLineAsAnError) {
  Stream s = openStream(true);
  fill(s.fds[0]);
  const int previous = setLogFd(s.fds[0]);
  ASSERT_TRUE(usePrioritiesIfJournal(journalStreamOf(s.fds[0]).c_str()));
  logLine("lost");
  drain(s.fds[1]);
  logLine("again");
  setLogFd(previous);
  const std::string out = drain(s.fds[1]);
  EXPECT_EQ(out, "<4>1 log line dropped: standard error did not take it\n<6>again\n");
  close(s.fds[0]);
  close(s.fds[1]);

  testsupport::ChildOutcome o = testsupport::runChild([] {
    setLogFd(STDERR_FILENO);
    usePrioritiesIfJournal(journalStreamOf(STDERR_FILENO).c_str());
    fatalf("Failed to create temp directory %s: %s", "/x", "mkdir: permission denied");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "<3>Failed to create temp directory /x: mkdir: permission denied\n");
}

// A pipe whose reader has gone: the lines are dropped, the process lives on
// (SIGPIPE ignored, as the service does).
TEST(Log, AClosedPipeDropsLines) {
  testsupport::ChildOutcome o = testsupport::runChild([] {
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    if (pipe(p) != 0) return;
    close(p[0]);
    setLogFd(p[1]);
    for (int i = 0; i < 3; ++i) logLine("into the void");
    (void)!write(STDOUT_FILENO, "alive", 5);
  });
  EXPECT_EQ(o.status, 0) << "signal " << o.signal;
  EXPECT_EQ(o.out, "alive");
}

}  // namespace
}  // namespace logging
