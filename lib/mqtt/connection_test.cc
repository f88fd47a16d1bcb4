// One loop per connection: while a handler runs nobody reads, each
// acknowledgement goes out as soon as its handlers have returned, and the
// loop keeps the keep-alive and the quiesce. The timing rules run on a
// stream in memory and a fake clock; the rest against a scripted broker.
#include "lib/mqtt/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/memory_stream.h"
#include "tests/support/recorder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::connectThrough;
using testsupport::FakeBroker;
using testsupport::fastOptions;
using testsupport::Gate;
using testsupport::Peer;
using testsupport::Recorder;

using testsupport::OpenAtExit;

const std::string kPingreq("\xc0\x00", 2);
const std::string kDisconnect("\xe0\x00", 2);

// A connection over a MemoryLink on a FakeTime, keep-alive 60 s checked
// every 5 s, ping timeout 10 s, handshake limit 30 s from its start. Losses
// go to `lost`.
class ConnectionTiming : public ::testing::Test {
 protected:
  void start(milliseconds keepAlive = 60s, milliseconds pingTimeout = 10s) {
    SessionConfig config;
    config.clientID = "heatloom-0aff31";
    config.keepAlive = keepAlive;
    config.pingTimeout = pingTimeout;
    config.checkInterval = keepAliveCheckInterval(keepAlive, 5s);
    c = std::make_unique<Connection>(std::make_unique<testsupport::MemoryStream>(link),
                                     Session(std::move(config), time.now() + 30s), router, 1024,
                                     time,
                                     [this](Connection*, const std::string& e) { lost.add(e); });
    c->start();
  }
  // Takes the CONNECT and answers CONNACK 0.
  void accept() {
    ASSERT_EQ(link->awaitPacket().substr(0, 1), "\x10");
    link->send(testsupport::connack(0));
    ASSERT_EQ(c->awaitHandshake(), "");
  }
  // Starts a connection whose handler holds the QoS 1 message "1" on "t"
  // until `gate` opens.
  void holdAMessage(Gate& gate) {
    const size_t before = held.size();
    router.add("t", [this, &gate](const Message&) {
      held.add("in");
      gate.wait();
    });
    start();
    accept();
    link->send(testsupport::publish("t", "1", 1, 1));
    ASSERT_TRUE(held.waitCount(before + 1, 5s));
  }

  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  std::shared_ptr<testsupport::MemoryLink> link = std::make_shared<testsupport::MemoryLink>();
  Router router;
  Recorder lost;
  Recorder held;  // the handler of holdAMessage() was called
  std::unique_ptr<Connection> c;
};

// An idle connection's timer sleeps until the keep-alive is due, sends
// PINGREQ, sleeps until the ping timeout and then ends the connection.
TEST_F(ConnectionTiming, KeepAlivePingThenPingTimeout) {
  start();
  accept();
  ASSERT_TRUE(time.awaitSleeper(t0 + 60s));
  time.advance(60s);
  EXPECT_EQ(link->awaitPacket(), kPingreq);
  ASSERT_TRUE(time.awaitSleeper(t0 + 70s));
  EXPECT_EQ(link->written(), "");
  time.advance(10s);
  EXPECT_TRUE(lost.waitFor("pingresp not received, disconnecting", 5s));
  EXPECT_TRUE(link->awaitShutdown());
  EXPECT_EQ(lost.all().size(), 1u);
}

// A PINGRESP wakes the timer when it brings the next check before the ping
// timeout (keep-alive 10 s, ping timeout 30 s): the next PINGREQ goes out
// 10 s after the last one, not after 30 s of sleep.
TEST_F(ConnectionTiming, PingrespBringsTheNextPingForward) {
  start(10s, 30s);
  accept();
  ASSERT_TRUE(time.awaitSleeper(t0 + 10s));
  time.advance(10s);
  EXPECT_EQ(link->awaitPacket(), kPingreq);
  ASSERT_TRUE(time.awaitSleeper(t0 + 40s));  // the ping timeout
  time.advance(1s);
  link->send(testsupport::pingresp());
  ASSERT_TRUE(time.awaitSleeper(t0 + 20s));
  time.advance(9s);
  EXPECT_EQ(link->awaitPacket(), kPingreq);
  EXPECT_EQ(lost.size(), 0u);
}

// One loop does everything: while a handler holds it nothing is read or
// written, not even a PINGREQ that falls due; the acknowledgement goes out
// once the handler returns, and the connection goes on.
TEST_F(ConnectionTiming, AHandlerHoldsTheLoop) {
  Gate gate;
  OpenAtExit opener{gate};
  holdAMessage(gate);
  time.advance(60s);
  EXPECT_EQ(link->awaitPacket(100ms), "");
  gate.open();
  EXPECT_EQ(link->awaitPacket(), std::string("\x40\x02\x00\x01", 4));
  EXPECT_EQ(lost.size(), 0u);
}

// The handshake ends at its deadline, whether the CONNECT went out and no
// CONNACK came or the stream never took the CONNECT.
TEST_F(ConnectionTiming, HandshakeDeadline) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "no CONNACK" : "CONNECT not taken");
    link = std::make_shared<testsupport::MemoryLink>();
    if (!taken) link->setRoom(0);
    const TimePoint begin = time.now();
    start();
    if (taken) {
      ASSERT_EQ(link->awaitPacket().substr(0, 1), "\x10");
    }
    ASSERT_TRUE(time.awaitSleeper(begin + 30s));
    time.advance(30s);
    EXPECT_EQ(c->awaitHandshake(), "handshake: timed out");
    EXPECT_TRUE(link->awaitShutdown());
    EXPECT_EQ(link->written(), "");
    c.reset();
    EXPECT_EQ(lost.size(), 0u);  // a failed handshake is no loss
  }
}

// A SUBSCRIBE goes to the stream only when nothing waits there: one that
// the loop could not begin to send by the end of its hand-over fails, one
// begun counts as taken, and its rest goes out ahead of the next packet.
TEST_F(ConnectionTiming, SubscribeHandOver) {
  start();
  accept();
  link->setRoom(3);
  auto begun = std::make_shared<Token>();
  c->subscribe("a", 1, begun, 100ms);  // taken, though only 3 bytes fit
  EXPECT_FALSE(begun->done());         // it waits for its SUBACK
  auto refused = std::make_shared<Token>();
  std::thread writer([&] { c->subscribe("b", 1, refused, 100ms); });
  EXPECT_TRUE(time.awaitSleeper(t0 + 100ms));
  time.advance(100ms);
  writer.join();
  EXPECT_EQ(refused->error(), "subscribe was broken by timeout");
  link->setRoom(SIZE_MAX);
  auto next = std::make_shared<Token>();
  c->subscribe("c", 1, next, 100ms);
  EXPECT_EQ(link->awaitPacket(), std::string("\x82\x06\x00\x01\x00\x01"
                                             "a\x01",
                                             8));
  EXPECT_EQ(link->awaitPacket(), std::string("\x82\x06\x00\x03\x00\x01"
                                             "c\x01",
                                             8));  // identifier 2 was freed; ids move on
  EXPECT_FALSE(next->done());
}

// close() lets the message in progress finish within the quiesce: its
// PUBACK goes out, then DISCONNECT. A handler stuck past the quiesce gets
// DISCONNECT written ahead of it, and its PUBACK never follows.
TEST_F(ConnectionTiming, QuiesceLetsTheMessageInProgressFinish) {
  struct Case {
    const char* name;
    bool handlerReturnsInTime;
    std::string written;
  } cases[] = {
      {"in time", true, std::string("\x40\x02\x00\x01", 4) + kDisconnect},
      {"stuck", false, kDisconnect},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    link = std::make_shared<testsupport::MemoryLink>();
    Gate gate;
    OpenAtExit opener{gate};
    holdAMessage(gate);
    const TimePoint deadline = time.now() + 250ms;
    std::thread closer([&] { c->close(deadline); });
    ASSERT_TRUE(time.awaitSleeper(deadline));
    if (k.handlerReturnsInTime) {
      gate.open();
      closer.join();
    } else {
      time.advance(250ms);
      closer.join();  // DISCONNECT is out
      gate.open();
    }
    c->join();
    std::string all;
    for (std::string p; !(p = link->awaitPacket(0ms)).empty();) all += p;
    EXPECT_EQ(all, k.written);
    EXPECT_EQ(lost.size(), 0u);  // a close is no loss
    c.reset();
  }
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
TEST(ClientConnection, HandlerInProgressHoldsBackReading) {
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
TEST(ClientConnection, HeldUpHandlerHoldsBackNoEarlierAcknowledgement) {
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
// after it (or, past the quiesce, ahead of a handler that still runs).
// Handlers finish right as the close comes, again and again.
TEST(ClientConnection, NoAcknowledgementFollowsDisconnect) {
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

// A subscription made while the pending requests are being failed reads the
// failure's text under the lock that guards it (ThreadSanitizer checks).
TEST(ClientConnection, SubscribeRacingFailPendingGetsItsText) {
  auto link = std::make_shared<testsupport::MemoryLink>();
  Router router;
  Connection c(std::make_unique<testsupport::MemoryStream>(link),
               Session(SessionConfig{}, steadyTime().now() + 1h), router, 1024, steadyTime(),
               [](Connection*, const std::string&) {});
  std::thread failer([&] {
    for (int i = 0; i < 200; ++i) c.failPending(i % 2 ? "gone" : "lost before it came");
  });
  for (int i = 0; i < 200; ++i) {
    auto token = std::make_shared<Token>();
    c.subscribe("t", 1, token, 1ms);
    if (token->done()) {
      EXPECT_TRUE(token->error() == "gone" || token->error() == "lost before it came" ||
                  token->error() == "subscribe was broken by timeout")
          << token->error();
    }
  }
  failer.join();
}

// Exceptions never leave a connection thread: a handler that runs out of
// memory loses the connection, and the client reconnects.
TEST(ClientConnection, OutOfMemoryInAHandlerLosesTheConnectionNotTheProcess) {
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
