// Expected devices (HEATLOOM_DEVICES, or --device-id) with the real binary:
// with the failsafe's value their files hold it before the service says it
// is ready, so a fan controller started after it runs the fans at full
// speed until the first reading replaces it; without the value nothing is
// written in advance. A malformed identifier stops the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/sys/sanitizers.h"
#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/service/notify_socket.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;
#if defined(SYS_THREAD_SANITIZER) || defined(SYS_ADDRESS_SANITIZER)
const milliseconds kReadyWithin = 1s;  // the sanitizers' runtimes start slowly
#else
const milliseconds kReadyWithin = 100ms;
#endif

TEST(ExpectedDevices, HoldTheStaleValueFromBeforeReadyUntilTheirFirstReading) {
  auto broker = startBroker();
  const std::string at = "127.0.0.1:" + std::to_string(broker->port());
  testsupport::TempDir sockets;
  NotifySocket manager(sockets / "notify");
  OutputDir dir;
  const auto started = Clock::now();
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {"NOTIFY_SOCKET=" + manager.name(), "HEATLOOM_DEVICES=0, 1",
                     "HEATLOOM_STALE_AFTER=30", "HEATLOOM_STALE_VALUE=100000"});
  auto ready = manager.wait("READY=1", kStart);
  ASSERT_TRUE(ready) << p.text() << manager.dump();
  // The files are written, and told, before READY=1.
  const std::string wrote = " has no reading yet: wrote 100000 to " + dir.path() + "/temp_";
  const std::string head = "STATUS=Connecting to " + at + "; ";
  EXPECT_EQ(manager.texts(),
            (std::vector<std::string>{
                head + "0 devices with files; 0 of 2 expected devices reporting",
                head +
                    "1 device with files; 0 of 2 expected devices reporting; failsafe: 1 "
                    "device without readings (last: Device 0" +
                    wrote + "0)",
                head +
                    "2 devices with files; 0 of 2 expected devices reporting; failsafe: 2 "
                    "devices without readings (last: Device 1" +
                    wrote + "1)",
                "READY=1"}));
  EXPECT_EQ(dir.read("temp_0"), "100000");
  EXPECT_EQ(dir.read("temp_1"), "100000");
  EXPECT_LT(ready->arrived - started, kReadyWithin);
  ASSERT_TRUE(p.waitLines(8, kSoon)) << p.text();
  std::vector<std::string> log;
  for (const auto& line : p.lines()) log.push_back(line.message);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 8),
            (std::vector<std::string>{"Expected devices: 0 1",
                                      "Stale readings: 100000 written after 30 s without a reading",
                                      "Device 0" + wrote + "0", "Device 1" + wrote + "1"}));

  ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", kStart)) << p.text();
  ASSERT_EQ(publishReading(broker->port(), "0", "47.5").status, 0);
  ASSERT_TRUE(p.waitLineStarting("Updated " + dir.path() + "/temp_0: 47500", kSoon)) << p.text();
  EXPECT_EQ(dir.read("temp_0"), "47500");
  EXPECT_EQ(dir.read("temp_1"), "100000");
  EXPECT_TRUE(manager.waitStarting("STATUS=Subscribed to homeassistant/sensor/cardvane/# at " + at +
                                       "; 2 devices with files; 1 of 2 expected devices reporting",
                                   kSoon))
      << manager.dump();
}

// Only with the failsafe's value is anything written in advance; with
// --device-id the expected set is that device, unless the variable says
// otherwise.
TEST(ExpectedDevices, WrittenInAdvanceOnlyWithTheStaleValue) {
  struct Case {
    std::vector<std::string> args, env, files;
  } cases[] = {
      {{}, {"HEATLOOM_DEVICES=0", "HEATLOOM_STALE_AFTER=30"}, {}},
      {{"--device-id", "3"}, {"HEATLOOM_STALE_AFTER=30", "HEATLOOM_STALE_VALUE=95000"}, {"temp_3"}},
      {{"--device-id", "3"},
       {"HEATLOOM_DEVICES=4", "HEATLOOM_STALE_AFTER=30", "HEATLOOM_STALE_VALUE=95000"},
       {"temp_4"}},
      {{}, {"HEATLOOM_DEVICES=0"}, {}},
  };
  const int port = testsupport::freePort();  // no broker: nothing is read
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front());
    testsupport::TempDir sockets;
    NotifySocket manager(sockets / "notify");
    OutputDir dir;
    std::vector<std::string> env = c.env;
    env.push_back("NOTIFY_SOCKET=" + manager.name());
    HeatloomProcess p(serviceArgs(port, dir, c.args), env);
    ASSERT_TRUE(manager.wait("READY=1", kStart)) << p.text() << manager.dump();
    EXPECT_EQ(dir.names(), c.files);
    for (const std::string& file : c.files) EXPECT_EQ(dir.read(file), "95000");
  }
}

TEST(ExpectedDevices, AMalformedIdentifierStopsTheStart) {
  OutputDir dir;
  HeatloomProcess p(serviceArgs(testsupport::freePort(), dir), {"HEATLOOM_DEVICES=0 a/b"});
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  ASSERT_FALSE(p.lines().empty());
  EXPECT_EQ(p.lines().back().message,
            R"(invalid HEATLOOM_DEVICES "0 a/b": "a/b" is not a device identifier)");
}

}  // namespace
}  // namespace servicetest
