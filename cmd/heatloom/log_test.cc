/*
 * Checks the log's line format, its locking between threads and its fatal exit by reading back the
 * bytes written. The first two tests log through a LogCapture and split its text at newlines; the
 * last runs fatalf in a child, since it ends the process.
 */
#include "cmd/heatloom/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace heatloom {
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
    // Must stop the test here: npos + 1 wraps to 0, and the loop would start over forever.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {"Starting heatloom", "already ended", "MQTT Broker: localhost:1883"};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kStamp)) << lines[i];
    // The stamp takes 20 characters: date 10, space, time 8, space.
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

TEST(Log, LongLinesFromManyThreadsStayWhole) {
  testsupport::LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Far over emit's 1024-byte line buffer, so each line takes the three-piece writev path; one
      // letter per thread makes mixed lines show.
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
    ASSERT_EQ(line.size(), 70000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    pos = nl + 1;
  }
  // 4 threads times 20 lines.
  EXPECT_EQ(count, 80u);
}

TEST(Log, FatalWritesItsLineAndExitsAtOnce) {
  testsupport::ChildOutcome o = testsupport::runChild([] {
    setLogFd(STDERR_FILENO);
    // Would add its text to standard error if fatalf ended through exit instead of _exit.
    atexit([] { (void)!write(STDERR_FILENO, "atexit ran", 10); });
    fatalf("Failed to create temp directory %s: %s", "/x", "mkdir /x: permission denied");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(testsupport::logMessage(o.err),
            "Failed to create temp directory /x: mkdir /x: permission denied\n");
}

}  // namespace
}  // namespace heatloom
