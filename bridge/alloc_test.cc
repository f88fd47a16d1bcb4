// The message path must not allocate for an accepted message of ordinary size.
// This binary counts every operator new of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/stale.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {
thread_local size_t allocations = 0;
}  // namespace

void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace heatloom {
namespace {

TEST(OnTemperatureMessage, AnAcceptedMessageAllocatesNothing) {
  testsupport::TempDir dir;
  TemperatureBridge bridge(dir.path());
  testsupport::LogCapture log;
  const std::string topic = "homeassistant/sensor/cardvane/0_temperature/state";
  const std::string longNumber = "4" + std::string(1000, '7') + "e-1000";
  bridge.onTemperatureMessage(topic, "47.5");  // the first log line loads the time zone
  for (const std::string& payload : {std::string("47.5"), std::string("-0.0009"), longNumber}) {
    size_t before = allocations;
    bridge.onTemperatureMessage(topic, payload);
    EXPECT_EQ(allocations - before, 0u) << payload.substr(0, 20);
  }
  EXPECT_EQ(testsupport::readFile(dir / "temp_0"), "4778");

  // Nor does text from outside that the log escapes and cuts, on any path
  // (once its device has had its first reading, which takes a place in the
  // bridge's record of devices).
  bridge.onTemperatureMessage("a/b/c/\x1b[31m_temperature/state", "47.5");
  const std::string hostile[][2] = {
      {"a/b/c/\x1b[31m_temperature/state", "47.5"},
      {topic, "x\n2026/12/16 05:31:22 Updated /run/heatloom/temp_0: 30000 (30.0°C)"},
      {topic, std::string(1 << 20, '7') + "x"},
      {"a/" + std::string(70000, 't') + "_temperature/state", "47.5"},
  };
  for (const auto& [t, payload] : hostile) {
    size_t before = allocations;
    bridge.onTemperatureMessage(t, payload);
    EXPECT_EQ(allocations - before, 0u) << t.substr(0, 20);
  }
}

// In the hwmon style only the file's creation allocates (its temporary
// name); rewriting it, longer or shorter, does not.
TEST(OnTemperatureMessage, AHwmonRewriteAllocatesNothing) {
  testsupport::TempDir dir;
  TemperatureBridge bridge(dir.path(), FileStyle::kHwmon);
  testsupport::LogCapture log;
  const std::string topic = "homeassistant/sensor/cardvane/0_temperature/state";
  bridge.onTemperatureMessage(topic, "47.5");
  for (const char* payload : {"-123.456", "5", "47.5"}) {
    size_t before = allocations;
    bridge.onTemperatureMessage(topic, payload);
    EXPECT_EQ(allocations - before, 0u) << payload;
  }
  EXPECT_EQ(testsupport::readFile(dir / "temp_0"), "47500\n");
}

// Readings refused for devices past the limit allocate nothing, the line
// that says so included.
TEST(OnTemperatureMessage, ARefusedReadingAllocatesNothing) {
  testsupport::TempDir dir;
  TemperatureBridge bridge(dir.path(), FileStyle::kBare, 1);
  testsupport::LogCapture log;
  bridge.onTemperatureMessage("homeassistant/sensor/cardvane/0_temperature/state", "47.5");
  for (const char* device : {"1", "2", "\x1b[31m", "3"}) {
    const std::string topic =
        std::string("homeassistant/sensor/cardvane/") + device + "_temperature/state";
    size_t before = allocations;
    bridge.onTemperatureMessage(topic, "47.5");
    EXPECT_EQ(allocations - before, 0u) << device;
  }
  EXPECT_EQ(testsupport::listDir(dir.path()), std::vector<std::string>{"temp_0"});
}

// With the stale-readings watch, the first reading of a device makes its
// entry; from then on its readings allocate nothing either, also when they
// rewrite the hottest-card file.
TEST(OnTemperatureMessage, AWatchedFileAllocatesOnlyOnItsFirstReading) {
  testsupport::TempDir dir;
  TemperatureBridge bridge(dir.path());
  testsupport::LogCapture log;
  std::string error;
  std::unique_ptr<BootClock> clock = BootClock::create(&error);
  ASSERT_TRUE(clock) << error;
  auto watch = std::make_unique<StaleReadings>(StalePolicy{std::chrono::hours(1), std::nullopt},
                                               std::move(clock));
  watch->keepHottest(dir.path());
  const std::string topic = "homeassistant/sensor/cardvane/0_temperature/state";
  bridge.onTemperatureMessage(topic, "47.5", watch.get());
  for (const char* payload : {"47.6", "47.7", "47.8"}) {
    size_t before = allocations;
    bridge.onTemperatureMessage(topic, payload, watch.get());
    EXPECT_EQ(allocations - before, 0u) << payload;
  }
  EXPECT_EQ(testsupport::readFile(dir / "temp_0"), "47800");
  EXPECT_EQ(testsupport::readFile(dir / "hottest"), "47800");
}

}  // namespace
}  // namespace heatloom
