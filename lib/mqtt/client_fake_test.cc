// The client against a scripted broker: the exact bytes, timings and faults
// that a real broker cannot be made to show. Every timing is milliseconds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <variant>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/memory_stream.h"
#include "tests/support/recorder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::bytes;
using testsupport::connectThrough;
using testsupport::FakeBroker;
using testsupport::fastOptions;
using testsupport::Gate;
using testsupport::Peer;
using testsupport::Recorder;
using Clock = std::chrono::steady_clock;

using testsupport::OpenAtExit;

long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// Each test plays a scripted broker; the client's callbacks record into
// `events`.
class ClientFake : public ::testing::Test {
 protected:
  ClientOptions fast() { return fastOptions(broker, events); }

  // A handler that records "handler <payload>" and then waits for `gate`.
  MessageHandler heldAt(Gate& gate) {
    return [this, &gate](const Message& m) {
      events.add("handler " + std::string(m.payload));
      gate.wait();
    };
  }

  FakeBroker broker;
  Recorder events;
};

TEST_F(ClientFake, ExactConnectBytesAndCredentials) {
  struct Case {
    std::string userinfo, user, password;
    std::string credentials;  // the CONNECT's flags byte, keep-alive and payload after the id
    int remaining;
  } cases[] = {
      {"", "", "", bytes({0x02, 0x00, 0x3c}), 27},
      {"", "", "secret", bytes({0x02, 0x00, 0x3c}), 27},  // password alone: neither sent
      {"", "bob", "", bytes({0x82, 0x00, 0x3c}), 32},
      {"", "bob", "pw", bytes({0xc2, 0x00, 0x3c}), 36},
      {"alice:s3@", "bob", "pw", bytes({0xc2, 0x00, 0x3c}), 38},  // the URL's wins
  };
  const std::string tails[] = {"", "", bytes({0, 3, 'b', 'o', 'b'}),
                               bytes({0, 3, 'b', 'o', 'b', 0, 2, 'p', 'w'}),
                               bytes({0, 5, 'a', 'l', 'i', 'c', 'e', 0, 2, 's', '3'})};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto o = fast();
    std::string password = c.password;
    o.broker = brokerAt(c.userinfo + "127.0.0.1", broker.port(), c.user, sys::Secret(password));
    Client client(std::move(o));
    client.connect();
    auto peer = broker.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next());
    peer->send(testsupport::connack(0));
    std::string expected = bytes({0x10, c.remaining,               // CONNECT, remaining length
                                  0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
                                  0x04}) +                         // level 4
                           c.credentials +                         // flags, keep-alive 60
                           bytes({0x00, 0x0f}) +
                           "heatloom-0aff31" + tails[i];
    EXPECT_EQ(peer->raw(), expected) << i;
    client.disconnect(100ms);
  }
}

TEST_F(ClientFake, FallsBackToMqtt31AndKeepsItOnReconnection) {
  Client client(fast());
  auto token = client.connect();
  auto first = broker.accept();
  auto c311 = first->expect<Connect>();
  ASSERT_TRUE(c311);
  EXPECT_EQ(c311->protocolName, "MQTT");
  first->send(testsupport::connack(1));  // unacceptable protocol version
  auto second = broker.accept();         // a fresh TCP connection
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->waitClosed());
  auto c31 = second->handshake(0);
  ASSERT_TRUE(c31);
  EXPECT_EQ(c31->protocolName, "MQIsdp");
  EXPECT_EQ(c31->protocolLevel, 3);
  ASSERT_TRUE(token->waitFor(2s));
  EXPECT_EQ(token->error(), "");
  ASSERT_TRUE(events.waitFor("connected", 2s));

  second->close();
  ASSERT_TRUE(events.waitFor("lost: EOF", 2s));
  auto third = broker.accept();
  ASSERT_TRUE(third);
  auto again = third->handshake(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->protocolName, "MQIsdp");  // straight away, no 3.1.1 first
  ASSERT_TRUE(events.waitCount(3, 2s));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "lost: EOF", "connected"}));
  client.disconnect(100ms);
}

TEST_F(ClientFake, RefusedAttemptsRepeatAsPairsSilently) {
  Client client(fast());
  auto token = client.connect();
  for (int round = 0; round < 2; ++round) {
    for (auto name : {"MQTT", "MQIsdp"}) {
      auto peer = broker.accept();
      ASSERT_TRUE(peer);
      auto c = peer->handshake(5);  // not authorized
      ASSERT_TRUE(c);
      EXPECT_EQ(c->protocolName, name) << round;
    }
  }
  EXPECT_FALSE(token->done());
  EXPECT_TRUE(client.isConnected());  // first connection with retries on
  EXPECT_EQ(events.size(), 0u);
  client.disconnect(100ms);
  EXPECT_TRUE(token->done());
  EXPECT_FALSE(client.isConnected());
}

// Each handshake ends at the connect timeout (on the fake clock): the 3.1
// repetition follows at once, the retry after its interval.
TEST_F(ClientFake, BrokerThatNeverAnswersConnect) {
  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  auto o = fast();
  o.time = &time;
  o.connectTimeout = 30s;
  o.connectRetryInterval = 10s;
  Client client(std::move(o));
  client.connect();
  auto first = broker.accept();
  ASSERT_TRUE(first && first->expect<Connect>());
  ASSERT_TRUE(time.awaitSleeper(t0 + 30s));
  time.advance(30s);
  ASSERT_TRUE(first->waitClosed(2s));
  auto second = broker.accept();  // the 3.1 repetition
  ASSERT_TRUE(second);
  EXPECT_EQ(second->expect<Connect>()->protocolName, "MQIsdp");
  ASSERT_TRUE(time.awaitSleeper(t0 + 60s));
  time.advance(30s);
  ASSERT_TRUE(second->waitClosed(2s));
  ASSERT_TRUE(time.awaitSleeper(t0 + 70s));  // the retry
  time.advance(10s);
  auto third = broker.accept();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->expect<Connect>()->protocolName, "MQTT");
  EXPECT_EQ(events.size(), 0u);
  client.disconnect(0ms);
}

// Answered pings keep the connection, the next a keep-alive after the
// last; an unanswered one loses it at the ping timeout (on the fake clock).
TEST_F(ClientFake, PingTimeout) {
  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  auto o = fast();
  o.time = &time;
  o.keepAlive = 60s;
  o.pingTimeout = 10s;
  o.keepAliveCheck = 5s;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  ASSERT_TRUE(time.awaitSleeper(t0 + 60s));
  time.advance(60s);
  ASSERT_TRUE(peer->expect<Pingreq>(1s));
  peer->send(testsupport::pingresp());
  ASSERT_TRUE(time.awaitSleeper(t0 + 120s));
  time.advance(60s);
  ASSERT_TRUE(peer->expect<Pingreq>(1s));
  ASSERT_TRUE(time.awaitSleeper(t0 + 130s));
  time.advance(10s);
  ASSERT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 2s));
  EXPECT_TRUE(peer->waitClosed());
  EXPECT_TRUE(client.isConnected());  // reconnecting
  client.disconnect(0ms);
}

TEST_F(ClientFake, SubscribeBytesAndRefusalIsAnError) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  auto token = client.subscribe("homeassistant/sensor/cardvane/0_temperature/state", 1,
                                [](const Message&) {});
  ASSERT_TRUE(peer->next());
  std::string filter = "homeassistant/sensor/cardvane/0_temperature/state";
  EXPECT_EQ(peer->raw(), bytes({0x82, 0x36,     // SUBSCRIBE, remaining length 54
                                0x00, 0x01,     // packet identifier 1
                                0x00, 0x31}) +  // filter length 49
                             filter +
                             bytes({0x01}));  // QoS 1
  EXPECT_FALSE(token->waitFor(50ms));
  peer->send(testsupport::suback(1, 0x80));
  ASSERT_TRUE(token->waitFor(2s));
  EXPECT_EQ(token->error(), "subscription refused by the broker (return code 0x80)");
  EXPECT_EQ(token->returnCode(), 0x80);
  // A code that the standard does not know grants nothing either.
  auto odd = client.subscribe("a", 1, [](const Message&) {});
  ASSERT_TRUE(peer->next());
  peer->send(testsupport::suback(2, 0x03));
  ASSERT_TRUE(odd->waitFor(2s));
  EXPECT_EQ(odd->error(), "subscription refused by the broker (return code 0x03)");
  EXPECT_EQ(odd->returnCode(), 0x03);
  client.disconnect(100ms);
}

TEST_F(ClientFake, SubscribeRefusals) {
  auto o = fast();
  Client client(std::move(o));
  auto noop = [](const Message&) {};
  EXPECT_EQ(client.subscribe("a", 1, noop)->error(), "not Connected");  // before connect
  auto peer = connectThrough(broker, client);
  for (auto bad : {"#/x", "a/#/b", "#/"}) {
    auto t = client.subscribe(bad, 1, noop);
    ASSERT_TRUE(t->done());
    EXPECT_EQ(t->error(), "invalid Topic; multi-level wildcard must be last level");
  }
  EXPECT_FALSE(peer->next(100ms));  // nothing was sent
  broker.closeListener();
  peer->close();
  ASSERT_TRUE(events.waitFor("lost: EOF", 2s));
  auto t = client.subscribe("a", 1, noop);
  EXPECT_EQ(t->error(), "not currently connected and subscriptions are not resumed");
  client.disconnect(100ms);
  EXPECT_EQ(client.subscribe("a", 1, noop)->error(), "not Connected");
}

TEST_F(ClientFake, SubscribeHandOverTimesOutWhenTheBrokerStopsReading) {
  auto o = fast();
  o.subscribeHandOver = 50ms;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  int small = 4096;
  setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The broker reads nothing: big SUBSCRIBEs fill the socket, then the
  // client's own output, until a request is no longer taken in time.
  std::string filter(60'000, 'f');
  std::string error;
  for (int i = 0; i < 500 && error.empty(); ++i) {
    auto token = client.subscribe(filter, 1, [](const Message&) {});
    if (token->done()) error = token->error();
  }
  EXPECT_EQ(error, "subscribe was broken by timeout");
  client.disconnect(100ms);
}

TEST_F(ClientFake, LossBeforeSubackCompletesTheRequestBeforeReconnecting) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  auto token = client.subscribe("a/#", 1, [](const Message&) {});
  ASSERT_TRUE(peer->expect<Subscribe>());
  peer->close();
  auto next = broker.accept();
  ASSERT_TRUE(next && next->expect<Connect>());
  ASSERT_TRUE(token->done());  // already before the reconnection began
  EXPECT_EQ(token->error(), "connection lost before Subscribe completed");
  client.disconnect(100ms);
}

TEST_F(ClientFake, PubackOnlyAfterTheHandlerAndExactlyOnce) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  Gate gate;
  OpenAtExit opener{gate};
  std::atomic<bool> handled{false};
  client.subscribe("t/+", 1, [&](const Message& m) {
    events.add("handler " + std::string(m.payload));
    gate.wait();
    handled = true;
  });
  ASSERT_TRUE(peer->expect<Subscribe>());
  peer->send(testsupport::suback(1, 1));
  peer->send(testsupport::publish("other", "x", 1, 6));  // matches nothing: acknowledged at once
  peer->send(testsupport::publish("t/a", "v1", 1, 7));
  auto unmatched = peer->expect<Puback>(2s);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->packetId, 6);
  ASSERT_TRUE(events.waitFor("handler v1", 2s));
  EXPECT_FALSE(peer->next(100ms));  // handler still running: no PUBACK yet
  gate.open();
  auto ack = peer->expect<Puback>(2s);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(handled);
  EXPECT_EQ(ack->packetId, 7);
  EXPECT_FALSE(peer->next(100ms));  // once only
  client.disconnect(100ms);
}

TEST_F(ClientFake, ReconnectionWaitsForTheHandlerInProgress) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  Gate gate;
  OpenAtExit opener{gate};
  client.subscribe("t", 1, heldAt(gate));
  ASSERT_TRUE(peer->expect<Subscribe>());
  peer->send(testsupport::suback(1, 1) + testsupport::publish("t", "1", 1, 1) +
             testsupport::publish("t", "2", 0));
  ASSERT_TRUE(events.waitFor("handler 1", 2s));
  peer->close();
  EXPECT_FALSE(broker.accept(200ms));  // no reconnection while a handler runs
  gate.open();
  auto next = broker.accept();
  ASSERT_TRUE(next && next->handshake(0));
  // The message already read ran before the reconnection.
  ASSERT_TRUE(events.waitFor("connected", 2s));
  auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "handler 2"), 1);
  client.disconnect(100ms);
}

TEST_F(ClientFake, WritingToAClosedConnectionIsALossNotASignal) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  // A blocked handler: the client reads nothing meanwhile and does not see
  // the broker close. The acknowledgements written once the handler
  // returns draw a reset, and the next meet EPIPE.
  Gate gate;
  OpenAtExit opener{gate};
  client.subscribe("t", 1, [&](const Message&) { gate.wait(); });
  ASSERT_TRUE(peer->expect<Subscribe>());
  std::string flood = testsupport::suback(1, 1);
  for (int i = 1; i <= 100; ++i)
    flood += testsupport::publish("t", "x", 1, static_cast<uint16_t>(i));
  peer->send(flood);
  std::this_thread::sleep_for(50ms);  // let the flood reach the client's socket first
  peer->close();
  gate.open();
  // Without MSG_NOSIGNAL SIGPIPE would have ended this binary by now.
  ASSERT_TRUE(events.waitCount(2, 2s));
  EXPECT_EQ(events.all()[1].rfind("lost: ", 0), 0u);
  client.disconnect(100ms);
}

TEST_F(ClientFake, DisconnectWhileConnectedSendsDisconnect) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  ASSERT_TRUE(events.waitFor("connected", 2s));
  auto pending = client.subscribe("a", 1, [](const Message&) {});
  ASSERT_TRUE(peer->expect<Subscribe>());  // and no SUBACK
  auto start = Clock::now();
  client.disconnect(250ms);
  EXPECT_LT(msSince(start), 250);
  EXPECT_FALSE(client.isConnected());
  ASSERT_TRUE(pending->done());
  EXPECT_EQ(pending->error(), "connection lost before Subscribe completed");
  EXPECT_TRUE(peer->expect<Disconnect>());
  EXPECT_TRUE(peer->waitClosed());
  EXPECT_FALSE(broker.accept(100ms));
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});  // no loss reported
}

TEST_F(ClientFake, DisconnectLetsTheHandlerInProgressFinish) {
  Client client(fast());
  auto peer = connectThrough(broker, client);
  Gate gate;
  OpenAtExit opener{gate};
  client.subscribe("t", 1, heldAt(gate));
  ASSERT_TRUE(peer->expect<Subscribe>());
  peer->send(testsupport::suback(1, 1) + testsupport::publish("t", "1", 1, 1) +
             testsupport::publish("t", "2", 1, 2));
  ASSERT_TRUE(events.waitFor("handler 1", 2s));
  auto start = Clock::now();
  std::thread stopper([&] { client.disconnect(1s); });
  std::this_thread::sleep_for(50ms);
  gate.open();
  stopper.join();
  EXPECT_LT(msSince(start), 500);
  auto ack = peer->expect<Puback>();  // the finished handler's, then DISCONNECT
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 1);
  EXPECT_TRUE(peer->expect<Disconnect>());
  EXPECT_TRUE(peer->waitClosed());
  auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "handler 2"), 0);  // taken no more
}

TEST_F(ClientFake, DisconnectIsBoundedWhenTheBrokerIsUnreachable) {
  auto o = fast();
  o.reconnectBase = 10ms;
  o.connectTimeout = 5s;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  // The reconnection's attempt hangs in a handshake that never completes.
  peer->close();
  auto stuck = broker.accept();
  ASSERT_TRUE(stuck && stuck->expect<Connect>());
  auto start = Clock::now();
  client.disconnect(250ms);
  auto took = msSince(start);
  EXPECT_GE(took, 240);  // the attempt under way was given the quiesce time
  EXPECT_LT(took, 350);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(stuck->waitClosed());
}

TEST_F(ClientFake, AttemptUnderWayFinishesWithDisconnect) {
  Client client(fast());
  client.connect();
  auto peer = broker.accept();
  ASSERT_TRUE(peer && peer->expect<Connect>());
  std::thread stopper([&] { client.disconnect(2s); });
  std::this_thread::sleep_for(50ms);  // let the disconnect begin first
  peer->send(testsupport::connack(0));
  stopper.join();
  // DISCONNECT went out before disconnect() returned: a process may end then.
  EXPECT_TRUE(peer->expect<Disconnect>(0ms));
  EXPECT_TRUE(peer->waitClosed());
  EXPECT_EQ(events.size(), 0u);  // neither callback
}

// A host and port that make no URL give no broker; without one, connect
// completes at once.
TEST_F(ClientFake, NoServersDefined) {
  for (auto [host, port] : {std::pair{"localhost", -1}, {"bad host", 1883}, {"h%zz", 1883}})
    EXPECT_FALSE(brokerAt(host, port, "", {})) << host;
  ClientOptions o;
  o.broker = brokerAt("localhost", -1, "", {});
  Client client(std::move(o));
  auto token = client.connect();
  ASSERT_TRUE(token->done());
  EXPECT_EQ(token->error(), "no servers defined to connect to");
}

// Subscribes "t" at QoS 1 with `handler` and answers the SUBACK.
void subscribeT(Client& client, Peer& peer, MessageHandler handler) {
  auto sub = client.subscribe("t", 1, std::move(handler));
  auto request = peer.expect<Subscribe>();
  ASSERT_TRUE(request);
  ASSERT_TRUE(peer.send(testsupport::suback(request->packetId, 1)));
  ASSERT_TRUE(sub->waitFor(2s) && sub->error().empty());
}

void expectAck(Peer& peer, uint16_t id) {
  auto ack = peer.expect<Puback>(2s);
  ASSERT_TRUE(ack) << "no PUBACK " << id;
  EXPECT_EQ(ack->packetId, id);
}

// While "1" is in its handler nothing is read: the PUBCOMP that a PUBREL
// behind it asks for comes only after "1" and "2" are acknowledged.
TEST(ClientDelivery, HandlerInProgressHoldsBackReading) {
  FakeBroker broker;
  Recorder events;
  Client client(fastOptions(broker, events));
  auto peer = connectThrough(broker, client);
  Gate gate;
  OpenAtExit opener{gate};
  subscribeT(client, *peer, [&](const Message& m) {
    if (m.payload == "1") gate.wait();
    events.add(std::string(m.payload));
  });
  ASSERT_TRUE(peer->send(testsupport::publish("t", "1", 1, 1) +
                         testsupport::publish("t", "2", 1, 2) +
                         std::string("\x62\x02\x00\x07", 4)));  // PUBREL 7
  EXPECT_FALSE(peer->next(150ms)) << "the client answered while a handler held it";
  gate.open();
  expectAck(*peer, 1);
  expectAck(*peer, 2);
  auto pubcomp = peer->expect<Pubcomp>(2s);
  ASSERT_TRUE(pubcomp);
  EXPECT_EQ(pubcomp->packetId, 7);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "1", "2"}));
  client.disconnect(250ms);
}

// Each message is acknowledged once its handlers return, so a held-up handler
// delays no acknowledgement of the messages before it.
TEST(ClientDelivery, HeldUpHandlerHoldsBackNoEarlierAcknowledgement) {
  FakeBroker broker;
  Recorder events;
  Client client(fastOptions(broker, events));
  auto peer = connectThrough(broker, client);
  Gate second;
  OpenAtExit opener{second};
  subscribeT(client, *peer, [&](const Message& m) {
    if (m.payload == "2") second.wait();
  });
  ASSERT_TRUE(
      peer->send(testsupport::publish("t", "1", 1, 1) + testsupport::publish("t", "2", 1, 2)));
  expectAck(*peer, 1);
  second.open();
  expectAck(*peer, 2);
  client.disconnect(250ms);
}

// An acknowledgement that became ready goes out before DISCONNECT or never:
// the loop writes it before it turns to the close, which writes DISCONNECT
// after it (or, past the quiesce, nothing more). Handlers finish right as
// the close comes, again and again.
TEST(ClientDelivery, NoAcknowledgementFollowsDisconnect) {
  for (int round = 0; round < 30; ++round) {
    FakeBroker broker;
    Recorder events;
    Client client(fastOptions(broker, events));
    auto peer = connectThrough(broker, client);
    std::atomic<int> handled{0};
    subscribeT(client, *peer, [&](const Message&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
      ++handled;
    });
    std::string burst;
    for (uint16_t id = 1; id <= 40; ++id) burst += testsupport::publish("t", "1", 1, id);
    ASSERT_TRUE(peer->send(burst));
    while (handled < 1 + round % 10) std::this_thread::yield();
    client.disconnect(50ms);
    bool disconnected = false;
    while (auto packet = peer->next(500ms)) {
      if (std::holds_alternative<Disconnect>(*packet)) {
        disconnected = true;
      } else {
        ASSERT_FALSE(disconnected) << "a packet followed DISCONNECT in round " << round;
        ASSERT_TRUE(std::holds_alternative<Puback>(*packet));
      }
    }
    EXPECT_TRUE(disconnected) << "round " << round;
  }
}

// Exceptions never leave the loop: a handler that runs out of memory loses
// the connection, and the client reconnects.
TEST(ClientDelivery, OutOfMemoryInAHandlerLosesTheConnectionNotTheProcess) {
  FakeBroker broker;
  Recorder events;
  Client client(fastOptions(broker, events));
  auto peer = connectThrough(broker, client);
  subscribeT(client, *peer, [&](const Message& m) {
    if (m.payload == "boom") throw std::bad_alloc();
  });
  ASSERT_TRUE(peer->send(testsupport::publish("t", "boom", 1, 1)));
  EXPECT_TRUE(peer->waitClosed(2s));
  EXPECT_TRUE(events.waitFor("lost: out of memory", 2s));
  auto again = broker.accept();
  ASSERT_TRUE(again && again->handshake(0));
  client.disconnect(100ms);
}

}  // namespace
}  // namespace mqtt
