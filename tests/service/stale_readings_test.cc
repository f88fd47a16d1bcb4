// The stale-readings failsafe of the real binary against mosquitto, with
// HEATLOOM_STALE_AFTER=2: files go 2 to 3 s after the last reading, with the
// broker up or down, and the next reading brings them back. Off, it costs
// no wake-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/sys/sanitizers.h"
#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/service/threads.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

void publish(int port, const std::string& payload) {
  ASSERT_EQ(publishReading(port, "0", payload).status, 0);
}

std::string updated(const OutputDir& dir, const std::string& milli, const std::string& celsius) {
  return "Updated " + dir.path() + "/temp_0: " + milli + " (" + celsius + "°C)";
}

const std::string kStale = "Device 0 has had no reading for ";

// Publishes a reading and waits until the failsafe has acted on its file:
// not before 2 s after the reading and within 3 s; returns the watch's line.
std::string readingGoesStale(HeatloomProcess& p, const OutputDir& dir, int port,
                             const std::string& payload, const std::string& milli,
                             const std::string& celsius, size_t episode,
                             const std::function<void()>& afterReading = {}) {
  const auto published = Clock::now();
  publish(port, payload);
  auto written = p.waitLine(updated(dir, milli, celsius), kSoon);
  EXPECT_TRUE(written) << p.text();
  if (!written) return "";
  EXPECT_EQ(dir.read("temp_0"), milli);
  if (afterReading) afterReading();
  // Still there shortly before the time: the file is not acted on early.
  std::this_thread::sleep_until(*written + 1500ms);
  EXPECT_TRUE(dir.read("temp_0")) << p.text();
  auto acted = p.waitLineStarting(kStale, kSoon, episode);
  EXPECT_TRUE(acted) << p.text();
  if (!acted) return "";
  EXPECT_GE(acted->arrived - published, 2s);
  EXPECT_LT(acted->arrived - *written, 3s);
  return acted->message;
}

TEST(StaleReadings, TheFileGoesAndTheNextReadingBringsItBack) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir), {"HEATLOOM_STALE_AFTER=2"});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  EXPECT_EQ(p.lines()[4].message, "Stale readings: files removed after 2 s without a reading");

  for (size_t episode = 1; episode <= 2; ++episode) {
    std::string line =
        readingGoesStale(p, dir, broker->port(), episode == 1 ? "47.5" : "48",
                         episode == 1 ? "47500" : "48000", episode == 1 ? "47.5" : "48.0", episode);
    EXPECT_EQ(line.substr(line.find(" s: ")), " s: removed " + dir.path() + "/temp_0");
    EXPECT_EQ(dir.read("temp_0"), std::nullopt);
  }
}

TEST(StaleReadings, TheValueIsWrittenInsteadWhenOneIsSet) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {"HEATLOOM_STALE_AFTER=2", "HEATLOOM_STALE_VALUE=100000"});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  EXPECT_EQ(p.lines()[4].message, "Stale readings: 100000 written after 2 s without a reading");
  std::string line = readingGoesStale(p, dir, broker->port(), "47.5", "47500", "47.5", 1);
  EXPECT_EQ(line.substr(line.find(" s: ")), " s: wrote 100000 to " + dir.path() + "/temp_0");
  EXPECT_EQ(dir.read("temp_0"), "100000");
}

TEST(StaleReadings, TheSameWhileTheBrokerIsDown) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir), {"HEATLOOM_STALE_AFTER=2"});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  std::string line = readingGoesStale(p, dir, broker->port(), "47.5", "47500", "47.5", 1, [&] {
    broker->stop();
    EXPECT_TRUE(p.waitLineStarting("Connection lost to MQTT broker: ", kSoon)) << p.text();
  });
  EXPECT_EQ(line.substr(line.find(" s: ")), " s: removed " + dir.path() + "/temp_0");
  EXPECT_EQ(dir.read("temp_0"), std::nullopt);
}

// Over 30 s of quiet, a service without the failsafe wakes exactly as often
// as one with it on and a deadline an hour away: its alarm waits in the main
// thread's wait, which does not wake for it; neither has a thread for it.
TEST(StaleReadings, OffItAddsNoWakeUp) {
#ifdef SYS_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer's runtime thread in the service wakes ten times a second";
#endif
  auto broker = startBroker();
  OutputDir offDir, onDir;
  HeatloomProcess off(serviceArgs(broker->port(), offDir));
  HeatloomProcess on(serviceArgs(broker->port(), onDir), {"HEATLOOM_STALE_AFTER=3600"});
  ASSERT_TRUE(off.waitLine("Press Ctrl+C to stop", kStart)) << off.text();
  ASSERT_TRUE(on.waitLine("Press Ctrl+C to stop", kStart)) << on.text();
  publish(broker->port(), "47.5");
  ASSERT_TRUE(off.waitLine(updated(offDir, "47500", "47.5"), kSoon)) << off.text();
  ASSERT_TRUE(on.waitLine(updated(onDir, "47500", "47.5"), kSoon)) << on.text();
  // The client's threads settle after a message (its delivery watch ends
  // after a quiet period); from then on both are idle.
  std::this_thread::sleep_for(1s);

  const auto offBefore = wakeUps(off.pid()), onBefore = wakeUps(on.pid());
  std::this_thread::sleep_for(30s);
  const auto offAfter = wakeUps(off.pid()), onAfter = wakeUps(on.pid());

  EXPECT_EQ(offAfter.size(), onAfter.size());
  for (const auto& [thread, count] : onAfter) {
    EXPECT_EQ(thread.find("stale-readings"), std::string::npos) << thread;
  }
  const long offTotal = since(offBefore, offAfter);
  const long onTotal = since(onBefore, onAfter);
  std::printf("wake-ups in 30 s: off %ld, on %ld\n", offTotal, onTotal);
  EXPECT_EQ(offTotal, onTotal);
}

}  // namespace
}  // namespace servicetest
