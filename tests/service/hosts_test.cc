// Many GPU hosts on one broker, with the real binary against mosquitto: each
// heatloom follows its own node's topics (HEATLOOM_NODE_ID), and a fixed
// client identifier (HEATLOOM_CLIENT_ID) is what the broker sees, which two
// of them must not share.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/child_process.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

// One reading of `device` on `node`, published at QoS 1 and acknowledged.
void publish(int port, const std::string& node, const std::string& device,
             const std::string& payload) {
  testsupport::ChildOutcome o = publishReading(port, device, payload, node);
  ASSERT_EQ(o.status, 0) << node << "/" << device << ": " << o.err;
}

size_t countStarting(const HeatloomProcess& p, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : p.lines()) n += l.message.rfind(prefix, 0) == 0;
  return n;
}

// Two publishers, hosta and hostb, each with cards 0 and 1. A heatloom of
// node hostb writes host b's readings only, for all its devices and with
// --device-id 1; host a's, published first, reach neither.
TEST(Hosts, EachHeatloomWritesItsOwnNodesReadings) {
  auto broker = startBroker();
  const int port = broker->port();
  OutputDir all, one;
  HeatloomProcess pAll(serviceArgs(port, all), {"HEATLOOM_NODE_ID=hostb"});
  HeatloomProcess pOne(serviceArgs(port, one, {"--device-id", "1"}), {"HEATLOOM_NODE_ID=hostb"});
  ASSERT_TRUE(pAll.waitLine("Press Ctrl+C to stop", kStart)) << pAll.text();
  ASSERT_TRUE(pOne.waitLine("Press Ctrl+C to stop", kStart)) << pOne.text();
  // The node follows the settings lines; the lines before it are as ever.
  EXPECT_EQ(pAll.lines()[3].message, "MQTT Username: (none)");
  EXPECT_EQ(pAll.lines()[4].message, "Node ID: hostb");
  EXPECT_EQ(pAll.lines()[6].message, "Successfully subscribed to: homeassistant/sensor/hostb/#");
  EXPECT_TRUE(pOne.waitLine(
      "Successfully subscribed to: homeassistant/sensor/hostb/1_temperature/state", 0s));

  // The broker delivers to each subscriber in the order it received, so
  // host a's readings would come before host b's.
  publish(port, "hosta", "0", "81");
  publish(port, "hosta", "1", "82");
  publish(port, "hostb", "0", "40");
  publish(port, "hostb", "1", "41");
  const std::string file0 = "Updated " + all.path() + "/temp_0: 40000 (40.0°C)";
  ASSERT_TRUE(pAll.waitLine(file0, kSoon)) << pAll.text();
  ASSERT_TRUE(pAll.waitLine("Updated " + all.path() + "/temp_1: 41000 (41.0°C)", kSoon))
      << pAll.text();
  ASSERT_TRUE(pOne.waitLine("Updated " + one.path() + "/temp_1: 41000 (41.0°C)", kSoon))
      << pOne.text();

  EXPECT_EQ(all.names(), (std::vector<std::string>{"temp_0", "temp_1"}));
  EXPECT_EQ(all.read("temp_0"), "40000");
  EXPECT_EQ(all.read("temp_1"), "41000");
  EXPECT_EQ(one.names(), std::vector<std::string>{"temp_1"});
  EXPECT_EQ(one.read("temp_1"), "41000");
  EXPECT_EQ(countStarting(pAll, "Received temperature"), 2u) << pAll.text();
  EXPECT_EQ(countStarting(pOne, "Received temperature"), 1u) << pOne.text();
}

// Two heatlooms with one client identifier take the connection from each
// other over and over; two with their own stay connected all the while.
TEST(Hosts, ASharedClientIDTakesTheConnectionBackAndForth) {
  auto broker = startBroker();
  const int port = broker->port();
  OutputDir d1, d2, d3, d4;
  HeatloomProcess same1(serviceArgs(port, d1), {"HEATLOOM_CLIENT_ID=heatloomgpu07"});
  HeatloomProcess same2(serviceArgs(port, d2), {"HEATLOOM_CLIENT_ID=heatloomgpu07"});
  HeatloomProcess own1(serviceArgs(port, d3), {"HEATLOOM_CLIENT_ID=heatloomgpu08"});
  HeatloomProcess own2(serviceArgs(port, d4), {"HEATLOOM_CLIENT_ID=heatloom-gpu09.example.com"});
  for (HeatloomProcess* p : {&same1, &same2, &own1, &own2}) {
    ASSERT_TRUE(p->waitLine("Press Ctrl+C to stop", kStart)) << p->text();
  }
  EXPECT_EQ(same1.lines()[4].message, "MQTT Client ID: heatloomgpu07");
  EXPECT_EQ(own2.lines()[4].message, "MQTT Client ID: heatloom-gpu09.example.com");
  EXPECT_EQ(own2.lines()[5].message,
            "The MQTT client ID is not 1 to 23 letters and digits, which every broker accepts: "
            "some brokers refuse it");
  EXPECT_NE(own1.lines()[5].message.rfind("The MQTT client ID", 0), 0u);

  // Each of the pair loses its connection to the other, more than once.
  const std::string lost = "Connection lost to MQTT broker: ";
  ASSERT_TRUE(same1.waitLineStarting(lost, kStart, 2)) << same1.text();
  ASSERT_TRUE(same2.waitLineStarting(lost, kStart, 2)) << same2.text();
  EXPECT_NE(broker->log().find(" as heatloomgpu07 "), std::string::npos) << broker->log();
  EXPECT_NE(broker->log().find("Client heatloomgpu07 already connected, closing old connection"),
            std::string::npos)
      << broker->log();
  EXPECT_NE(broker->log().find(" as heatloom-gpu09.example.com "), std::string::npos);
  EXPECT_EQ(broker->log().find("Client heatloomgpu08 already connected"), std::string::npos);
  for (HeatloomProcess* p : {&own1, &own2}) {
    EXPECT_EQ(countStarting(*p, lost), 0u) << p->text();
    EXPECT_EQ(countStarting(*p, "Connected to MQTT broker"), 1u) << p->text();
  }
}

}  // namespace
}  // namespace servicetest
