#include "lib/mqtt/session.h"

#include <gtest/gtest.h>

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

// A session past its handshake at t0.
Session connected(SessionConfig c = config()) {
  Session s(std::move(c));
  std::string out;
  EXPECT_TRUE(s.start(out));
  EXPECT_EQ(s.onPacket(Connack{}, t0, out).kind, Inbound::kConnected);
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
    const char* error;
  } cases[] = {
      {Connack{false, 0}, Inbound::kConnected, ""},
      {Connack{false, 5}, Inbound::kLost, "connection refused: not authorized"},
      {Connack{false, 4}, Inbound::kLost, "connection refused: bad user name or password"},
      {Publish{"t", "x"}, Inbound::kLost, "expected CONNACK, received PUBLISH"},
      {Pingresp{}, Inbound::kLost, "expected CONNACK, received PINGRESP"},
  };
  for (const auto& c : cases) {
    Session s(config());
    std::string out;
    ASSERT_TRUE(s.start(out));
    EXPECT_EQ(out.substr(0, 2), std::string("\x10\x1b", 2));  // CONNECT first
    auto in = s.onPacket(c.first, t0, out);
    EXPECT_EQ(in.kind, c.kind) << c.error;
    EXPECT_EQ(in.error, c.error);
    EXPECT_EQ(s.connected(), c.kind == Inbound::kConnected);
  }
}

TEST(Session, PingWhenIdleAndLossWithoutPingresp) {
  Session s = connected();
  std::string out;
  // Checks every 5 s; nothing until 60 s of silence.
  for (auto t = 5s; t < 60s; t += 5s) {
    EXPECT_EQ(s.nextCheck(), t0 + t);
    EXPECT_EQ(s.check(t0 + t, out), "");
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(s.check(t0 + 60s, out), "");
  EXPECT_EQ(out, std::string("\xc0\x00", 2));  // PINGREQ
  s.noteWrite(t0 + 60s);
  out.clear();
  EXPECT_EQ(s.check(t0 + 65s, out), "");  // outstanding 5 s: not yet
  EXPECT_EQ(s.check(t0 + 70s, out), "pingresp not received, disconnecting");
  EXPECT_EQ(out, "");  // no second PINGREQ while one is outstanding
}

// The checks that can only find nothing are skipped: an idle connection
// wakes for the one that sends PINGREQ and the one that sees its answer late.
TEST(Session, NextUsefulCheckIsTheFirstThatCanAct) {
  Session s = connected();
  std::string out;
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 60s);
  s.onPacket(Publish{"t", "x"}, t0 + 12s, out);
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 60s);  // nothing written since t0
  s.noteWrite(t0 + 12s);
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 75s);  // 72 s, on the 5 s grid
  EXPECT_EQ(s.check(t0 + 75s, out), "");
  EXPECT_EQ(out, std::string("\xc0\x00", 2));  // PINGREQ
  s.noteWrite(t0 + 75s);
  EXPECT_EQ(s.nextUsefulCheck(), t0 + 85s);  // its 10 s are up
  EXPECT_EQ(s.check(t0 + 85s, out), "pingresp not received, disconnecting");
}

TEST(Session, PingrespClearsTheMark) {
  Session s = connected();
  std::string out;
  s.check(t0 + 60s, out);
  s.noteWrite(t0 + 60s);
  s.onPacket(Pingresp{}, t0 + 61s, out);
  out.clear();
  EXPECT_EQ(s.check(t0 + 70s, out), "");
  EXPECT_EQ(s.check(t0 + 115s, out), "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(s.check(t0 + 120s, out), "");  // 60 s since the PINGREQ was written
  EXPECT_EQ(out, std::string("\xc0\x00", 2));
}

TEST(Session, PingAfterSilenceInEitherDirection) {
  // The broker keeps sending but the client writes nothing: the write side
  // alone triggers the ping.
  Session s = connected();
  std::string out;
  for (auto t = 10s; t <= 55s; t += 10s) s.onPacket(Publish{"t", "x"}, t0 + t, out);
  EXPECT_EQ(s.check(t0 + 55s, out), "");
  EXPECT_EQ(out, "");
  s.check(t0 + 60s, out);
  EXPECT_EQ(out, std::string("\xc0\x00", 2));
  // The client writes but reads nothing: the read side alone triggers it.
  Session r = connected();
  out.clear();
  for (auto t = 10s; t <= 55s; t += 10s) r.noteWrite(t0 + t);
  r.check(t0 + 60s, out);
  EXPECT_EQ(out, std::string("\xc0\x00", 2));
}

TEST(Session, KeepAliveZeroNeverChecks) {
  auto c = config();
  c.keepAlive = 0s;
  c.checkInterval = keepAliveCheckInterval(c.keepAlive, 5s);
  Session s = connected(c);
  EXPECT_EQ(s.nextCheck(), TimePoint::max());
  std::string out;
  EXPECT_EQ(s.check(t0 + 1000h, out), "");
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
// SUBACK (whatever the code), a drop or a loss, and is freed by each.
TEST(Session, SubscribeAndItsSuback) {
  Session s = connected();
  std::string out;
  uint16_t id = 0;
  ASSERT_EQ(s.subscribe("a/#", 1, id, out), "");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(out, std::string("\x82\x08"  // SUBSCRIBE, remaining length 8
                             "\x00\x01"  // packet identifier 1
                             "\x00\x03"  // filter length
                             "a/#\x01",  // filter, QoS 1
                             10));
  auto other = s.onPacket(Suback{static_cast<uint16_t>(id + 1), "\x01"}, t0, out);
  EXPECT_EQ(other.kind, Inbound::kNone);  // unknown identifier: ignored
  auto in = s.onPacket(Suback{id, "\x80"}, t0, out);
  EXPECT_EQ(in.kind, Inbound::kSubscribed);
  EXPECT_EQ(in.packetId, id);
  EXPECT_EQ(in.returnCode, 0x80);
  EXPECT_EQ(in.error, "subscription refused by the broker (return code 0x80)");
  EXPECT_EQ(s.onPacket(Suback{id, "\x01"}, t0, out).kind, Inbound::kNone);  // done already

  uint16_t a = 0, b = 0, c = 0;
  out.clear();
  ASSERT_EQ(s.subscribe("a", 0, a, out), "");
  ASSERT_EQ(s.subscribe("b", 0, b, out), "");
  ASSERT_EQ(s.subscribe("c", 0, c, out), "");
  EXPECT_EQ(a, id + 1);  // freed, but ids move on
  EXPECT_TRUE(s.dropPending(b));
  EXPECT_FALSE(s.dropPending(b));
  EXPECT_EQ(s.takePending(), (std::vector<uint16_t>{a, c}));
  EXPECT_EQ(s.takePending(), std::vector<uint16_t>{});
  EXPECT_EQ(s.onPacket(Suback{a, "\x00"}, t0, out).kind, Inbound::kNone);
}

TEST(Session, SubscribeThatCannotGoOut) {
  Session s = connected();
  std::string out = "before";
  uint16_t id = 0;
  EXPECT_EQ(s.subscribe(std::string(65536, 'a'), 0, id, out),
            "subscribe: filter longer than 65535 bytes or QoS above 2");
  EXPECT_EQ(s.subscribe("a", 3, id, out),
            "subscribe: filter longer than 65535 bytes or QoS above 2");
  EXPECT_EQ(out, "before");  // nothing half-written
  // The failed ones freed their identifiers: all 65,535 are there.
  for (uint32_t i = 1; i <= 65535; ++i) ASSERT_EQ(s.subscribe("a", 0, id, out), "");
  EXPECT_EQ(s.subscribe("a", 0, id, out), "no message IDs available");
}

TEST(Session, AcknowledgementAndDisconnectBytes) {
  struct Case {
    uint8_t qos;
    std::string bytes;
  } cases[] = {
      {0, ""},
      {1, std::string("\x40\x02\x01\x02", 4)},  // PUBACK 0x0102
      {2, std::string("\x50\x02\x01\x02", 4)},  // PUBREC 0x0102
  };
  for (const auto& c : cases) {
    std::string out;
    Publish p{"t", "x", c.qos};
    p.packetId = c.qos ? 0x0102 : 0;
    Session::acknowledge(p, out);
    EXPECT_EQ(out, c.bytes) << int(c.qos);
  }
  std::string out;
  Session::disconnect(out);
  EXPECT_EQ(out, std::string("\xe0\x00", 2));
}

// Until the CONNACK the timer wants the handshake's deadline, and nothing
// else; from it on the keep-alive.
TEST(Session, HandshakeDeadline) {
  Session s(config(), t0 + 30s);
  std::string out;
  ASSERT_TRUE(s.start(out));
  out.clear();
  EXPECT_EQ(s.nextTimer(), t0 + 30s);
  EXPECT_EQ(s.check(t0 + 29s, out), "");
  EXPECT_EQ(s.check(t0 + 30s, out), "handshake: timed out");
  EXPECT_EQ(out, "");  // no PINGREQ before the CONNACK
  s.onPacket(Connack{}, t0 + 10s, out);
  EXPECT_EQ(s.nextTimer(), t0 + 70s);  // 60 s after the CONNACK
  EXPECT_EQ(s.check(t0 + 30s, out), "");
}

TEST(Session, PacketsABrokerMustNotSend) {
  for (Packet p : {Packet{Connack{}}, Packet{Subscribe{1, {{"a", 0}}}}, Packet{Pingreq{}},
                   Packet{Disconnect{}}, Packet{Connect{}}}) {
    Session s = connected();
    std::string out;
    auto in = s.onPacket(p, t0, out);
    EXPECT_EQ(in.kind, Inbound::kLost);
    EXPECT_EQ(in.error,
              "unexpected " + std::string(toString(typeOf(p))) + " packet from the broker");
  }
  Session s = connected();
  std::string out;
  EXPECT_EQ(s.onPacket(Pubrel{5}, t0, out).kind, Inbound::kNone);
  EXPECT_EQ(out, std::string("\x70\x02\x00\x05", 4));  // PUBCOMP
  EXPECT_EQ(s.onPacket(Puback{5}, t0, out).kind, Inbound::kNone);
}

}  // namespace
}  // namespace mqtt
