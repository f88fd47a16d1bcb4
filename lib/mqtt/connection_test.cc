// Who reads the socket: the delivery thread while its handlers keep up, the
// network thread behind a handler that holds it up, and the delivery thread
// again once the queue is worked off. Against a scripted broker.
#include "lib/mqtt/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/mqtt/client.h"
#include "tests/support/fake_broker.h"
#include "tests/support/recorder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::Gate;
using testsupport::Recorder;

TEST(ClientConnection, HeldUpHandlerHandsReadingOverAndBack) {
  FakeBroker broker;
  Recorder events;
  ClientOptions o;
  o.broker = broker.url();
  o.clientID = "heatloom-0aff31";
  o.keepAlive = 60s;
  o.onConnect = [&events](Client&) { events.add("connected"); };
  Client client(o);
  auto token = client.connect();
  auto peer = broker.accept();
  ASSERT_TRUE(peer && peer->handshake(0));
  ASSERT_TRUE(token->waitFor(2s) && token->error().empty());

  Gate gate;
  auto sub = client.subscribe("t", 1, [&](Client&, const Message& m) {
    if (m.payload == "1") gate.wait();
    events.add(std::string(m.payload));
  });
  auto request = peer->expect<Subscribe>();
  ASSERT_TRUE(request);
  ASSERT_TRUE(peer->send(testsupport::suback(request->packetId, 1)));
  ASSERT_TRUE(sub->waitFor(2s) && sub->error().empty());

  // The handler holds up "1"; the PUBCOMP shows that reading went on.
  const std::string third = testsupport::publish("t", "3", 1, 3);
  ASSERT_TRUE(peer->send(testsupport::publish("t", "1", 1, 1) +
                         testsupport::publish("t", "2", 1, 2) +
                         std::string("\x62\x02\x00\x07", 4) +  // PUBREL 7
                         third.substr(0, 3)));                 // half a packet
  auto pubcomp = peer->expect<Pubcomp>(2s);
  ASSERT_TRUE(pubcomp);
  EXPECT_EQ(pubcomp->packetId, 7);

  // Released, the queue is worked off; the packet's rest then arrives for
  // whichever thread reads by then.
  gate.open();
  for (uint16_t id : {1, 2}) {
    auto ack = peer->expect<Puback>(2s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->packetId, id);
  }
  ASSERT_TRUE(peer->send(third.substr(3)));
  auto ack = peer->expect<Puback>(2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 3);
  ASSERT_TRUE(peer->send(testsupport::publish("t", "4", 1, 4)));
  ack = peer->expect<Puback>(2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 4);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "1", "2", "3", "4"}));
  client.disconnect(250ms);
}

// A held-up handler delays no acknowledgement of the messages before it,
// whichever thread read them.
TEST(ClientConnection, HeldUpHandlerHoldsBackNoEarlierAcknowledgement) {
  FakeBroker broker;
  ClientOptions o;
  o.broker = broker.url();
  o.clientID = "heatloom-0aff32";
  o.keepAlive = 60s;
  Client client(o);
  auto token = client.connect();
  auto peer = broker.accept();
  ASSERT_TRUE(peer && peer->handshake(0));
  ASSERT_TRUE(token->waitFor(2s) && token->error().empty());

  Gate second, fourth;
  auto sub = client.subscribe("t", 1, [&](Client&, const Message& m) {
    if (m.payload == "2") second.wait();
    if (m.payload == "4") fourth.wait();
  });
  auto request = peer->expect<Subscribe>();
  ASSERT_TRUE(request);
  ASSERT_TRUE(peer->send(testsupport::suback(request->packetId, 1)));
  ASSERT_TRUE(sub->waitFor(2s) && sub->error().empty());

  auto expectAck = [&](uint16_t id) {
    auto ack = peer->expect<Puback>(2s);
    ASSERT_TRUE(ack) << "no PUBACK " << id;
    EXPECT_EQ(ack->packetId, id);
  };
  // Read together by the delivery thread: "1" is done while "2" is held.
  ASSERT_TRUE(
      peer->send(testsupport::publish("t", "1", 1, 1) + testsupport::publish("t", "2", 1, 2)));
  expectAck(1);
  // Read by the network thread into the queue behind "2": "3" is done while
  // "4" is held.
  ASSERT_TRUE(
      peer->send(testsupport::publish("t", "3", 1, 3) + testsupport::publish("t", "4", 1, 4)));
  second.open();
  expectAck(2);
  expectAck(3);
  fourth.open();
  expectAck(4);
  client.disconnect(250ms);
}

}  // namespace
}  // namespace mqtt
