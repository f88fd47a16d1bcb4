// The client against a real mosquitto on a free loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/memory_stream.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mosquitto_pub.h"
#include "tests/support/recorder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::Publisher;
using testsupport::Recorder;

ClientOptions fast(const std::string& url, Recorder& events) {
  return testsupport::fastOptions(url, "client-test", events);
}

void connect(Client& client) {
  auto token = client.connect();
  ASSERT_TRUE(token->waitFor(5s));
  ASSERT_EQ(token->error(), "");
}

void subscribe(Client& client, const std::string& filter, MessageHandler handler) {
  auto token = client.subscribe(filter, 1, std::move(handler));
  ASSERT_TRUE(token->waitFor(5s));
  ASSERT_EQ(token->error(), "");
  EXPECT_EQ(token->returnCode(), 1);
}

std::string describe(const Message& m) {
  return std::string(m.topic) + "=" + std::string(m.payload) + " q" + std::to_string(m.qos) +
         (m.retain ? " retained" : "");
}

TEST(ClientBroker, DeliversQos0Qos1AndRetained) {
  Mosquitto broker;
  {
    Publisher before(broker.port(), "pub-before");
    ASSERT_TRUE(before.connected());
    before.publish("home/r", "kept", 1, true);
    ASSERT_TRUE(before.flush());
  }
  Recorder events, messages;
  Client client(fast(broker.url(), events));
  connect(client);
  subscribe(client, "home/#", [&](const Message& m) { messages.add(describe(m)); });
  ASSERT_TRUE(messages.waitCount(1, 5s));
  Publisher pub(broker.port(), "pub");
  pub.publish("home/a", "1", 0);
  pub.publish("home/b/c", "2", 1);
  pub.publish("other", "3", 1);  // not matched
  pub.publish("home", "4", 1);   // "#" matches the parent level
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(messages.waitCount(4, 5s));
  EXPECT_EQ(messages.all(), (std::vector<std::string>{"home/r=kept q1 retained", "home/a=1 q0",
                                                      "home/b/c=2 q1", "home=4 q1"}));
  client.disconnect(250ms);
  EXPECT_TRUE(broker.waitForLog("Client client-test disconnected.", 5s)) << broker.log();
}

TEST(ClientBroker, OrderAndAcknowledgementOverThousandsOfMessages) {
  Mosquitto broker;
  Recorder events;
  Client client(fast(broker.url(), events));
  connect(client);
  constexpr int kCount = 5000;
  std::vector<int> seen;
  seen.reserve(kCount);
  std::atomic<int> inHandler{0};
  bool overlapped = false;
  Recorder done;
  subscribe(client, "seq/+", [&](const Message& m) {
    if (inHandler.fetch_add(1) != 0) overlapped = true;
    seen.push_back(std::stoi(std::string(m.payload)));
    if (seen.size() == kCount) done.add("all");
    inHandler.fetch_sub(1);
  });
  Publisher pub(broker.port(), "pub");
  for (int i = 0; i < kCount; ++i)
    pub.publish(i % 2 ? "seq/odd" : "seq/even", std::to_string(i), 1);
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(done.waitCount(1, 30s));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
  // mosquitto keeps at most 20 unacknowledged QoS 1 messages in flight to a
  // client, so all of them arriving shows the acknowledgements flowing.
  client.disconnect(250ms);
}

TEST(ClientBroker, ReconnectsAfterTheBrokerRestarts) {
  Mosquitto broker;
  Recorder events, messages;
  auto o = fast(broker.url(), events);
  // Subscribe anew on every connection, as the service does.
  o.onConnect = [&](Client& c) {
    events.add("connected");
    c.subscribe("t", 1, [&](const Message& m) { messages.add(std::string(m.payload)); });
  };
  Client client(std::move(o));
  connect(client);
  ASSERT_TRUE(broker.waitForLog("client-test 1 t", 5s));
  broker.stop();
  ASSERT_TRUE(events.waitFor("lost: EOF", 5s));
  EXPECT_TRUE(client.isConnected());  // reconnecting still counts
  broker.start();
  ASSERT_TRUE(events.waitCount(3, 10s));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "lost: EOF", "connected"}));
  ASSERT_TRUE(broker.waitForLog("client-test 1 t", 2, 5s));  // subscribed again
  Publisher pub(broker.port(), "pub");
  pub.publish("t", "after", 1);
  ASSERT_TRUE(pub.flush());
  EXPECT_TRUE(messages.waitFor("after", 5s));
  client.disconnect(250ms);
}

// The keep-alive on the fake clock: a frozen broker leaves the PINGREQ
// unanswered and the ping timeout ends the connection; the client comes
// back once the broker does.
TEST(ClientBroker, FrozenBrokerTripsThePingTimeout) {
  Mosquitto broker;
  Recorder events;
  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  auto o = fast(broker.url(), events);
  o.time = &time;
  o.keepAlive = 60s;
  o.pingTimeout = 10s;
  o.keepAliveCheck = 5s;
  Client client(std::move(o));
  connect(client);
  broker.pause();
  ASSERT_TRUE(time.awaitSleeper(t0 + 60s));
  time.advance(60s);
  ASSERT_TRUE(time.awaitSleeper(t0 + 70s));
  time.advance(10s);
  EXPECT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 5s));
  broker.resume();
  EXPECT_TRUE(events.waitCount(3, 10s));  // and back
  client.disconnect(0ms);
}

// A PINGRESP brings the next deadline forward: the next PINGREQ comes a
// keep-alive after it, not a ping timeout after the first.
TEST(ClientBroker, AnsweredPingIsFollowedByTheNextAKeepAliveLater) {
  Mosquitto broker;
  Recorder events;
  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  auto o = fast(broker.url(), events);
  o.time = &time;
  o.keepAlive = 60s;
  o.pingTimeout = 100s;
  o.keepAliveCheck = 5s;
  Client client(std::move(o));
  connect(client);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(time.awaitSleeper(t0 + n * 60s)) << n;
    time.advance(60s);
    ASSERT_TRUE(broker.waitForLog("Sending PINGRESP to client-test", n, 5s)) << broker.log();
  }
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
  client.disconnect(0ms);
}

// Messages that no handler takes, here those of a subscription that an
// earlier session of the same client made, are acknowledged all the same:
// unacknowledged, they would fill mosquitto's window of 20 messages in
// flight, and the one behind them would never come.
TEST(ClientBroker, MessagesThatNoHandlerTakesAreAcknowledged) {
  Mosquitto broker;
  Recorder events, messages;
  auto kept = [&] {
    auto o = fast(broker.url(), events);
    o.clientID = "kept-session";
    o.cleanSession = false;
    return o;
  };
  {
    Client earlier(kept());
    connect(earlier);
    auto token = earlier.subscribe("old/#", 2, [](const Message&) {});
    ASSERT_TRUE(token->waitFor(5s));
    ASSERT_EQ(token->returnCode(), 2);
    earlier.disconnect(250ms);
  }
  Client client(kept());
  connect(client);
  subscribe(client, "new", [&](const Message& m) { messages.add(std::string(m.payload)); });
  Publisher pub(broker.port(), "pub");
  for (int i = 0; i < 15; ++i) pub.publish("old/1", "q1", 1);
  ASSERT_TRUE(pub.flush());
  auto q2 = testsupport::mosquittoPub(broker.port(), "old/2", "q2", 2, {"--repeat", "15"});
  ASSERT_EQ(q2.status, 0);
  pub.publish("new", "after", 1);
  ASSERT_TRUE(pub.flush());
  EXPECT_TRUE(messages.waitFor("after", 5s)) << broker.log();
  EXPECT_TRUE(broker.waitForLog("Received PUBACK from kept-session", 15, 5s));
  EXPECT_TRUE(broker.waitForLog("Received PUBCOMP from kept-session", 15, 5s));
  client.disconnect(250ms);
}

// Whatever a handler or a callback throws ends the connection, which is
// reported and made again; it never ends the process.
TEST(ClientBroker, ThrowingHandlerOrCallbackLosesTheConnectionNotTheProcess) {
  enum Where { kHandler, kOnConnect, kHandlerAndOnLost };
  struct Case {
    Where where;
    std::function<void()> raise;
    std::string lost;
  } cases[] = {
      {kHandler, [] { throw std::runtime_error("boom"); }, "lost: boom"},
      {kHandler, [] { throw 42; }, "lost: unknown exception"},
      {kOnConnect, [] { throw std::runtime_error("no subscription"); },
       "lost: onConnect: no subscription"},
      {kHandlerAndOnLost, [] { throw std::runtime_error("boom"); }, "lost: boom"},
  };
  Mosquitto broker;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Recorder events;
    std::atomic<int> connections{0};
    auto o = fast(broker.url(), events);
    o.clientID = "thrower-" + std::to_string(i);
    o.onConnect = [&](Client&) {
      events.add("connected");
      if (++connections == 1 && c.where == kOnConnect) c.raise();
    };
    o.onConnectionLost = [&](Client&, const std::string& error) {
      events.add("lost: " + error);
      if (c.where == kHandlerAndOnLost) throw 42;
    };
    Client client(std::move(o));
    connect(client);
    if (c.where != kOnConnect) {
      subscribe(client, "throw/" + std::to_string(i), [&](const Message&) { c.raise(); });
      Publisher pub(broker.port(), "pub");
      pub.publish("throw/" + std::to_string(i), "x", 0);
    }
    ASSERT_TRUE(events.waitCount(3, 5s)) << i;
    // The callbacks of the loss and of the new connection run on threads of
    // their own, in either order.
    auto all = events.all();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"connected", "connected", c.lost})) << i;
    EXPECT_TRUE(client.isConnected()) << i;
    client.disconnect(250ms);
  }
}

// Context switches so far of the client's connection threads ("mqtt-...").
long clientContextSwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("mqtt-", 0) != 0) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

TEST(ClientBroker, IdleConnectionSleepsBetweenKeepAliveChecks) {
  Mosquitto broker;
  Recorder events;
  auto o = fast(broker.url(), events);
  o.keepAliveCheck = 100ms;
  Client client(std::move(o));
  connect(client);
  subscribe(client, "idle", [](const Message&) {});
  long before = clientContextSwitches();
  std::this_thread::sleep_for(1s);
  long woke = clientContextSwitches() - before;
  EXPECT_GT(before, 0);  // the threads were found
  EXPECT_LE(woke, 1);    // the loop sleeps until the keep-alive is due, whatever the check interval
  client.disconnect(250ms);
}

TEST(ClientBroker, Credentials) {
  Mosquitto broker(Mosquitto::Options{{{"alice", "right"}}, 0, std::nullopt});
  {
    Recorder events;
    auto o = fast(broker.url(), events);
    std::string password = "right";
    o.broker->username = "alice", o.broker->password = sys::Secret(password);
    Client client(std::move(o));
    connect(client);
    client.disconnect(250ms);
  }
  Recorder events;
  auto o = fast(broker.url(), events);
  o.clientID = "wrong-password";
  std::string password = "wrong";
  o.broker->username = "alice", o.broker->password = sys::Secret(password);
  Client client(std::move(o));
  auto token = client.connect();
  // Refused as 3.1.1 and as 3.1, again and again, silently.
  EXPECT_FALSE(token->waitFor(300ms));
  EXPECT_GE(broker.countInLog("Sending CONNACK to 127.0.0.1 (0, 5)"), 4u) << broker.log();
  EXPECT_EQ(broker.countInLog("New client connected"), 1u);  // the right password only
  EXPECT_EQ(events.size(), 0u);
  client.disconnect(250ms);
}

}  // namespace
}  // namespace mqtt
