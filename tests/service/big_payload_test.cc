// Payloads far beyond any reading, from a publisher allowed on the node's
// topics, while standard error drains slowly: heatloom reads them past
// without holding them, acknowledges each once, and the next reading is
// written. Against a real mosquitto, through a relay that counts the
// acknowledgements.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "lib/sys/sanitizers.h"
#include "tests/service/heatloom_process.h"
#include "tests/soak/relay.h"
#include "tests/support/child_process.h"
#include "tests/support/log_line.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mosquitto_pub.h"

namespace {

using namespace std::chrono_literals;

constexpr bool kSanitized = sys::kAddressSanitizer || sys::kThreadSanitizer;

// The peak resident memory of `pid` in kB, -1 if unknown.
long peakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// mosquitto_pub at QoS 1; true when it exits 0.
bool publishFile(int port, const std::string& topic, const std::string& file) {
  std::vector<std::string> args = testsupport::mosquittoPubArgs(port, topic, 1);
  args.insert(args.end(), {"-f", file});
  return testsupport::runProgram("mosquitto_pub", args).status == 0;
}

TEST(Process, OversizedPayloadsAreReadPastNotHeld) {
  testsupport::Mosquitto broker;
  servicetest::OutputDir out;
  const std::string topic = "homeassistant/sensor/cardvane/0_temperature/state";
  soak::Relay relay(broker.port(), out.path(), "homeassistant/sensor/cardvane/");

  std::vector<std::string> lines;  // the reader thread's, under the process's lock
  // A journal that falls behind: each line takes 20 ms to be read.
  testsupport::ChildProcess heatloom(std::getenv("HEATLOOM_BIN"),
                                     {"--mqtt-host", "127.0.0.1", "--mqtt-port",
                                      std::to_string(relay.port()), "--temp-dir", out.path()},
                                     [&](std::string_view line, auto) {
                                       std::this_thread::sleep_for(20ms);
                                       lines.push_back(testsupport::logMessage(line));
                                     });
  auto has = [&](const std::string& text) {
    return [&, text] { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  };
  ASSERT_TRUE(
      heatloom.waitUntil(15s, has("Successfully subscribed to: homeassistant/sensor/cardvane/#")));

  const long peakBeforeKb = peakRssKb(heatloom.pid());
  const std::string big = out.path() + "/../big";
  {
    std::ofstream f(big, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) f << chunk;
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(publishFile(broker.port(), topic, big)) << i;
  std::string small = out.path() + "/../small";
  std::ofstream(small) << "47";
  ASSERT_TRUE(publishFile(broker.port(), topic, small));

  EXPECT_TRUE(heatloom.waitUntil(60s, has("Updated " + out.path() + "/temp_0: 47000 (47.0°C)")));
  EXPECT_TRUE(relay.waitAllAcknowledged(10s));
  auto stats = relay.stats();
  EXPECT_EQ(stats.delivered, 11u);
  EXPECT_EQ(stats.acknowledged, 11u);
  EXPECT_TRUE(relay.faults().empty()) << relay.faults().front();
  EXPECT_EQ(out.read("temp_0"), "47000");
  const long peakKb = peakRssKb(heatloom.pid());
  std::cout << "peak resident memory " << peakKb << " kB, " << peakBeforeKb
            << " kB before the payloads\n";
  EXPECT_LT(peakKb - peakBeforeKb, 4 * 1024) << "the payloads raised the peak";
  // Sanitizers' shadow memory makes the absolute figure meaningless there.
  if (!kSanitized) {
    EXPECT_LT(peakKb, 16 * 1024) << "peak resident memory " << peakKb << " kB";
  }
  heatloom.locked([&] {
    size_t oversized = 0;
    for (auto& l : lines) oversized += l.find("not read") != std::string::npos;
    EXPECT_EQ(oversized, 10u);
  });
  unlink(big.c_str());
  unlink(small.c_str());
}

}  // namespace
