// The real binary against a real broker, with the service's real waits:
// start-up, stop signals, reconnection, credentials and readings end to end.
// Every case starts its own broker and heatloom, so they run in parallel.
// The cases that depend on what the broker does run against both broker
// implementations; the test name ends with the broker's.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_broker.h"
#include "tests/support/mosquitto_pub.h"
#include "tests/support/net.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;  // connect, 1 s settling, 2 s pause, slow machines
const milliseconds kSoon = 5s;
const std::string kAllDevices = "homeassistant/sensor/cardvane/#";
const std::string kNode = "homeassistant/sensor/cardvane/";

std::vector<std::string> messages(const HeatloomProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines()) out.push_back(l.message);
  return out;
}

std::vector<std::string> settingsLines(int port, const OutputDir& dir, const std::string& user) {
  return {"Starting heatloom", "MQTT Broker: 127.0.0.1:" + std::to_string(port),
          "Temperature directory: " + dir.path(), "MQTT Username: " + user};
}

// Publishes one message with Debian's mosquitto_pub and waits until it is
// done (for QoS 1, until the broker has acknowledged it).
void publish(int port, const std::string& topic, const std::string& payload, int qos,
             bool retain = false) {
  std::vector<std::string> more;
  if (retain) more.push_back("-r");
  testsupport::ChildOutcome o = testsupport::mosquittoPub(port, topic, payload, qos, more);
  ASSERT_EQ(o.status, 0) << topic << ": " << o.err;
}

std::string readProc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string updated(const OutputDir& dir, const std::string& id, const std::string& milli,
                    const std::string& celsius) {
  return "Updated " + dir.path() + "/temp_" + id + ": " + milli + " (" + celsius + "°C)";
}

const auto kBrokers = ::testing::Values(BrokerKind::kMosquitto, BrokerKind::kAedes);

class EndToEnd : public ::testing::TestWithParam<BrokerKind> {
 protected:
  std::unique_ptr<Broker> start(Broker::Options options = {}) {
    return startBroker(GetParam(), std::move(options));
  }
};

INSTANTIATE_TEST_SUITE_P(Process, EndToEnd, kBrokers,
                         [](const auto& info) { return std::string(toString(info.param)); });

// Start-up in order, credentials, then a stop by each signal: one
// "Shutting down..." (a second signal changes nothing), status 0 within
// 250 ms, DISCONNECT at the broker.
class StopSignal : public ::testing::TestWithParam<std::tuple<BrokerKind, int>> {};

TEST_P(StopSignal, StartsInOrderAndStopsCleanly) {
  const auto [kind, signo] = GetParam();
  const std::string password = "pa55-w0rd";
  auto broker = startBroker(kind, {{{"alice", password}}});
  OutputDir dir;
  HeatloomProcess p(
      serviceArgs(broker->port(), dir, {"--mqtt-username", "alice", "--mqtt-password", password}));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  std::vector<std::string> want = settingsLines(broker->port(), dir, "alice");
  want.insert(want.end(),
              {"Connected to MQTT broker", "Successfully subscribed to: " + kAllDevices,
               "Monitoring GPU temperatures from Home Assistant...", "Press Ctrl+C to stop"});
  ASSERT_EQ(messages(p), want);
  auto lines = p.lines();
  // The pause runs from the connection; the on-connect thread writes its
  // line at about the same moment, a little before or after.
  EXPECT_GE(lines[6].arrived - lines[4].arrived, 1900ms);
  EXPECT_EQ(broker->lastUsername(), "alice");
  EXPECT_EQ(readProc(p.pid(), "cmdline").find(password), std::string::npos);

  auto sent = Clock::now();
  p.signal(signo);
  p.signal(signo);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_LT(exit->at - sent, 250ms);
  want.push_back("Shutting down...");
  EXPECT_EQ(messages(p), want);
  EXPECT_TRUE(broker->waitCleanDisconnect(kSoon)) << broker->log();
}

std::string stopSignalName(const ::testing::TestParamInfo<StopSignal::ParamType>& info) {
  const auto& [kind, signo] = info.param;
  return std::string(toString(kind)) + (signo == SIGTERM ? "_SIGTERM" : "_SIGINT");
}

INSTANTIATE_TEST_SUITE_P(Process, StopSignal,
                         ::testing::Combine(kBrokers, ::testing::Values(SIGTERM, SIGINT)),
                         stopSignalName);

TEST_P(EndToEnd, BrokerRestartReconnectsAndSubscribesAgain) {
  auto broker = start();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  broker->stop();
  ASSERT_TRUE(p.waitLine("Connection lost to MQTT broker: EOF", kSoon)) << p.text();
  broker->start();
  ASSERT_TRUE(p.waitLine("Connected to MQTT broker", kStart, 2)) << p.text();
  ASSERT_TRUE(p.waitLine("Successfully subscribed to: " + kAllDevices, kSoon, 2)) << p.text();
  publish(broker->port(), kNode + "4_temperature/state", "55", 1);
  EXPECT_TRUE(p.waitLine(updated(dir, "4", "55000", "55.0"), kSoon)) << p.text();
}

TEST_P(EndToEnd, StopWhileReconnectingKeepsTheBound) {
  auto broker = start();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  broker->stop();
  ASSERT_TRUE(p.waitLine("Connection lost to MQTT broker: EOF", kSoon)) << p.text();
  auto sent = Clock::now();
  p.signal(SIGTERM);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_LT(exit->at - sent, 250ms);
  EXPECT_EQ(messages(p).back(), "Shutting down...");
}

// Mosquitto only: the 10 s retry interval is heatloom's own timing, the same
// whichever broker comes up.
TEST(Process, NoBrokerAtStartLogsNothingUntilItComes) {
  int port = testsupport::freePort();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(port, dir));
  ASSERT_TRUE(p.waitLines(4, kSoon));
  // The first attempt has failed by now or fails soon; the next comes 10 s
  // after it.
  auto broker = startBroker({{}, port});
  ASSERT_TRUE(p.waitLine("Connected to MQTT broker", kStart)) << p.text();
  auto got = messages(p);
  std::vector<std::string> head(got.begin(), got.begin() + 4);
  EXPECT_EQ(head, settingsLines(port, dir, "(none)"));
  EXPECT_EQ(got[4], "Connected to MQTT broker");
}

// The waits between reconnection attempts with the service's real constants,
// which the client's own tests shorten: none after an isolated loss, 1 s
// after a failed attempt, and 1 s after a loss that soon follows the last.
// (The series beyond, on a fake clock: Backoff in the session's test.)
TEST(Process, ReconnectionWaitsWithTheRealConstants) {
  testsupport::FakeBroker broker;
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker.port(), dir));
  auto peer = broker.accept(kStart);
  ASSERT_TRUE(peer && peer->handshake(0));
  auto waited = [&](auto since) {
    peer = broker.accept(kSoon);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
  };

  peer->close();
  auto isolatedLoss = waited(Clock::now());
  ASSERT_TRUE(peer && peer->handshake(5)) << p.text();  // not authorized
  auto failure = waited(Clock::now());
  ASSERT_TRUE(peer && peer->handshake(0)) << p.text();
  peer->close();
  auto quickLoss = waited(Clock::now());
  ASSERT_TRUE(peer && peer->handshake(0)) << p.text();

  EXPECT_LT(isolatedLoss, 700ms);
  EXPECT_GE(failure, 950ms);
  EXPECT_LT(failure, 1700ms);
  EXPECT_GE(quickLoss, 950ms);
  EXPECT_LT(quickLoss, 1700ms);
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  p.signal(SIGTERM);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

// Before the service catches the stop signals they end the process at once.
TEST_P(EndToEnd, WrongPasswordIsRetriedSilentlyUntilASignalEndsIt) {
  auto broker = start({{{"alice", "right"}}});
  OutputDir dir;
  HeatloomProcess p(
      serviceArgs(broker->port(), dir, {"--mqtt-username", "alice", "--mqtt-password", "wrong"}));
  // Each attempt is refused as MQTT 3.1.1 and then as 3.1; the next pair
  // comes 10 s later.
  EXPECT_TRUE(broker->waitRefused(4, 20s)) << broker->log();
  p.signal(SIGINT);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGINT);
  EXPECT_EQ(messages(p), settingsLines(broker->port(), dir, "alice"));
}

// The pause after the first connection is still part of the start: a signal
// in it ends the process by that signal, and the service never says that
// it is monitoring.
TEST(Process, ASignalInThePauseAfterTheFirstConnectionEndsTheProcessByIt) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLine("Connected to MQTT broker", kStart)) << p.text();
  p.signal(SIGINT);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGINT);
  for (const std::string& line : messages(p)) {
    EXPECT_NE(line, "Monitoring GPU temperatures from Home Assistant...");
  }
}

TEST(Process, UndialablePortIsLoggedAndSigtermEndsTheAttempts) {
  OutputDir dir;
  HeatloomProcess p(serviceArgs(99999, dir));
  ASSERT_TRUE(p.waitLines(4, kSoon));
  p.signal(SIGTERM);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(messages(p), settingsLines(99999, dir, "(none)"));
}

TEST_P(EndToEnd, ReadingsReachTheirFiles) {
  auto broker = start();
  int port = broker->port();
  // Retained before heatloom starts: written right after the subscription.
  publish(port, kNode + "0_temperature/state", "47.5", 1, true);
  publish(port, kNode + "0_temperature/config", R"({"name":"GPU 0 Temperature"})", 1, true);
  OutputDir dir;
  HeatloomProcess p(serviceArgs(port, dir));
  auto first = p.waitLine(updated(dir, "0", "47500", "47.5"), kStart);
  ASSERT_TRUE(first) << p.text();
  auto monitoring = p.waitLine("Monitoring GPU temperatures from Home Assistant...", kStart);
  ASSERT_TRUE(monitoring) << p.text();
  EXPECT_LT(*first, *monitoring);

  publish(port, kNode + "1_power/state", "120.5", 1);
  publish(port, kNode + "1_temperature/config", R"({"name":"GPU 1 Temperature"})", 0);
  publish(port, kNode + "1_temperature/state", "51.3", 0);
  publish(port, kNode + "2_temperature/state", "-4", 1, true);
  publish(port, kNode + "10_temperature/state", "63.46", 1);
  publish(port, kNode + "0_temperature/state", "48", 0);
  ASSERT_TRUE(p.waitLine(updated(dir, "0", "48000", "48.0"), kSoon)) << p.text();

  EXPECT_EQ(dir.names(), (std::vector<std::string>{"temp_0", "temp_1", "temp_10", "temp_2"}));
  EXPECT_EQ(dir.read("temp_0"), "48000");
  EXPECT_EQ(dir.read("temp_1"), "51300");
  EXPECT_EQ(dir.read("temp_2"), "-4000");
  EXPECT_EQ(dir.read("temp_10"), "63460");
  std::string log = p.text();
  for (std::string line :
       {"Received temperature for device 1: 51.3°C", "Received temperature for device 2: -4.0°C",
        "Received temperature for device 10: 63.5°C"}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_NE(log.find(updated(dir, "10", "63460", "63.5")), std::string::npos) << log;
  EXPECT_EQ(log.find("power"), std::string::npos) << log;
  EXPECT_EQ(log.find("config"), std::string::npos) << log;
}

TEST_P(EndToEnd, DeviceIdSelectsOneDevice) {
  auto broker = start();
  int port = broker->port();
  publish(port, kNode + "1_temperature/state", "70", 1, true);
  publish(port, kNode + "0_temperature/state", "40", 1, true);
  OutputDir dir;
  HeatloomProcess p(serviceArgs(port, dir, {"--device-id", "0"}));
  ASSERT_TRUE(p.waitLine(
      "Successfully subscribed to: homeassistant/sensor/cardvane/0_temperature/state", kStart))
      << p.text();
  ASSERT_TRUE(p.waitLine(updated(dir, "0", "40000", "40.0"), kSoon)) << p.text();
  // Delivered in the order published: device 1's reading would come first.
  publish(port, kNode + "1_temperature/state", "71", 1);
  publish(port, kNode + "0_temperature/state", "41", 1);
  ASSERT_TRUE(p.waitLine(updated(dir, "0", "41000", "41.0"), kSoon)) << p.text();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"temp_0"});
  EXPECT_EQ(p.text().find("device 1"), std::string::npos) << p.text();
}

// A broker that speaks MQTT 3.1 only (the scripted one: it refuses level 4
// with return code 1 and accepts "MQIsdp" level 3). The refused 3.1.1 attempt
// leaves no trace in the log; the service subscribes, writes readings and
// stops on the 3.1 connection as on any other.
TEST(Process, Mqtt31OnlyBrokerIsServedThroughTheFallback) {
  testsupport::FakeBroker broker;
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker.port(), dir));
  auto first = broker.accept(kStart);
  ASSERT_TRUE(first);
  auto c311 = first->expect<mqtt::Connect>();
  ASSERT_TRUE(c311);
  EXPECT_EQ(c311->protocolLevel, 4);
  first->send(testsupport::connack(1));
  auto second = broker.accept(kSoon);
  ASSERT_TRUE(second);
  auto c31 = second->handshake(0);
  ASSERT_TRUE(c31);
  EXPECT_EQ(c31->protocolName, "MQIsdp");
  EXPECT_EQ(c31->protocolLevel, 3);
  EXPECT_EQ(c31->keepAlive, 60);

  auto sub = second->expect<mqtt::Subscribe>(kSoon);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->filters.size(), 1u);
  EXPECT_EQ(sub->filters[0].filter, kAllDevices);
  EXPECT_EQ(sub->filters[0].qos, 1);
  second->send(testsupport::suback(sub->packetId, 1));
  // The success line first, so that the log's order is fixed.
  ASSERT_TRUE(p.waitLine("Successfully subscribed to: " + kAllDevices, kSoon)) << p.text();
  second->send(testsupport::publish(kNode + "3_temperature/state", "61.5", 1, 7));
  auto ack = second->expect<mqtt::Puback>(kSoon);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 7);
  EXPECT_EQ(dir.read("temp_3"), "61500");
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  std::vector<std::string> want = settingsLines(broker.port(), dir, "(none)");
  want.insert(want.end(),
              {"Connected to MQTT broker", "Successfully subscribed to: " + kAllDevices,
               "Received temperature for device 3: 61.5°C", updated(dir, "3", "61500", "61.5"),
               "Monitoring GPU temperatures from Home Assistant...", "Press Ctrl+C to stop"});
  EXPECT_EQ(messages(p), want);

  p.signal(SIGTERM);
  EXPECT_TRUE(second->expect<mqtt::Disconnect>(kSoon));
  EXPECT_TRUE(second->waitClosed());
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

}  // namespace
}  // namespace servicetest
