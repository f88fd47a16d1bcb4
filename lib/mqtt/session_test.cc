#include "lib/mqtt/session.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint() + 1000h;

SessionConfig config() {
  SessionConfig c;
  c.clientID = "heatloom-0aff31";
  c.keepAlive = 60s;
  c.pingTimeout = 10s;
  c.checkInterval = keepAliveCheckInterval(c.keepAlive, 5s);
  return c;
}

// start()'s error text, "" when it succeeded.
std::string startText(Session& s, std::string& out) {
  auto r = s.start(out);
  return r.ok() ? "" : r.error().text;
}

// subscribe()'s error text, "" when it succeeded and gave `id`.
std::string subscribeText(Session& s, std::string_view filter, uint8_t qos, uint16_t& id,
                          std::string& out) {
  auto r = s.subscribe(filter, qos, out);
  if (!r.ok()) return r.error().text;
  id = r.value();
  return "";
}

// onTimer()'s text, "" when the connection goes on.
std::string timerText(Session& s, TimePoint now, std::string& out) {
  return s.onTimer(now, out).text;
}

// Hands `bytes` to the session as the stream would.
void feed(Session& s, std::string_view bytes) {
  auto room = s.prepareReceive(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  s.commitReceive(bytes.size());
}

// The broker sends `packet`: what it asks of the runner at `now`.
Inbound receive(Session& s, const Packet& packet, TimePoint now, std::string& out) {
  std::string bytes;
  EXPECT_TRUE(encode(packet, bytes));
  feed(s, bytes);
  return s.receive(now, out);
}

// A session past its handshake at t0.
Session connected(SessionConfig c = config()) {
  Session s(std::move(c));
  std::string out;
  EXPECT_EQ(startText(s, out), "");
  EXPECT_EQ(receive(s, Connack{}, t0, out).kind, Inbound::kConnected);
  return s;
}

TEST(Session, CheckInterval) {
  struct Case {
    milliseconds keepAlive, expected;
  } cases[] = {{60s, 5s}, {11s, 5s}, {10s, 5s}, {8s, 4s}, {200ms, 100ms}, {1ms, 1ms}};
  for (auto c : cases) EXPECT_EQ(keepAliveCheckInterval(c.keepAlive, 5s), c.expected);
}

TEST(Session, ConnectFlagsAndKeepAlive) {
  struct Case {
    const char *user, *password;
    milliseconds keepAlive;
    uint8_t level;
    bool hasUser, hasPassword;
    uint16_t keepAliveField;
  } cases[] = {
      {"", "", 60s, 4, false, false, 60},
      {"", "secret", 60s, 4, false, false, 60},  // a password alone is never sent
      {"alice", "", 60s, 4, true, false, 60},
      {"alice", "secret", 60s, 3, true, true, 60},
      {"", "", 1500ms, 4, false, false, 2},  // whole seconds, rounded up
      {"", "", 0ms, 4, false, false, 0},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.username = c.user, cfg.password = c.password, cfg.keepAlive = c.keepAlive;
    cfg.protocolLevel = c.level;
    Connect p = makeConnect(cfg);
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    EXPECT_EQ(p.hasUsername, c.hasUser);
    EXPECT_EQ(p.hasPassword, c.hasPassword);
    EXPECT_EQ(p.keepAlive, c.keepAliveField);
    EXPECT_EQ(p.protocolName, c.level == 3 ? "MQIsdp" : "MQTT");
    EXPECT_EQ(p.protocolLevel, c.level);
    EXPECT_TRUE(p.cleanSession);
    EXPECT_FALSE(p.will);
    EXPECT_EQ(p.clientID, "heatloom-0aff31");
  }
}

TEST(Session, HandshakeWantsConnackZeroFirst) {
  struct Case {
    Packet first;
    Inbound::Kind kind;
    Reason reason;
    const char* error;
  } cases[] = {
      {Connack{false, 0}, Inbound::kConnected, Reason::kNone, ""},
      {Connack{false, 5}, Inbound::kLost, Reason::kBrokerRefused,
       "connection refused: not authorized"},
      {Connack{false, 4}, Inbound::kLost, Reason::kBrokerRefused,
       "connection refused: bad user name or password"},
      {Publish{"t", "x"}, Inbound::kLost, Reason::kProtocol, "expected CONNACK, received PUBLISH"},
      {Pingresp{}, Inbound::kLost, Reason::kProtocol, "expected CONNACK, received PINGRESP"},
  };
  for (const auto& c : cases) {
    Session s(config());
    std::string out;
    ASSERT_EQ(startText(s, out), "");
    EXPECT_EQ(out.substr(0, 2), std::string("\x10\x1b", 2));  // CONNECT first
    EXPECT_EQ(s.handshake(), Session::Handshake::kPending);
    auto in = receive(s, c.first, t0, out);
    EXPECT_EQ(in.kind, c.kind) << c.error;
    EXPECT_EQ(in.end.reason, c.reason) << c.error;
    EXPECT_EQ(in.end.text, c.error);
    EXPECT_EQ(s.handshake(), c.kind == Inbound::kConnected ? Session::Handshake::kAccepted
                                                           : Session::Handshake::kRefused);
    // Final either way: a connection that ends later stays accepted, and no
    // CONNACK turns a refusal around.
    s.endHandshake();
    EXPECT_EQ(receive(s, Connack{}, t0, out).kind,
              c.kind == Inbound::kConnected ? Inbound::kLost : Inbound::kNone);
    EXPECT_EQ(s.connected(), c.kind == Inbound::kConnected);
  }
}

TEST(Session, ConnectThatCannotBeEncoded) {
  auto c = config();
  c.clientID.assign(65536, 'c');
  Session s(c);
  std::string out;
  EXPECT_EQ(startText(s, out), "connect: a CONNECT field is longer than 65535 bytes");
  EXPECT_EQ(out, "");
}

// The session reads the stream's bytes as they come, in any pieces; a packet
// over the size limit is a PUBLISH read past (delivered without its payload)
// or an error; bytes that are no packet end the connection for good, and
// refuse a handshake still pending.
TEST(Session, ReceivesBytesInPieces) {
  Session s(config());
  s.setMaxPacketSize(16);
  std::string out;
  ASSERT_EQ(startText(s, out), "");
  EXPECT_EQ(s.receive(t0, out).kind, Inbound::kNeedMore);
  feed(s, std::string("\x20\x02\x00", 3));
  EXPECT_EQ(s.receive(t0, out).kind, Inbound::kNeedMore);
  feed(s, std::string("\x00", 1));
  EXPECT_EQ(s.receive(t0, out).kind, Inbound::kConnected);

  std::string big;
  ASSERT_TRUE(encode(Publish{"t", std::string(100, 'x'), 1, false, false, 9}, big));
  feed(s, big.substr(0, 40));
  auto in = s.receive(t0, out);
  ASSERT_EQ(in.kind, Inbound::kNeedMore);
  feed(s, big.substr(40));
  in = s.receive(t0, out);
  ASSERT_EQ(in.kind, Inbound::kDeliver);
  EXPECT_EQ(in.publish->topic, "t");
  EXPECT_EQ(in.publish->packetId, 9);
  EXPECT_TRUE(in.publish->oversized);
  EXPECT_EQ(in.publish->payload, "");

  feed(s, std::string("\x90\x20", 2));  // a SUBACK over the limit
  in = s.receive(t0, out);
  EXPECT_EQ(in.kind, Inbound::kLost);
  EXPECT_EQ(in.end.reason, Reason::kProtocol);
  EXPECT_EQ(in.end.text, "malformed SUBACK packet: remaining length exceeds the limit");
  feed(s, std::string("\xd0\x00", 2));  // a PINGRESP changes nothing now
  EXPECT_EQ(s.receive(t0, out).end.text, in.end.text);
  EXPECT_TRUE(s.connected());

  Session early(config());
  ASSERT_EQ(startText(early, out), "");
  feed(early, std::string("\x00\x00", 2));
  in = early.receive(t0, out);
  EXPECT_EQ(in.kind, Inbound::kLost);
  EXPECT_EQ(in.end.text, "malformed packet: reserved packet type 0");
  EXPECT_EQ(early.handshake(), Session::Handshake::kRefused);
}

TEST(Session, PingWhenIdleAndLossWithoutPingresp) {
  Session s = connected();
  std::string out;
  // Checks every 5 s; nothing until 60 s of silence.
  for (auto t = 5s; t < 60s; t += 5s) {
    EXPECT_EQ(s.nextCheck(), t0 + t);
    EXPECT_EQ(timerText(s, t0 + t, out), "");
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(timerText(s, t0 + 60s, out), "");
  EXPECT_EQ(out, std::string("\xc0\x00", 2));  // PINGREQ
  s.noteWrite(t0 + 60s);
  out.clear();
  EXPECT_EQ(timerText(s, t0 + 65s, out), "");  // outstanding 5 s: not yet
  EXPECT_EQ(timerText(s, t0 + 70s, out), "pingresp not received, disconnecting");
  EXPECT_EQ(s.onTimer(t0 + 70s, out).reason, Reason::kPingTimeout);
  EXPECT_EQ(out, "");  // no second PINGREQ while one is outstanding
}

// The checks that can only find nothing are skipped: an idle connection
// wakes for the one that sends PINGREQ and the one that sees its answer late.
TEST(Session, NextUsefulCheckIsTheFirstThatCanAct) {
  Session s = connected();
  std::string out;
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 60s);
  receive(s, Publish{"t", "x"}, t0 + 12s, out);
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 60s);  // nothing written since t0
  s.noteWrite(t0 + 12s);
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 75s);  // 72 s, on the 5 s grid
  EXPECT_EQ(timerText(s, t0 + 75s, out), "");
  EXPECT_EQ(out, std::string("\xc0\x00", 2));  // PINGREQ
  s.noteWrite(t0 + 75s);
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 85s);  // its 10 s are up
  EXPECT_EQ(timerText(s, t0 + 85s, out), "pingresp not received, disconnecting");
}

// A PINGRESP moves the next deadline from the ping timeout to the next
// keep-alive.
TEST(Session, PingrespClearsTheMark) {
  Session s = connected();
  std::string out;
  s.onTimer(t0 + 60s, out);
  s.noteWrite(t0 + 60s);
  EXPECT_EQ(s.nextDeadline(), t0 + 70s);
  receive(s, Pingresp{}, t0 + 61s, out);
  EXPECT_EQ(s.nextDeadline(), t0 + 120s);
  out.clear();
  EXPECT_EQ(timerText(s, t0 + 70s, out), "");
  EXPECT_EQ(timerText(s, t0 + 115s, out), "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(timerText(s, t0 + 120s, out), "");  // 60 s since the PINGREQ was written
  EXPECT_EQ(out, std::string("\xc0\x00", 2));
}

TEST(Session, PingAfterSilenceInEitherDirection) {
  // The broker keeps sending but the client writes nothing: the write side
  // alone triggers the ping.
  Session s = connected();
  std::string out;
  for (auto t = 10s; t <= 55s; t += 10s) receive(s, Publish{"t", "x"}, t0 + t, out);
  EXPECT_EQ(timerText(s, t0 + 55s, out), "");
  EXPECT_EQ(out, "");
  s.onTimer(t0 + 60s, out);
  EXPECT_EQ(out, std::string("\xc0\x00", 2));
  // The client writes but reads nothing: the read side alone triggers it.
  Session r = connected();
  out.clear();
  for (auto t = 10s; t <= 55s; t += 10s) r.noteWrite(t0 + t);
  r.onTimer(t0 + 60s, out);
  EXPECT_EQ(out, std::string("\xc0\x00", 2));
}

TEST(Session, KeepAliveZeroNeverChecks) {
  auto c = config();
  c.keepAlive = 0s;
  c.checkInterval = keepAliveCheckInterval(c.keepAlive, 5s);
  Session s = connected(c);
  EXPECT_EQ(s.nextCheck(), TimePoint::max());
  std::string out;
  EXPECT_EQ(timerText(s, t0 + 1000h, out), "");
  EXPECT_EQ(out, "");
}

TEST(Session, PacketIdentifiers) {
  Session s = connected();
  for (uint32_t i = 1; i <= 65535; ++i) ASSERT_EQ(s.claimId(), std::optional<uint16_t>(i));
  EXPECT_EQ(s.claimId(), std::nullopt);
  s.releaseId(42);
  EXPECT_EQ(s.claimId(), std::optional<uint16_t>(42));
  s.releaseId(7);
  s.releaseId(9);
  EXPECT_EQ(s.claimId(), std::optional<uint16_t>(7));  // wraps past 65535 to the lowest free
}

// SUBSCRIBE goes out under a fresh identifier, which stays pending until its
// SUBACK (whatever the code) or its withdrawal, each of which frees it.
TEST(Session, SubscribeAndItsSuback) {
  Session s = connected();
  std::string out;
  uint16_t id = 0;
  ASSERT_EQ(subscribeText(s, "a/#", 1, id, out), "");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(out, std::string("\x82\x08"  // SUBSCRIBE, remaining length 8
                             "\x00\x01"  // packet identifier 1
                             "\x00\x03"  // filter length
                             "a/#\x01",  // filter, QoS 1
                             10));
  auto other = receive(s, Suback{static_cast<uint16_t>(id + 1), "\x01"}, t0, out);
  EXPECT_EQ(other.kind, Inbound::kNone);  // unknown identifier: ignored
  auto in = receive(s, Suback{id, "\x80"}, t0, out);
  EXPECT_EQ(in.kind, Inbound::kSubscribed);
  EXPECT_EQ(in.packetId, id);
  EXPECT_EQ(in.returnCode, 0x80);
  EXPECT_EQ(subackError(in.returnCode), "subscription refused by the broker (return code 0x80)");
  EXPECT_EQ(receive(s, Suback{id, "\x01"}, t0, out).kind, Inbound::kNone);  // done already

  uint16_t a = 0, b = 0, c = 0;
  out.clear();
  ASSERT_EQ(subscribeText(s, "c", 0, c, out), "");
  ASSERT_EQ(subscribeText(s, "b", 0, b, out), "");
  ASSERT_EQ(subscribeText(s, "a", 0, a, out), "");
  EXPECT_EQ(c, id + 1);  // freed, but ids move on
  EXPECT_TRUE(s.withdraw(b));
  EXPECT_FALSE(s.withdraw(b));
  EXPECT_EQ(receive(s, Suback{b, "\x01"}, t0, out).kind, Inbound::kNone);  // withdrawn
  EXPECT_EQ(receive(s, Suback{c, "\x01"}, t0, out).kind, Inbound::kSubscribed);
  EXPECT_TRUE(s.withdraw(a));
  // Every identifier is free again: once the rest are taken, the claims
  // come back to them.
  for (uint32_t i = a + 1; i <= 65535; ++i) ASSERT_TRUE(s.claimId());
  for (uint16_t freed : {id, c, b, a}) EXPECT_EQ(s.claimId(), std::optional<uint16_t>(freed));
}

TEST(Session, SubscribeThatCannotGoOut) {
  Session s = connected();
  std::string out = "before";
  uint16_t id = 0;
  EXPECT_EQ(subscribeText(s, std::string(65536, 'a'), 0, id, out),
            "subscribe: filter longer than 65535 bytes or QoS above 2");
  EXPECT_EQ(subscribeText(s, "a", 3, id, out),
            "subscribe: filter longer than 65535 bytes or QoS above 2");
  EXPECT_EQ(out, "before");  // nothing half-written
  // The failed ones freed their identifiers: all 65,535 are there.
  for (uint32_t i = 1; i <= 65535; ++i) ASSERT_EQ(subscribeText(s, "a", 0, id, out), "");
  EXPECT_EQ(subscribeText(s, "a", 0, id, out), "no message IDs available");
}

TEST(Session, AcknowledgementBytes) {
  struct Case {
    uint8_t qos;
    std::string bytes;
  } cases[] = {
      {0, ""},
      {1, std::string("\x40\x02\x01\x02", 4)},  // PUBACK 0x0102
      {2, std::string("\x50\x02\x01\x02", 4)},  // PUBREC 0x0102
  };
  Session s = connected();
  for (const auto& c : cases) {
    std::string out;
    Publish p{"t", "x", c.qos};
    p.packetId = c.qos ? 0x0102 : 0;
    s.acknowledge(p, out);
    EXPECT_EQ(out, c.bytes) << int(c.qos);
  }
}

// DISCONNECT is the last packet: once it is made, the session makes nothing
// more, whatever falls due or arrives, and nothing more is timed.
TEST(Session, NothingFollowsDisconnect) {
  Session s = connected();
  std::string out;
  uint16_t id = 0;
  ASSERT_EQ(subscribeText(s, "a", 1, id, out), "");
  out.clear();
  EXPECT_TRUE(s.disconnect(out));
  EXPECT_EQ(out, std::string("\xe0\x00", 2));
  EXPECT_TRUE(s.disconnected());
  out.clear();
  EXPECT_FALSE(s.disconnect(out));
  s.acknowledge(Publish{"t", "x", 1, false, false, 3}, out);
  EXPECT_EQ(receive(s, Pubrel{4}, t0 + 1s, out).kind, Inbound::kNone);
  EXPECT_EQ(s.nextDeadline(), TimePoint::max());
  EXPECT_EQ(timerText(s, t0 + 600s, out), "");  // neither PINGREQ nor ping timeout
  uint16_t other = 0;
  EXPECT_EQ(subscribeText(s, "b", 1, other, out), "not Connected");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(s.withdraw(id));  // still waiting, for the runner to fail
}

// Until the CONNACK the timer wants the handshake's deadline, and nothing
// else; from it on the keep-alive. Past the deadline the handshake is
// refused, and a late CONNACK changes nothing.
TEST(Session, HandshakeDeadline) {
  Session s(config(), t0 + 30s);
  std::string out;
  ASSERT_EQ(startText(s, out), "");
  out.clear();
  EXPECT_EQ(s.nextDeadline(), t0 + 30s);
  EXPECT_EQ(timerText(s, t0 + 29s, out), "");
  EXPECT_EQ(receive(s, Connack{}, t0 + 29s, out).kind, Inbound::kConnected);
  EXPECT_EQ(s.nextDeadline(), t0 + 89s);  // 60 s after the CONNACK
  EXPECT_EQ(timerText(s, t0 + 30s, out), "");

  Session late(config(), t0 + 30s);
  ASSERT_EQ(startText(late, out), "");
  out.clear();
  EXPECT_EQ(late.onTimer(t0 + 30s, out).reason, Reason::kTimedOut);
  EXPECT_EQ(late.onTimer(t0 + 30s, out).text, "");  // once
  EXPECT_EQ(out, "");                               // no PINGREQ before the CONNACK
  EXPECT_EQ(late.handshake(), Session::Handshake::kRefused);
  EXPECT_EQ(late.nextDeadline(), TimePoint::max());
  EXPECT_EQ(receive(late, Connack{}, t0 + 31s, out).kind, Inbound::kNone);
  EXPECT_FALSE(late.connected());

  // The connection may end first, for its own reasons.
  Session ended(config(), t0 + 30s);
  ended.endHandshake();
  EXPECT_EQ(ended.handshake(), Session::Handshake::kRefused);
}

// MQTT 3.1 is tried once after a failed 3.1.1 attempt, while no connection
// has ever succeeded and only when it was the broker that said no.
TEST(Session, FallBackToMqtt31) {
  struct Case {
    uint8_t known;
    bool reached;
    Reason reason;
    bool fallBack;
  } cases[] = {
      {0, true, Reason::kBrokerRefused, true},        // refused by the broker
      {0, true, Reason::kClosed, true},               // closed by it
      {0, true, Reason::kTimedOut, true},             // no CONNACK in time
      {0, false, Reason::kConnectionRefused, false},  // not reached
      {0, true, Reason::kTls, false},                 // TLS failed
      {0, true, Reason::kTlsVerification, false},
      {4, true, Reason::kBrokerRefused, false},  // a connection succeeded at 3.1.1 before
      {3, true, Reason::kBrokerRefused, false},  // at 3.1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallBackToMqtt31(c.known, c.reached, c.reason), c.fallBack)
        << int(c.known) << c.reached << describe(c.reason);
  }
}

TEST(Session, PacketsABrokerMustNotSend) {
  for (Packet p : {Packet{Connack{}}, Packet{Subscribe{1, {{"a", 0}}}}, Packet{Pingreq{}},
                   Packet{Disconnect{}}, Packet{Connect{}}}) {
    Session s = connected();
    std::string out;
    auto in = receive(s, p, t0, out);
    EXPECT_EQ(in.kind, Inbound::kLost);
    EXPECT_EQ(in.end.text,
              "unexpected " + std::string(toString(typeOf(p))) + " packet from the broker");
  }
  Session s = connected();
  std::string out;
  EXPECT_EQ(receive(s, Pubrel{5}, t0, out).kind, Inbound::kNone);
  EXPECT_EQ(out, std::string("\x70\x02\x00\x05", 4));  // PUBCOMP
  EXPECT_EQ(receive(s, Puback{5}, t0, out).kind, Inbound::kNone);
}

}  // namespace
}  // namespace mqtt
