/*
 * Converts packet structs to MQTT wire bytes and back. For sending, encode() picks the encodeOne
 * overload for the variant's alternative; packets with a body go through a Writer, which adds the
 * fixed header last because its length depends on the body. For receiving, decodePacket() checks
 * the fixed header, then a Reader walks the body and fills the struct with views into the input.
 * Writer and Reader both remember a failure instead of stopping, so the field code runs straight
 * through and the result is checked once at the end. Decoder puts a buffer in front of this:
 * prepare(), write, commit(), then next() until it stops returning packets.
 */
#include "lib/mqtt/codec.h"

#include <algorithm>
#include <cstring>

#include "lib/text/utf8.h"

namespace mqtt {

// The mask keeps the index inside the 16 entries whatever value was cast to PacketType, so a type
// taken from raw input can be named in an error.
std::string_view toString(PacketType type) {
  static constexpr std::string_view names[16] = {
      "reserved", "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
      "PUBREL",   "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
      "PINGREQ",  "PINGRESP", "DISCONNECT", "reserved"};
  return names[static_cast<size_t>(type) & 15];
}

// Emits seven bits at a time, lowest first, with the high bit meaning that more follow. 321 gives
// 0xC1 (65 plus the high bit) and then 0x02. Zero still takes one byte, so a return of 0 can only
// mean failure.
size_t encodeVarint(uint32_t value, char out[4]) {
  // Four bytes of seven bits hold 28 bits, exactly this limit; a larger value would run past the
  // end of `out`.
  if (value > kMaxRemainingLength) return 0;
  size_t n = 0;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value > 0) byte |= 0x80;
    out[n++] = static_cast<char>(byte);
  } while (value > 0);
  return n;
}

// `used` is set only on kOk, while `value` may hold a partial sum on the other results.
VarintStatus decodeVarint(std::string_view in, uint32_t& value, size_t& used) {
  value = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= in.size()) return VarintStatus::kNeedMore;
    auto byte = static_cast<uint8_t>(in[i]);
    value |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      used = i + 1;
      return VarintStatus::kOk;
    }
  }
  // The fourth byte still had its high bit set.
  return VarintStatus::kTooLong;
}

// An empty string is valid here; callers that need a non-empty one test for that themselves.
bool validMqttUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Topics are mostly ASCII: eight bytes at a time while none has its high
    // bit set and none is zero.
    while (end - p >= 8) {
      uint64_t w;
      // Copying avoids reading a uint64_t from an address that may not be aligned for it.
      std::memcpy(&w, p, 8);
      constexpr uint64_t kLow = 0x0101010101010101, kHigh = 0x8080808080808080;
      // Subtracting 1 from a zero byte borrows and sets its high bit, and `& ~w` discards high
      // bits that were already set; 0x61 becomes 0x60 and stays clear. Bytes of 0x80 and up are
      // caught by `w` itself. A hit only ends the fast loop; the code below decides whether the
      // bytes are valid.
      if (((w | ((w - kLow) & ~w)) & kHigh) != 0) break;
      p += 8;
    }
    // The fast loop may have consumed everything, and `*p` would then read past the end.
    if (p == end) break;
    if (*p >= 0x01 && *p < 0x80) {
      ++p;
      continue;
    }
    uint32_t cp = 0;
    const size_t len =
        text::utf8Sequence({reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)}, &cp);
    if (len == 0 || cp == 0) return false;  // U+0000 is not allowed either
    p += len;
  }
  return true;
}

namespace {

// ---- encoding ----

class Writer {
 public:
  // Remembers where this packet starts, so that bytes already in `out` survive a failed encode.
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void u16(uint16_t v) {
    byte(static_cast<uint8_t>(v >> 8));
    byte(static_cast<uint8_t>(v));
  }
  void str(std::string_view s) {
    // The length prefix has 16 bits. A longer string still gets written with a truncated length,
    // but finish() then drops the whole packet.
    if (s.size() > 0xffff) ok_ = false;
    u16(static_cast<uint16_t>(s.size()));
    out_.append(s);
  }
  void raw(std::string_view s) { out_.append(s); }
  void fail() { ok_ = false; }
  // Writes the body first behind a 5-byte gap, then puts the fixed header
  // right before it and closes the gap.
  void beginBody() {
    // One type byte plus the longest varint, four bytes.
    out_.append(5, '\0');
    body_ = out_.size();
  }
  // Must come last, after beginBody() and the fields. With an empty `out` and a 10-byte body,
  // body_ is 5 and the varint takes 1 byte, so the header starts at 3; erasing the 3 unused bytes
  // leaves a 12-byte packet.
  bool finish(uint8_t firstByte) {
    size_t length = out_.size() - body_;
    char varint[4];
    // The length is compared as size_t before the cast, so a huge body can't be cut down to a
    // small, plausible number.
    size_t n = ok_ && length <= kMaxRemainingLength
                   ? encodeVarint(static_cast<uint32_t>(length), varint)
                   : 0;
    if (n == 0) {
      out_.resize(start_);
      return false;
    }
    size_t header = body_ - 1 - n;
    out_[header] = static_cast<char>(firstByte);
    std::memcpy(&out_[header + 1], varint, n);
    out_.erase(start_, header - start_);
    return true;
  }

 private:
  std::string& out_;
  // Offsets rather than pointers, because appending may reallocate the string.
  size_t start_, body_ = 0;
  bool ok_ = true;
};

// The type goes in the high four bits, the flags in the low four: SUBSCRIBE (8) with flags 0x02
// gives 0x82.
uint8_t firstByte(PacketType t, uint8_t flags = 0) {
  return static_cast<uint8_t>(static_cast<uint8_t>(t) << 4 | flags);
}

// The optional fields must follow in this order, which readConnect() mirrors, and the flags byte
// tells the receiver which are present. A clean session with user name and password gives 0x02 |
// 0x80 | 0x40 = 0xC2.
bool encodeOne(const Connect& c, std::string& out) {
  Writer w(out);
  w.beginBody();
  w.str(c.protocolName);
  w.byte(c.protocolLevel);
  uint8_t flags = (c.cleanSession ? 0x02 : 0) | (c.will ? 0x04 : 0) |
                  static_cast<uint8_t>((c.willQos & 3) << 3) | (c.willRetain ? 0x20 : 0) |
                  (c.hasPassword ? 0x40 : 0) | (c.hasUsername ? 0x80 : 0);
  // The mask above would turn a QoS of 4 into 0, so the unmasked value has to be tested.
  if (c.willQos > 2) w.fail();
  w.byte(flags);
  w.u16(c.keepAlive);
  w.str(c.clientID);
  if (c.will) {
    w.str(c.willTopic);
    w.str(c.willMessage);
  }
  if (c.hasUsername) w.str(c.username);
  if (c.hasPassword) w.str(c.password);
  return w.finish(firstByte(PacketType::kConnect));
}

bool encodeOne(const Connack& c, std::string& out) {
  Writer w(out);
  w.beginBody();
  w.byte(c.sessionPresent ? 1 : 0);
  w.byte(c.returnCode);
  return w.finish(firstByte(PacketType::kConnack));
}

bool encodeOne(const Publish& p, std::string& out) {
  Writer w(out);
  w.beginBody();
  if (p.qos > 2) w.fail();
  w.str(p.topic);
  if (p.qos > 0) w.u16(p.packetId);
  // The payload carries no length of its own; it runs to the end of the packet.
  w.raw(p.payload);
  uint8_t flags = static_cast<uint8_t>((p.dup ? 0x08 : 0) | (p.qos & 3) << 1 | (p.retain ? 1 : 0));
  return w.finish(firstByte(PacketType::kPublish, flags));
}

template <PacketType T>
bool encodeOne(const IdPacket<T>& p, std::string& out) {
  Writer w(out);
  w.beginBody();
  w.u16(p.packetId);
  // PUBREL is the one identifier-only packet with non-zero fixed flags; flagsValid() demands the
  // same value on input.
  return w.finish(firstByte(T, T == PacketType::kPubrel ? 0x02 : 0));
}

bool encodeOne(const Subscribe& s, std::string& out) {
  Writer w(out);
  w.beginBody();
  w.u16(s.packetId);
  if (s.filters.empty()) w.fail();
  for (const auto& f : s.filters) {
    if (f.qos > 2) w.fail();
    w.str(f.filter);
    w.byte(f.qos);
  }
  return w.finish(firstByte(PacketType::kSubscribe, 0x02));
}

bool encodeOne(const Suback& s, std::string& out) {
  Writer w(out);
  w.beginBody();
  w.u16(s.packetId);
  if (s.returnCodes.empty()) w.fail();
  w.raw(s.returnCodes);
  return w.finish(firstByte(PacketType::kSuback));
}

bool encodeOne(const Unsubscribe& u, std::string& out) {
  Writer w(out);
  w.beginBody();
  w.u16(u.packetId);
  if (u.filters.empty()) w.fail();
  for (auto f : u.filters) w.str(f);
  return w.finish(firstByte(PacketType::kUnsubscribe, 0x02));
}

template <PacketType T>
bool encodeOne(const EmptyPacket<T>&, std::string& out) {
  // No Writer is needed: the packet is two fixed bytes, the second being a remaining length of
  // zero, and nothing can fail.
  out.push_back(static_cast<char>(firstByte(T)));
  out.push_back('\0');
  return true;
}

}  // namespace

// The views inside `packet` must not point into `out`, since appending may reallocate it.
bool encode(const Packet& packet, std::string& out) {
  return std::visit([&](const auto& p) { return encodeOne(p, out); }, packet);
}

// ---- decoding ----

namespace {

// Reads the fields of one packet body; the first failure sticks and names
// its reason.
class Reader {
 public:
  explicit Reader(std::string_view body) : in_(body) {}
  bool ok() const { return reason_ == nullptr; }
  const char* reason() const { return reason_; }
  bool atEnd() const { return in_.empty(); }
  size_t left() const { return in_.size(); }
  // Keeps the pointer, not a copy, so `reason` must outlive the Reader; string literals do.
  void fail(const char* reason) {
    if (!reason_) reason_ = reason;
  }
  uint8_t byte() {
    // A short read yields 0 and consumes nothing. Callers may keep reading, but must check ok()
    // before trusting any value.
    if (in_.empty()) return fail("packet too short"), 0;
    auto b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  uint16_t u16() {
    if (in_.size() < 2) return fail("packet too short"), 0;
    auto v =
        static_cast<uint16_t>(static_cast<uint8_t>(in_[0]) << 8 | static_cast<uint8_t>(in_[1]));
    in_.remove_prefix(2);
    return v;
  }
  uint16_t packetId() {
    uint16_t id = u16();
    if (ok() && id == 0) fail("packet identifier 0");
    return id;
  }
  std::string_view bytes() {
    uint16_t n = u16();
    // If the length itself could not be read, `n` is 0 and the result is an empty view, with the
    // earlier reason kept.
    if (in_.size() < n) return fail("string longer than packet"), std::string_view{};
    auto s = in_.substr(0, n);
    in_.remove_prefix(n);
    return s;
  }
  std::string_view utf8(const char* what) {
    auto s = bytes();
    if (ok() && !validMqttUtf8(s)) fail(what);
    return s;
  }
  // Takes whatever is left, possibly nothing, and can't fail, so no end() check is needed after
  // it.
  std::string_view rest() {
    auto s = in_;
    in_ = {};
    return s;
  }
  void end() {
    if (!in_.empty()) fail("unexpected bytes at the end of the packet");
  }

 private:
  std::string_view in_;
  const char* reason_ = nullptr;
};

// find_first_of with a set would search the set once per byte of the topic.
bool hasWildcard(std::string_view topic) {
  return topic.find('+') != std::string_view::npos || topic.find('#') != std::string_view::npos;
}

// Reads on after a failure and assigns `out` regardless, so its content counts only if r.ok()
// holds afterwards.
void readConnect(Reader& r, Packet& out) {
  Connect c;
  c.protocolName = r.bytes();
  c.protocolLevel = r.byte();
  if (r.ok() && !((c.protocolName == "MQTT" && c.protocolLevel == 4) ||
                  (c.protocolName == "MQIsdp" && c.protocolLevel == 3)))
    r.fail("unsupported protocol name or level");
  uint8_t flags = r.byte();
  c.keepAlive = r.u16();
  if (flags & 0x01) r.fail("reserved connect flag set");
  c.cleanSession = flags & 0x02;
  c.will = flags & 0x04;
  c.willQos = (flags >> 3) & 3;
  c.willRetain = flags & 0x20;
  c.hasPassword = flags & 0x40;
  c.hasUsername = flags & 0x80;
  // The two-bit field can hold 3, which is not a QoS level.
  if (c.willQos == 3) r.fail("will QoS 3");
  if (!c.will && (c.willQos != 0 || c.willRetain)) r.fail("will QoS or retain without will");
  if (c.hasPassword && !c.hasUsername) r.fail("password without user name");
  c.clientID = r.utf8("client identifier is not valid UTF-8");
  if (c.will) {
    c.willTopic = r.utf8("will topic is not valid UTF-8");
    // The will message and the password are binary data, so they skip the UTF-8 check.
    c.willMessage = r.bytes();
  }
  if (c.hasUsername) c.username = r.utf8("user name is not valid UTF-8");
  if (c.hasPassword) c.password = r.bytes();
  r.end();
  out = c;
}

// The early returns leave `out` untouched. decodeOversizedPublish() also calls this with the body
// cut off after the head, which makes the payload empty.
void readPublish(Reader& r, uint8_t flags, Packet& out) {
  Publish p;
  p.dup = flags & 0x08;
  p.qos = (flags >> 1) & 3;
  p.retain = flags & 0x01;
  if (p.qos == 3) return r.fail("QoS 3");
  if (p.qos == 0 && p.dup) return r.fail("DUP flag set at QoS 0");
  p.topic = r.utf8("topic is not valid UTF-8");
  if (r.ok() && p.topic.empty()) r.fail("empty topic");
  if (r.ok() && hasWildcard(p.topic)) r.fail("wildcard in topic");
  if (p.qos > 0) p.packetId = r.packetId();
  p.payload = r.rest();
  out = p;
}

void readSubscribe(Reader& r, Packet& out) {
  Subscribe s;
  s.packetId = r.packetId();
  // A failure ends the loop; without one, every round consumes at least the two length bytes, so
  // it terminates.
  while (r.ok() && !r.atEnd()) {
    TopicFilter f;
    f.filter = r.utf8("topic filter is not valid UTF-8");
    uint8_t qos = r.byte();
    if (r.ok() && f.filter.empty()) r.fail("empty topic filter");
    if (r.ok() && qos > 2) r.fail("invalid requested QoS");
    f.qos = qos;
    s.filters.push_back(f);
  }
  if (r.ok() && s.filters.empty()) r.fail("no topic filters");
  out = std::move(s);
}

void readSuback(Reader& r, Packet& out) {
  Suback s;
  s.packetId = r.packetId();
  s.returnCodes = r.rest();
  // A code other than 0, 1, 2 and 0x80 breaks the standard, but the request
  // still completes with it: callers treat every code alike.
  if (r.ok() && s.returnCodes.empty()) r.fail("no return codes");
  out = s;
}

void readUnsubscribe(Reader& r, Packet& out) {
  Unsubscribe u;
  u.packetId = r.packetId();
  while (r.ok() && !r.atEnd()) {
    auto f = r.utf8("topic filter is not valid UTF-8");
    if (r.ok() && f.empty()) r.fail("empty topic filter");
    u.filters.push_back(f);
  }
  if (r.ok() && u.filters.empty()) r.fail("no topic filters");
  out = std::move(u);
}

template <typename P>
void readId(Reader& r, Packet& out) {
  P p;
  p.packetId = r.packetId();
  r.end();
  out = p;
}

// Types 0 and 15 have no case here because decodePacket() rejects them first.
void readBody(PacketType type, uint8_t flags, Reader& r, Packet& out) {
  switch (type) {
    case PacketType::kConnect:
      return readConnect(r, out);
    case PacketType::kConnack: {
      uint8_t ack = r.byte();
      uint8_t code = r.byte();
      if (ack & 0xfe) r.fail("reserved acknowledge flags set");
      r.end();
      out = Connack{(ack & 1) != 0, code};
      return;
    }
    case PacketType::kPublish:
      return readPublish(r, flags, out);
    case PacketType::kPuback:
      return readId<Puback>(r, out);
    case PacketType::kPubrec:
      return readId<Pubrec>(r, out);
    case PacketType::kPubrel:
      return readId<Pubrel>(r, out);
    case PacketType::kPubcomp:
      return readId<Pubcomp>(r, out);
    case PacketType::kSubscribe:
      return readSubscribe(r, out);
    case PacketType::kSuback:
      return readSuback(r, out);
    case PacketType::kUnsubscribe:
      return readUnsubscribe(r, out);
    case PacketType::kUnsuback:
      return readId<Unsuback>(r, out);
    case PacketType::kPingreq:
      r.end();
      out = Pingreq{};
      return;
    case PacketType::kPingresp:
      r.end();
      out = Pingresp{};
      return;
    case PacketType::kDisconnect:
      r.end();
      out = Disconnect{};
      return;
  }
}

// The fixed flags each type must carry; PUBLISH's are checked with its body.
bool flagsValid(PacketType type, uint8_t flags) {
  switch (type) {
    case PacketType::kPublish:
      return true;
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return flags == 0x02;
    default:
      return flags == 0;
  }
}

// The head of a PUBLISH over the size limit: its topic and packet
// identifier, read as soon as they are in `body`; the payload is left out.
template <typename Malformed>
DecodeStatus decodeOversizedPublish(std::string_view body, uint32_t length, uint8_t flags,
                                    Packet& out, Malformed malformed) {
  if (body.size() < 2) return DecodeStatus::kNeedMore;
  // Two length bytes plus the topic, plus two for a packet identifier above QoS 0. A 5-byte topic
  // at QoS 1 makes a head of 9, so a remaining length of 1000 leaves a payloadSize of 991.
  size_t head = 2 + (static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]));
  if ((flags >> 1 & 3) != 0) head += 2;
  // Tested before waiting for more input, so an impossible topic length fails at once.
  if (head > length) return malformed("string longer than packet");
  if (body.size() < head) return DecodeStatus::kNeedMore;
  Reader r(body.substr(0, head));
  readPublish(r, flags, out);
  // Has to precede std::get: after an early return `out` may hold another alternative, and
  // std::get would throw.
  if (!r.ok()) return malformed(r.reason());
  auto& p = std::get<Publish>(out);
  p.oversized = true;
  p.payloadSize = static_cast<uint32_t>(length - head);
  return DecodeStatus::kPacket;
}

}  // namespace

// Checks run in the order the bytes arrive, so a bad type, bad flags or an excessive length is
// reported without waiting for the body.
DecodeStatus decodePacket(std::string_view in, Packet& out, size_t& used, std::string& error,
                          uint32_t maxPacketSize) {
  if (in.empty()) return DecodeStatus::kNeedMore;
  auto first = static_cast<uint8_t>(in[0]);
  auto type = static_cast<PacketType>(first >> 4);
  uint8_t flags = first & 0x0f;
  auto malformed = [&](std::string_view what) {
    error = "malformed ";
    error += toString(type);
    error += " packet: ";
    error += what;
    return DecodeStatus::kError;
  };
  if (first >> 4 == 0 || first >> 4 == 15) {
    error = "malformed packet: reserved packet type " + std::to_string(first >> 4);
    return DecodeStatus::kError;
  }
  if (!flagsValid(type, flags)) return malformed("reserved flags set");
  uint32_t length = 0;
  size_t varintSize = 0;
  switch (decodeVarint(in.substr(1), length, varintSize)) {
    case VarintStatus::kNeedMore:
      return DecodeStatus::kNeedMore;
    case VarintStatus::kTooLong:
      return malformed("remaining length longer than 4 bytes");
    case VarintStatus::kOk:
      break;
  }
  size_t header = 1 + varintSize;
  if (length > maxPacketSize) {
    if (type != PacketType::kPublish) return malformed("remaining length exceeds the limit");
    auto status = decodeOversizedPublish(in.substr(header), length, flags, out, malformed);
    if (status == DecodeStatus::kPacket) used = header + length;
    return status;
  }
  // The subtraction can't wrap, since the header bytes were just read from `in`.
  if (in.size() - header < length) return DecodeStatus::kNeedMore;
  // The Reader gets exactly this packet's bytes, so a wrong inner length can't reach into the next
  // packet.
  Reader r(in.substr(header, length));
  readBody(type, flags, r, out);
  if (!r.ok()) return malformed(r.reason());
  used = header + length;
  return DecodeStatus::kPacket;
}

// Moves the unread bytes to the front, then adjusts the size. buf_.size() is the room available;
// the bytes received lie between begin_ and end_.
std::span<char> Decoder::prepare(size_t n) {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Give back the room a huge packet left behind once it is gone.
  if (buf_.size() > (1u << 20) && end_ + n < buf_.size() / 4) {
    std::string smaller(end_ + n, '\0');
    std::memcpy(smaller.data(), buf_.data(), end_);
    buf_.swap(smaller);
  }
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return {buf_.data() + end_, buf_.size() - end_};
}

// `n` must not exceed the span that the preceding prepare() returned.
void Decoder::commit(size_t n) { end_ += n; }

void Decoder::feed(std::string_view bytes) {
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Works in two states: with skip_ at 0 it decodes at begin_, otherwise it is still discarding an
// oversized PUBLISH. `out` is meaningful only on kPacket, as it may have been written before
// another status is returned.
DecodeStatus Decoder::next(Packet& out) {
  if (!error_.empty()) return DecodeStatus::kError;
  if (skip_ == 0) {
    size_t used = 0;
    auto status = decodePacket(std::string_view(buf_.data() + begin_, end_ - begin_), out, used,
                               error_, max_);
    // On kNeedMore begin_ stays put, so the next call decodes the same packet again from its first
    // byte.
    if (status != DecodeStatus::kPacket) return status;
    auto* p = std::get_if<Publish>(&out);
    if (p == nullptr || !p->oversized) {
      begin_ += used;
      return status;
    }
    // Keep the head, read past the rest.
    topic_.assign(p->topic);
    skipped_ = *p;
    skipped_.topic = topic_;
    skip_ = used;
  }
  // `used` counted the whole packet, header included. With 5000 bytes to skip and 1200 held, all
  // 1200 go now and 3800 remain for later calls.
  size_t n = std::min(skip_, end_ - begin_);
  begin_ += n;
  skip_ -= n;
  if (skip_ > 0) return DecodeStatus::kNeedMore;
  out = skipped_;
  return DecodeStatus::kPacket;
}

}  // namespace mqtt
