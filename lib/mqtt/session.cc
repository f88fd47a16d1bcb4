#include "lib/mqtt/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/sys/sys.h"

namespace mqtt {

milliseconds keepAliveCheckInterval(milliseconds keepAlive, milliseconds check) {
  if (keepAlive > 2 * check) return check;
  return std::max(milliseconds(1), keepAlive / 2);
}

Connect makeConnect(const SessionConfig& config) {
  Connect c;
  if (config.protocolLevel == 3) c.protocolName = "MQIsdp";
  c.protocolLevel = config.protocolLevel;
  c.cleanSession = config.cleanSession;
  auto seconds = (config.keepAlive.count() + 999) / 1000;
  c.keepAlive = static_cast<uint16_t>(std::clamp<int64_t>(seconds, 0, 0xffff));
  c.clientID = config.clientID;
  c.hasUsername = !config.username.empty();
  c.username = config.username;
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

Session::Session(SessionConfig config, TimePoint handshakeDeadline)
    : config_(std::move(config)), handshakeDeadline_(handshakeDeadline) {}

Session::~Session() { sys::wipe(config_.password); }

bool Session::start(std::string& out) {
  const Connect connect = makeConnect(config_);
  // The fixed header, the protocol name, level, flags and keep-alive, and a
  // length before each of the three strings: 5 + 8 + 4 + 6 bytes at most.
  out.reserve(out.size() + 32 + connect.clientID.size() + connect.username.size() +
              connect.password.size());
  const bool encoded = encode(connect, out);
  // Every CONNECT of a client is made from its own copy: this one is wiped
  // as soon as it is no longer needed, rather than kept while connected.
  sys::wipe(config_.password);
  return encoded;
}

Inbound Session::onPacket(const Packet& packet, TimePoint now, std::string& out) {
  Inbound in;
  lastRead_ = now;
  auto type = typeOf(packet);
  if (!connected_) {
    if (type != PacketType::kConnack) {
      in.kind = Inbound::kLost;
      in.error = "expected CONNACK, received " + std::string(toString(type));
      return in;
    }
    in.error = connackError(std::get<Connack>(packet).returnCode);
    if (!in.error.empty()) {
      in.kind = Inbound::kLost;
      return in;
    }
    connected_ = true;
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
      if (!pending_[ack.packetId]) return in;  // not ours: nothing waits for it
      in.kind = Inbound::kSubscribed;
      in.packetId = ack.packetId;
      in.returnCode = static_cast<uint8_t>(ack.returnCodes[0]);
      in.error = subackError(static_cast<uint8_t>(in.returnCode));
      pending_[ack.packetId] = false;
      releaseId(ack.packetId);
      return in;
    }
    case PacketType::kPubrel:
      encode(Pubcomp{std::get<Pubrel>(packet).packetId}, out);
      return in;
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      return in;  // this client publishes and unsubscribes nothing
    default:
      in.kind = Inbound::kLost;
      in.error = "unexpected " + std::string(toString(type)) + " packet from the broker";
      return in;
  }
}

// A keep-alive of 0 turns the mechanism off: no check ever wakes anyone.
void Session::scheduleCheck(TimePoint now) {
  nextCheck_ = config_.keepAlive.count() > 0 ? now + config_.checkInterval : TimePoint::max();
}

TimePoint Session::nextUsefulCheck() const {
  if (nextCheck_ == TimePoint::max()) return nextCheck_;
  TimePoint due = pingOutstanding_ ? pingSent_ + config_.pingTimeout
                                   : std::min(lastWrite_, lastRead_) + config_.keepAlive;
  if (due <= nextCheck_) return nextCheck_;
  const auto interval = config_.checkInterval;
  const auto steps = (due - nextCheck_ + interval - Clock::duration(1)) / interval;
  return nextCheck_ + steps * interval;
}

std::string Session::check(TimePoint now, std::string& out) {
  if (!connected_) return now >= handshakeDeadline_ ? "handshake: timed out" : "";
  scheduleCheck(now);
  auto keepAlive = config_.keepAlive;
  if (keepAlive.count() > 0 && !pingOutstanding_ &&
      (now - lastWrite_ >= keepAlive || now - lastRead_ >= keepAlive)) {
    encode(Pingreq{}, out);
    pingOutstanding_ = true;
    pingSent_ = now;
  }
  if (pingOutstanding_ && now - pingSent_ >= config_.pingTimeout)
    return "pingresp not received, disconnecting";
  return "";
}

std::optional<uint16_t> Session::claimId() {
  for (uint32_t i = 1; i <= 65535; ++i) {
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

std::string Session::subscribe(std::string_view filter, uint8_t qos, uint16_t& packetId,
                               std::string& out) {
  auto id = claimId();
  if (!id) return "no message IDs available";
  const size_t size = out.size();
  if (!encode(Subscribe{*id, {{filter, qos}}}, out)) {
    out.resize(size);
    releaseId(*id);
    return "subscribe: filter longer than 65535 bytes or QoS above 2";
  }
  pending_[*id] = true;
  packetId = *id;
  return "";
}

bool Session::dropPending(uint16_t packetId) {
  if (!pending_[packetId]) return false;
  pending_[packetId] = false;
  releaseId(packetId);
  return true;
}

std::vector<uint16_t> Session::takePending() {
  std::vector<uint16_t> ids;
  for (uint32_t id = 1; id <= 65535 && pending_.any(); ++id) {
    if (!pending_[id]) continue;
    ids.push_back(static_cast<uint16_t>(id));
    pending_[id] = false;
    releaseId(static_cast<uint16_t>(id));
  }
  return ids;
}

void Session::acknowledge(const Publish& publish, std::string& out) {
  if (publish.qos == 1) encode(Puback{publish.packetId}, out);
  if (publish.qos == 2) encode(Pubrec{publish.packetId}, out);
}

void Session::disconnect(std::string& out) { encode(Disconnect{}, out); }

}  // namespace mqtt
