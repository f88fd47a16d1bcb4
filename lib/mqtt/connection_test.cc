// One reader per connection: while a handler runs nobody reads, each
// acknowledgement goes out as soon as its handlers have returned, and the
// timer alone keeps the keep-alive and the quiesce. Against a scripted broker.
#include "lib/mqtt/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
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

// The timer keeps the keep-alive while a handler hangs: PINGREQ goes out, the
// PINGRESP is not read, and the connection is declared lost. The loss is
// reported once the handler has returned.
TEST(ClientConnection, HandlerStuckPastThePingTimeoutLosesTheConnection) {
  FakeBroker broker;
  Recorder events;
  auto o = fastOptions(broker, events);
  o.keepAlive = 200ms;
  o.pingTimeout = 100ms;
  o.autoReconnect = false;
  Client client(o);
  auto peer = connectThrough(broker, client);
  Gate gate;
  OpenAtExit opener{gate};
  subscribeT(client, *peer, [&](const Message&) { gate.wait(); });
  ASSERT_TRUE(peer->send(testsupport::publish("t", "1", 1, 1)));
  ASSERT_TRUE(peer->expect<Pingreq>(2s));
  ASSERT_TRUE(peer->send(std::string("\xd0\x00", 2)));  // PINGRESP, never read
  EXPECT_TRUE(peer->waitClosed(2s)) << "the connection outlived its ping timeout";
  gate.open();
  EXPECT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 2s));
  client.disconnect(100ms);
}

// An acknowledgement that became ready goes out before DISCONNECT or never:
// the reader writes it before its message counts as done, close() writes
// DISCONNECT after that (or after its deadline), and both write under one
// lock that remembers DISCONNECT. Handlers finish right as the close comes,
// again and again.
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
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Router router;
  Connection c(fds[0], Session(SessionConfig{}, Clock::now() + 1h), router, 1024,
               [](Connection*, const std::string&) {});
  std::thread failer([&] {
    for (int i = 0; i < 200; ++i) c.failPending(i % 2 ? "gone" : "lost before it came");
  });
  for (int i = 0; i < 200; ++i) {
    auto token = std::make_shared<Token>();
    c.subscribe("t", 1, token, 10ms);
    if (token->done()) {
      EXPECT_TRUE(token->error() == "gone" || token->error() == "lost before it came" ||
                  token->error() == "subscribe was broken by timeout")
          << token->error();
    }
  }
  failer.join();
  ::close(fds[1]);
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
