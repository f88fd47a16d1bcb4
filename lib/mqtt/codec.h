// MQTT 3.1.1 control packets, both directions: structs, encoders that append
// to a caller's buffer, and an incremental stream decoder. No I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mqtt {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack,
  kPublish,
  kPuback,
  kPubrec,
  kPubrel,
  kPubcomp,
  kSubscribe,
  kSuback,
  kUnsubscribe,
  kUnsuback,
  kPingreq,
  kPingresp,
  kDisconnect,
};

/// "CONNECT", "PUBLISH", ...; "reserved" for 0 and 15.
std::string_view toString(PacketType type);

constexpr uint32_t kMaxRemainingLength = 268'435'455;

struct Connect {
  std::string_view protocolName = "MQTT";  ///< "MQIsdp" with level 3 for MQTT 3.1
  uint8_t protocolLevel = 4;
  bool cleanSession = true;
  uint16_t keepAlive = 0;  ///< seconds
  std::string_view clientID;
  bool will = false;
  uint8_t willQos = 0;
  bool willRetain = false;
  std::string_view willTopic, willMessage;
  bool hasUsername = false;
  std::string_view username;
  bool hasPassword = false;
  std::string_view password;
};

struct Connack {
  bool sessionPresent = false;
  uint8_t returnCode = 0;
};

struct Publish {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packetId = 0;  ///< only for QoS 1 and 2
  /// Decoded only: the packet was over the decoder's size limit, so its
  /// payload was read past and not held (`payload` is empty); payloadSize
  /// says how large it was.
  bool oversized = false;
  uint32_t payloadSize = 0;
};

/// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: a packet identifier and nothing else.
template <PacketType T>
struct IdPacket {
  uint16_t packetId = 0;
};
using Puback = IdPacket<PacketType::kPuback>;
using Pubrec = IdPacket<PacketType::kPubrec>;
using Pubrel = IdPacket<PacketType::kPubrel>;
using Pubcomp = IdPacket<PacketType::kPubcomp>;
using Unsuback = IdPacket<PacketType::kUnsuback>;

struct TopicFilter {
  std::string_view filter;
  uint8_t qos = 0;
};

struct Subscribe {
  uint16_t packetId = 0;
  std::vector<TopicFilter> filters;
};

struct Suback {
  uint16_t packetId = 0;
  std::string_view returnCodes;  ///< one byte per filter: 0, 1, 2 or 0x80
};

struct Unsubscribe {
  uint16_t packetId = 0;
  std::vector<std::string_view> filters;
};

/// PINGREQ, PINGRESP, DISCONNECT: the fixed header alone.
template <PacketType T>
struct EmptyPacket {};
using Pingreq = EmptyPacket<PacketType::kPingreq>;
using Pingresp = EmptyPacket<PacketType::kPingresp>;
using Disconnect = EmptyPacket<PacketType::kDisconnect>;

/// The alternatives are in packet type order: index() + 1 is the type.
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe,
                            Suback, Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect>;

inline PacketType typeOf(const Packet& p) { return static_cast<PacketType>(p.index() + 1); }

/// Appends the packet's wire form to `out`. Returns false, leaving `out` as
/// it was, when a field does not fit the format (a string over 65,535 bytes,
/// a packet over the remaining-length limit, a QoS above 2, no filters).
bool encode(const Packet& packet, std::string& out);

/// Remaining-length varint: writes 1 to 4 bytes into `out`, returns the count;
/// 0 when `value` exceeds kMaxRemainingLength.
size_t encodeVarint(uint32_t value, char out[4]);

enum class VarintStatus { kOk, kNeedMore, kTooLong };
/// Reads a varint from the start of `in`: kTooLong when a fifth byte would be
/// needed. `used` counts the bytes it took.
VarintStatus decodeVarint(std::string_view in, uint32_t& value, size_t& used);

/// True for well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
/// nothing above U+10FFFF) without U+0000, as MQTT demands of its strings.
bool validMqttUtf8(std::string_view s);

enum class DecodeStatus { kPacket, kNeedMore, kError };

/// Decodes one whole packet from the start of `in`. On kPacket, `used` is the
/// packet's size and the views in `out` point into `in`. On kError, `error`
/// holds one line such as "malformed PUBLISH packet: topic is not valid UTF-8".
/// A PUBLISH whose remaining length exceeds `maxPacketSize` is decoded from
/// its head alone (topic and packet identifier) once that is in `in`: it
/// comes out `oversized`, without payload, and `used` is the whole packet's
/// size, which may be more than `in` holds: the caller discards the rest as it
/// arrives. Any other packet over the limit is an error as soon as its length
/// is read.
DecodeStatus decodePacket(std::string_view in, Packet& out, size_t& used, std::string& error,
                          uint32_t maxPacketSize = kMaxRemainingLength);

/// Incremental decoder over a stream of bytes. Its buffer grows only with the
/// bytes that arrive, never with what a header announces, and never holds more
/// of a packet than `maxPacketSize` (or an oversized PUBLISH's head): the
/// payload of an oversized PUBLISH is discarded as it is committed, and the
/// packet is taken once its last byte has arrived. An error is sticky: once
/// failed, it yields kError and the same text for good.
class Decoder {
 public:
  explicit Decoder(uint32_t maxPacketSize = kMaxRemainingLength) : max_(maxPacketSize) {}

  /// Writable room of at least `n` bytes after the bytes held, for reading a
  /// socket straight into the buffer; follow with commit(). Invalidates the
  /// views of packets taken before.
  std::span<char> prepare(size_t n);
  void commit(size_t n);
  /// Copies `bytes` in; also invalidates earlier views.
  void feed(std::string_view bytes);

  /// Takes the next whole packet. Views stay valid until prepare() or feed().
  DecodeStatus next(Packet& out);

  const std::string& error() const { return error_; }
  /// Bytes received and not yet taken as packets.
  size_t buffered() const { return end_ - begin_; }

 private:
  uint32_t max_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
  std::string error_;
  // An oversized PUBLISH being read past: bytes still to discard, and the
  // packet to hand out after them (its topic held in topic_).
  size_t skip_ = 0;
  Publish skipped_;
  std::string topic_;
};

}  // namespace mqtt
