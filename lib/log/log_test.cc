#include "lib/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace
}  // namespace logging
