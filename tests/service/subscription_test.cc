// The service's MQTT side in process, against the scripted fake broker, with
// the waits shortened: the client configuration as it reaches the broker,
// the subscription's outcomes and texts, and readings through to the files.
#include "service/subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "service/broker_connection.h"
#include "service/status.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/notify_sink.h"
#include "tests/support/temp_dir.h"

namespace heatloom {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeBroker;
using testsupport::Peer;
using testsupport::readFile;

const milliseconds kLimit(5'000);
const std::string kAllDevices = "homeassistant/sensor/cardvane/#";

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = MQTTService{};
    service_.broker = mqtt::brokerAt("127.0.0.1", broker_.port(), "", {});
    service_.bridge = &bridge_;
    service_.timings.settle = milliseconds(0);
  }
  void TearDown() override {
    if (task_.joinable()) task_.join();
    client_.reset();
  }

  // A client with the service's configuration, connected to the fake broker.
  // The tests start the subscription themselves, so on-connect does nothing.
  // `onConnect`, when given, is told of every connection.
  void connect(std::function<void(mqtt::Client&)> onConnect = {}) {
    mqtt::ClientOptions opts = mqttClientOptions(service_);
    opts.onConnect = onConnect ? std::move(onConnect) : [](mqtt::Client&) {};
    client_ = std::make_unique<mqtt::Client>(std::move(opts));
    mqtt::TokenPtr token = client_->connect();
    peer_ = broker_.accept();
    ASSERT_TRUE(peer_);
    connect_ = peer_->handshake();
    ASSERT_TRUE(connect_);
    ASSERT_TRUE(token->waitFor(kLimit));
    ASSERT_EQ(token->error(), "");
  }

  // Runs stabilizeAndSubscribe on a thread of its own, as on-connect does.
  void startTask() {
    task_ = std::thread([this] { stabilizeAndSubscribe(*client_, service_); });
  }

  // Reads the SUBSCRIBE and checks its bytes: the identifier, the one
  // filter and QoS 1. Returns the identifier, 0 on failure.
  uint16_t expectSubscribe(const std::string& filter) {
    auto sub = peer_->expect<mqtt::Subscribe>(kLimit);
    if (!sub) {
      ADD_FAILURE() << "no SUBSCRIBE for " << filter;
      return 0;
    }
    std::string body =
        u16(sub->packetId) + u16(static_cast<uint16_t>(filter.size())) + filter + '\x01';
    EXPECT_EQ(peer_->raw(), std::string("\x82", 1) + static_cast<char>(body.size()) + body);
    EXPECT_NE(sub->packetId, 0);
    return sub->packetId;
  }

  bool waitLog(const std::string& line) { return log_.lines().waitFor(line, kLimit); }
  size_t countLog(const std::string& line) {
    auto all = log_.lines().all();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }

  testsupport::LogCapture log_;  // first in, last out: client threads log
  FakeBroker broker_;
  // Memory keeps the long runs short: a file rewrite on a disk file system
  // can cost milliseconds.
  testsupport::TempDir tmp_{testsupport::TempDir::Place::kMemory};
  std::string dir_ = tmp_.path();
  const TemperatureBridge bridge_{dir_};
  MQTTService service_;  // read by the client's threads: declared before client_
  std::unique_ptr<mqtt::Client> client_;
  std::unique_ptr<Peer> peer_;
  std::optional<mqtt::Connect> connect_;
  std::thread task_;
};

TEST(ClientID, FromRandomBytesOrTheTime) {
  const uint8_t bytes[] = {0x0a, 0xff, 0x31};
  EXPECT_EQ(clientIDFrom(bytes, 0), "heatloom-0aff31");
  EXPECT_EQ(clientIDFrom(nullptr, 1'700'000'000), "heatloom-1700000000");
  EXPECT_TRUE(std::regex_match(newClientID(), std::regex("heatloom-[0-9a-f]{6}")));
}

TEST_F(Service, ConnectCarriesTheServiceConfiguration) {
  std::string password = "s3cret";
  service_.broker->username = "alice";
  service_.broker->password = sys::Secret(password);
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(connect_->protocolName, "MQTT");
  EXPECT_EQ(connect_->protocolLevel, 4);
  EXPECT_TRUE(connect_->cleanSession);
  EXPECT_EQ(connect_->keepAlive, 60);
  EXPECT_FALSE(connect_->will);
  EXPECT_TRUE(
      std::regex_match(std::string(connect_->clientID), std::regex("heatloom-[0-9a-f]{6}")));
  EXPECT_TRUE(connect_->hasUsername);
  EXPECT_EQ(connect_->username, "alice");
  EXPECT_TRUE(connect_->hasPassword);
  EXPECT_EQ(connect_->password, "s3cret");
  EXPECT_FALSE(service_.broker);  // the client has it, password and all

  // A configured identifier replaces the random one.
  service_.clientID = "heatloomgpu07";
  EXPECT_EQ(mqttClientOptions(service_).clientID, "heatloomgpu07");
}

// The broker of the settings is the URL "tcp://<host>:<port>": user
// information in the host replaces the user name and the password, and
// what is no URL is no broker.
TEST(Broker, FromTheSettings) {
  std::string password = "s3cret";
  auto b = mqtt::brokerAt("bob:pw@broker.lan", 1883, "alice", sys::Secret(password));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "broker.lan");
  EXPECT_EQ(b->port, "1883");
  EXPECT_EQ(b->username, "bob");
  EXPECT_EQ(b->password.view(), "pw");
  EXPECT_EQ(password, "");  // wiped once taken
  b = mqtt::brokerAt("[::1]", 99999, "alice", {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "[::1]");
  EXPECT_EQ(b->port, "99999");  // every dial fails, which is the attempts' business
  EXPECT_EQ(b->username, "alice");
  EXPECT_FALSE(mqtt::brokerAt("127.0.0.1", -1, "", {}));
}

// Failed attempts: every one goes to the status; a TLS failure is logged,
// each text once in the configured time however often the attempts repeat
// it; other failures are not logged.
TEST_F(Service, TlsFailuresAreLoggedOnceInTheirQuietTime) {
  using mqtt::Reason;
  auto failure = [](Reason reason, const std::string& text) {
    return mqtt::AttemptFailure{{reason, text}, 1, milliseconds(10'000)};
  };
  const std::string expired = "tls handshake with b:8883: ...: certificate has expired";
  AttemptLog log = attemptLog(service_);
  for (int i = 0; i < 3; ++i) log.failed(failure(Reason::kTlsVerification, expired));
  log.failed(failure(Reason::kTlsFiles, "tls: CA file /x: open: permission denied"));
  log.failed(failure(Reason::kConnectionRefused, "dial tcp ...: connection refused"));
  EXPECT_EQ(
      log_.messages(),
      "TLS connection to MQTT broker failed: " + expired +
          "\nTLS connection to MQTT broker failed: tls: CA file /x: open: permission denied\n");

  // After a connection the same failure is news again.
  log.failed(failure(Reason::kTlsVerification, expired));
  log.connected();
  log.failed(failure(Reason::kTlsVerification, expired));
  // No quiet time: every attempt's line.
  service_.timings.tlsFailureRepeat = milliseconds(0);
  AttemptLog always = attemptLog(service_);
  always.failed(failure(Reason::kTls, expired));
  always.failed(failure(Reason::kTls, expired));
  const std::string all = log_.messages();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5) << all;
}

TEST_F(Service, FilterFromTheDeviceAndTheNode) {
  ASSERT_NO_FATAL_FAILURE(connect());
  struct Case {
    std::string deviceID, filter;
    std::string nodeID = kDefaultNodeID;
  } cases[] = {
      {"", kAllDevices},
      {"0", "homeassistant/sensor/cardvane/0_temperature/state"},
      {"a/b", "homeassistant/sensor/cardvane/a/b_temperature/state"},
      {"+", "homeassistant/sensor/cardvane/+_temperature/state"},
      {"", "homeassistant/sensor/gpu-host_07/#", "gpu-host_07"},
      {"1", "homeassistant/sensor/hostb/1_temperature/state", "hostb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeID + " " + c.deviceID);
    service_.deviceID = c.deviceID;
    service_.nodeID = c.nodeID;
    auto result = std::async(std::launch::async,
                             [&] { return subscribeToTemperatureTopics(*client_, service_); });
    uint16_t id = expectSubscribe(c.filter);
    peer_->send(testsupport::suback(id, 1));
    EXPECT_EQ(result.get(), "");
    EXPECT_TRUE(waitLog("Successfully subscribed to: " + c.filter));
  }
}

// The datagrams that the service manager would get, on a socket of the
// test's own.
using StatusSocket = testsupport::NotifySink;

// A SUBACK code that grants a QoS is success; any other is the broker's
// refusal, a failure that names the code. Either way the handler stays
// registered: what the broker sends all the same is handled. A refusal is
// also shown in the status; the next connection asks again.
TEST_F(Service, SubackCodeDecidesSuccessOrFailure) {
  StatusSocket socket(dir_ + "/notify");
  ASSERT_TRUE(socket.notifier);
  ServiceStatus status(*socket.notifier, "broker:1883");
  service_.status = &status;
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string refused = "Failed to subscribe to temperature topics: failed to subscribe to " +
                              kAllDevices + ": subscription refused by the broker (return code ";
  struct Case {
    uint8_t code;
    std::string line;
  } cases[] = {
      {0x00, "Successfully subscribed to: " + kAllDevices},
      {0x01, "Successfully subscribed to: " + kAllDevices},
      {0x02, "Successfully subscribed to: " + kAllDevices},
      {0x80, refused + "0x80)"},
      {0x03, refused + "0x03)"},  // no code of MQTT 3.1.1: no grant either
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    startTask();
    peer_->send(testsupport::suback(expectSubscribe(kAllDevices), c.code));
    task_.join();
    ASSERT_TRUE(log_.lines().waitCount(logged + 1, kLimit));
    auto lines = log_.lines().all();
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_EQ(lines.back(), c.line);
    logged = lines.size();
    if (c.code == 0x80) {
      EXPECT_EQ(socket.last(), "STATUS=Connected to broker:1883, not subscribed: " +
                                   c.line.substr(c.line.find(": ") + 2) + "; 0 devices with files");
    }
  }
  peer_->send(
      testsupport::publish("homeassistant/sensor/cardvane/5_temperature/state", "42", 1, 9));
  auto ack = peer_->expect<mqtt::Puback>(kLimit);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 9);
  EXPECT_EQ(readFile(dir_ + "/temp_5"), "42000");
}

TEST_F(Service, WildcardBeforeTheEndFailsAtOnceAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(connect());
  service_.deviceID = "#/x";
  stabilizeAndSubscribe(*client_, service_);
  EXPECT_TRUE(waitLog(
      "Failed to subscribe to temperature topics: failed to subscribe to "
      "homeassistant/sensor/cardvane/#/x_temperature/state: invalid Topic; multi-level wildcard "
      "must be last level"));
  // The next packet the broker sees is the next request's.
  service_.deviceID = "";
  startTask();
  peer_->send(testsupport::suback(expectSubscribe(kAllDevices), 1));
  EXPECT_TRUE(waitLog("Successfully subscribed to: " + kAllDevices));
}

TEST_F(Service, ClientNotConnectedAfterTheSettlingDelay) {
  client_ = std::make_unique<mqtt::Client>(mqttClientOptions(service_));  // never connected
  stabilizeAndSubscribe(*client_, service_);
  ASSERT_TRUE(waitLog("Connection lost during stabilization"));
  EXPECT_EQ(log_.lines().size(), 1u);
}

// A subscribe that the broker leaves unanswered past the wait ends the
// connection it went out on, reported like any loss with the timeout's
// text; the reconnection subscribes anew. A later drop asked for with the
// old request's handle leaves the new connection alone.
TEST_F(Service, SubackTimeoutEndsTheConnectionAndTheNextOneSubscribes) {
  service_.timings.subscribeWait = milliseconds(50);
  std::promise<void> secondConnection;
  ASSERT_NO_FATAL_FAILURE(connect([&, n = 0](mqtt::Client&) mutable {
    if (++n == 2) secondConnection.set_value();
  }));
  startTask();
  expectSubscribe(kAllDevices);
  mqtt::TokenPtr old = client_->subscribe("other", 0, [](const mqtt::Message&) {});
  ASSERT_TRUE(peer_->expect<mqtt::Subscribe>(kLimit));
  const std::string timeout = "timeout waiting for subscription to " + kAllDevices;
  ASSERT_TRUE(waitLog("Connection lost to MQTT broker: " + timeout));
  task_.join();
  EXPECT_EQ(log_.lines().all(),
            (std::vector<std::string>{"Failed to subscribe to temperature topics: " + timeout,
                                      "Connection lost to MQTT broker: " + timeout}));
  EXPECT_TRUE(peer_->waitClosed(kLimit));
  EXPECT_EQ(old->error(), "connection lost before Subscribe completed");

  peer_ = broker_.accept();
  ASSERT_TRUE(peer_);
  ASSERT_TRUE(peer_->handshake());
  ASSERT_EQ(secondConnection.get_future().wait_for(kLimit), std::future_status::ready);
  startTask();  // as on-connect does
  peer_->send(testsupport::suback(expectSubscribe(kAllDevices), 1));
  EXPECT_TRUE(waitLog("Successfully subscribed to: " + kAllDevices));
  client_->dropConnection(*old, "dropped");
  peer_->send(
      testsupport::publish("homeassistant/sensor/cardvane/3_temperature/state", "41.5", 1, 7));
  auto ack = peer_->expect<mqtt::Puback>(kLimit);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 7);
  EXPECT_EQ(readFile(dir_ + "/temp_3"), "41500");
  EXPECT_EQ(countLog("Connection lost to MQTT broker: dropped"), 0u);
}

TEST_F(Service, ConnectionLostWhileWaitingForTheSuback) {
  ASSERT_NO_FATAL_FAILURE(connect());
  startTask();
  expectSubscribe(kAllDevices);
  broker_.closeListener();  // the reconnection finds nobody
  peer_->close();
  EXPECT_TRUE(waitLog("Failed to subscribe to temperature topics: failed to subscribe to " +
                      kAllDevices + ": connection lost before Subscribe completed"));
  EXPECT_TRUE(waitLog("Connection lost to MQTT broker: EOF"));
}

// The fake broker looks at the file when the PUBACK arrives: the handler has
// written it by then, whatever became of the reading, and each message is
// acknowledged once.
TEST_F(Service, EachQos1MessageIsAcknowledgedOnceAfterItsFileIsWritten) {
  ASSERT_NO_FATAL_FAILURE(connect());
  startTask();
  peer_->send(testsupport::suback(expectSubscribe(kAllDevices), 1));
  const std::string topic = "homeassistant/sensor/cardvane/0_temperature/state";
  struct Case {
    std::string payload;
    bool dup;
    std::string file;
  } cases[] = {
      {"47.5", false, "47500"},    {"-3", false, "-3000"},
      {"-3", true, "-3000"},        // a repeated delivery is written anew
      {"\"hot\"", false, "-3000"},  // rejected, acknowledged all the same
      {"61.25", false, "61250"},
  };
  uint16_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ++id;
    peer_->send(testsupport::publish(topic, c.payload, 1, id, false, c.dup));
    auto ack = peer_->expect<mqtt::Puback>(kLimit);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->packetId, id);
    EXPECT_EQ(readFile(dir_ + "/temp_0"), c.file);
  }
  // A message no filter matches is acknowledged too, in its turn, or it would
  // hold a place in the broker's in-flight window for good; it writes nothing.
  peer_->send(
      testsupport::publish("homeassistant/sensor/othernode/0_temperature/state", "1", 1, 200) +
      testsupport::publish(topic, "50", 1, 201));
  for (uint16_t want : {200, 201}) {
    auto ack = peer_->expect<mqtt::Puback>(kLimit);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->packetId, want);
  }
  EXPECT_EQ(readFile(dir_ + "/temp_0"), "50000");
}

TEST_F(Service, OrderIsKeptAcrossTenThousandMessages) {
  ASSERT_NO_FATAL_FAILURE(connect());
  startTask();
  peer_->send(testsupport::suback(expectSubscribe(kAllDevices), 1));
  const int kCount = 10'000;
  std::string burst;
  for (int i = 1; i <= kCount; ++i) {
    burst += testsupport::publish("homeassistant/sensor/cardvane/0_temperature/state",
                                  std::to_string(i), 1, static_cast<uint16_t>(i));
  }
  std::thread sender([&] { peer_->send(burst); });
  for (int i = 1; i <= kCount; ++i) {
    auto ack = peer_->expect<mqtt::Puback>(kLimit);
    ASSERT_TRUE(ack) << i;
    ASSERT_EQ(ack->packetId, i);
  }
  sender.join();
  ASSERT_TRUE(waitLog("Updated " + dir_ + "/temp_0: 10000000 (10000.0°C)"));
  EXPECT_EQ(readFile(dir_ + "/temp_0"), std::to_string(kCount) + "000");

  int next = 1;
  const std::string prefix = "Received temperature for device 0: ";
  for (const std::string& line : log_.lines().all()) {
    if (line.rfind(prefix, 0) != 0) continue;
    ASSERT_EQ(line, prefix + std::to_string(next) + ".0°C");
    ++next;
  }
  EXPECT_EQ(next, kCount + 1);
}

}  // namespace
}  // namespace heatloom
