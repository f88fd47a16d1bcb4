/*
 * Runs the client's side of an MQTT connection as a state machine that appends its output to the
 * caller's string. start() writes the CONNECT; receive() decodes one packet and passes it to
 * onPacket(), where handshake_ decides whether it settles the handshake, is handled by type or is
 * ignored. The read and write times noted on the way are what onTimer() and nextUsefulCheck()
 * measure the keep-alive from. A waiting SUBSCRIBE is marked in both used_ and subscribing_, which
 * have to change together. Once disconnected_ is set, nothing more is appended.
 */
#include "lib/mqtt/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mqtt {

// With a check of 5 s, a keep-alive of 30 s gives 5 s and one of 8 s gives 4 s. The floor matters
// at 1 ms, whose half is cut to 0: nextUsefulCheck() divides by the interval.
milliseconds keepAliveCheckInterval(milliseconds keepAlive, milliseconds check) {
  if (keepAlive > 2 * check) return check;
  return std::max(milliseconds(1), keepAlive / 2);
}

Connect makeConnect(const SessionConfig& config) {
  Connect c;
  if (config.protocolLevel == 3) c.protocolName = "MQIsdp";
  c.protocolLevel = config.protocolLevel;
  c.cleanSession = config.cleanSession;
  // 1,500 ms becomes 2 s. Rounding down would turn 500 ms into 0, which tells the broker that
  // there is no keep-alive.
  auto seconds = (config.keepAlive.count() + 999) / 1000;
  c.keepAlive = static_cast<uint16_t>(std::clamp<int64_t>(seconds, 0, 0xffff));
  c.clientID = config.clientID;
  c.hasUsername = !config.username.empty();
  c.username = config.username;
  // MQTT 3.1.1 forbids a password without a user name, so a password on its own is left out.
  c.hasPassword = c.hasUsername && !config.password.empty();
  if (c.hasPassword) c.password = config.password;
  return c;
}

std::string connackError(uint8_t returnCode) {
  switch (returnCode) {
    case 0:
      return "";
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    default:
      return "connection refused: return code " + std::to_string(returnCode);
  }
}

std::string subackError(uint8_t returnCode) {
  if (returnCode <= 2) return {};
  char text[64];
  std::snprintf(text, sizeof text, "subscription refused by the broker (return code 0x%02x)",
                returnCode);
  return text;
}

// A timeout or a closed connection qualifies as much as an explicit refusal, since the broker may
// turn a level away without a CONNACK.
bool fallBackToMqtt31(uint8_t knownLevel, bool reached, Reason reason) {
  return knownLevel == 0 && reached && !isTls(reason);
}

Session::Session(SessionConfig config, TimePoint handshakeDeadline)
    : config_(std::move(config)), handshakeDeadline_(handshakeDeadline) {}

sys::Result<void> Session::start(std::string& out) {
  // Made before the password is cleared below: connect holds its own view, which encode() still
  // reads.
  const Connect connect = makeConnect(config_);
  // The fixed header, the protocol name, level, flags and keep-alive, and a
  // length before each of the three strings: 5 + 8 + 4 + 6 bytes at most.
  out.reserve(out.size() + 32 + connect.clientID.size() + connect.username.size() +
              connect.password.size());
  // The password is a view: nothing of it stays here once the CONNECT is
  // made.
  config_.password = {};
  if (encode(connect, out)) return {};
  return sys::Error{sys::Errc::kInvalid, "connect: a CONNECT field is longer than 65535 bytes"};
}

void Session::endHandshake() {
  if (handshake_ == Handshake::kPending) handshake_ = Handshake::kRefused;
}

Inbound Session::receive(TimePoint now, std::string& out) {
  switch (decoder_.next(packet_)) {
    case DecodeStatus::kNeedMore:
      return {};
    case DecodeStatus::kError: {
      Inbound in;
      in.kind = Inbound::kLost;
      in.end = {Reason::kProtocol, decoder_.error()};
      // Bytes that cannot be decoded never reach onPacket(), so a pending handshake has to be
      // ended here.
      endHandshake();
      return in;
    }
    case DecodeStatus::kPacket:
      break;
  }
  return onPacket(packet_, now, out);
}

Inbound Session::onPacket(const Packet& packet, TimePoint now, std::string& out) {
  Inbound in;
  in.kind = Inbound::kNone;
  lastRead_ = now;
  auto type = typeOf(packet);
  if (handshake_ == Handshake::kRefused) return in;  // over: nothing counts any more
  if (handshake_ == Handshake::kPending) {
    // Set first so that both early returns below leave the handshake refused; only a CONNACK with
    // code 0 gets as far as overwriting it.
    handshake_ = Handshake::kRefused;  // unless this is the CONNACK 0
    if (type != PacketType::kConnack) {
      in.kind = Inbound::kLost;
      in.end = {Reason::kProtocol, "expected CONNACK, received " + std::string(toString(type))};
      return in;
    }
    if (std::string refused = connackError(std::get<Connack>(packet).returnCode);
        !refused.empty()) {
      in.kind = Inbound::kLost;
      in.end = {Reason::kBrokerRefused, std::move(refused)};
      return in;
    }
    handshake_ = Handshake::kAccepted;
    // The keep-alive starts from the CONNACK; without this, lastWrite_ could still be the clock's
    // epoch and the first check would ping at once.
    lastWrite_ = now;
    scheduleCheck(now);
    in.kind = Inbound::kConnected;
    return in;
  }
  switch (type) {
    case PacketType::kPublish:
      in.kind = Inbound::kDeliver;
      in.publish = &std::get<Publish>(packet);
      return in;
    case PacketType::kPingresp:
      pingOutstanding_ = false;
      return in;
    case PacketType::kSuback: {
      const auto& ack = std::get<Suback>(packet);
      if (!subscribing_[ack.packetId]) return in;  // not ours: nothing waits for it
      in.kind = Inbound::kSubscribed;
      in.packetId = ack.packetId;
      in.returnCode = static_cast<uint8_t>(ack.returnCodes[0]);
      // Clearing both marks makes a repeated SUBACK stop at the test above, and lets claimId()
      // hand the identifier out again.
      subscribing_[ack.packetId] = false;
      releaseId(ack.packetId);
      return in;
    }
    case PacketType::kPubrel:
      // Answered whether or not the identifier is known, so a PUBREL that the broker repeats gets
      // its PUBCOMP again.
      append(Pubcomp{std::get<Pubrel>(packet).packetId}, out);
      return in;
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      return in;  // this client publishes and unsubscribes nothing
    default:
      in.kind = Inbound::kLost;
      in.end = {Reason::kProtocol,
                "unexpected " + std::string(toString(type)) + " packet from the broker"};
      return in;
  }
}

void Session::append(const Packet& packet, std::string& out) {
  if (!disconnected_) encode(packet, out);
}

// A keep-alive of 0 turns the mechanism off: no check ever wakes anyone.
void Session::scheduleCheck(TimePoint now) {
  nextCheck_ = config_.keepAlive.count() > 0 ? now + config_.checkInterval : TimePoint::max();
}

TimePoint Session::nextDeadline() const {
  if (disconnected_) return TimePoint::max();
  switch (handshake_) {
    case Handshake::kPending:
      return handshakeDeadline_;
    case Handshake::kAccepted:
      return nextUsefulCheck();
    case Handshake::kRefused:
      break;
  }
  return TimePoint::max();
}

TimePoint Session::nextUsefulCheck() const {
  if (nextCheck_ == TimePoint::max()) return nextCheck_;
  // The older of the two times counts because onTimer() pings when either direction has been quiet
  // for the keep-alive.
  TimePoint due = pingOutstanding_ ? pingSent_ + config_.pingTimeout
                                   : std::min(lastWrite_, lastRead_) + config_.keepAlive;
  if (due <= nextCheck_) return nextCheck_;
  const auto interval = config_.checkInterval;
  // Rounds up to whole intervals. With the next check at 5 s, an interval of 5 s and due at 31 s,
  // 26 s makes 6 steps, so the result is 35 s; due at 30 s gives 5 steps and exactly 30 s.
  const auto steps = (due - nextCheck_ + interval - Clock::duration(1)) / interval;
  return nextCheck_ + steps * interval;
}

End Session::onTimer(TimePoint now, std::string& out) {
  if (handshake_ == Handshake::kRefused || disconnected_) return {};
  if (handshake_ == Handshake::kPending) {
    if (now < handshakeDeadline_) return {};
    handshake_ = Handshake::kRefused;
    return {Reason::kTimedOut, "handshake: timed out"};
  }
  // Counted from now, not from the planned time, so a timer that runs late does not set off a
  // burst of overdue checks.
  scheduleCheck(now);
  auto keepAlive = config_.keepAlive;
  if (keepAlive.count() > 0 && !pingOutstanding_ &&
      (now - lastWrite_ >= keepAlive || now - lastRead_ >= keepAlive)) {
    encode(Pingreq{}, out);
    pingOutstanding_ = true;
    pingSent_ = now;
  }
  // Only a PINGRESP clears the flag, so other traffic from the broker does not put off this end.
  if (pingOutstanding_ && now - pingSent_ >= config_.pingTimeout)
    return {Reason::kPingTimeout, "pingresp not received, disconnecting"};
  return {};
}

std::optional<uint16_t> Session::claimId() {
  for (uint32_t i = 1; i <= 65535; ++i) {
    // The search starts after the last identifier claimed, which puts off reuse, and never yields
    // 0, which MQTT forbids. After 65535 the first try is 65535 % 65535 + 1 = 1; the last try is
    // lastId_ itself.
    auto id = static_cast<uint16_t>((lastId_ + i - 1) % 65535 + 1);
    if (!used_[id]) {
      used_[id] = true;
      lastId_ = id;
      return id;
    }
  }
  return std::nullopt;
}

void Session::releaseId(uint16_t id) { used_[id] = false; }

sys::Result<uint16_t> Session::subscribe(std::string_view filter, uint8_t qos, std::string& out) {
  if (disconnected_) return sys::Error{sys::Errc::kInvalid, "not Connected"};
  auto id = claimId();
  if (!id) return sys::Error{sys::Errc::kInvalid, "no message IDs available"};
  // Remembered so that a failed encode can be undone without touching what the caller already had
  // in the buffer.
  const size_t size = out.size();
  if (!encode(Subscribe{*id, {{filter, qos}}}, out)) {
    out.resize(size);
    releaseId(*id);
    return sys::Error{sys::Errc::kInvalid,
                      "subscribe: filter longer than 65535 bytes or QoS above 2"};
  }
  subscribing_[*id] = true;
  return *id;
}

bool Session::withdraw(uint16_t packetId) {
  // Once the SUBACK has freed the identifier, someone else may have claimed it, so it must not be
  // released a second time here.
  if (!subscribing_[packetId]) return false;
  subscribing_[packetId] = false;
  releaseId(packetId);
  return true;
}

void Session::acknowledge(const Publish& publish, std::string& out) {
  if (publish.qos == 1) append(Puback{publish.packetId}, out);
  if (publish.qos == 2) append(Pubrec{publish.packetId}, out);
}

bool Session::disconnect(std::string& out) {
  if (disconnected_) return false;
  // Encoded directly: append() would drop it if the flag were already set.
  encode(Disconnect{}, out);
  disconnected_ = true;
  return true;
}

}  // namespace mqtt
