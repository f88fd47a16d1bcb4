// The protocol engine of one MQTT connection, without sockets, clocks or
// threads: bytes and `now` in, events and bytes out. It owns the decoder of
// what the broker sends (bounded by the maximum packet size), the handshake
// (pending, accepted or refused) and its deadline, the keep-alive and the
// ping timeout, the packet identifiers of the SUBSCRIBEs that wait for their
// SUBACK, the acknowledgement of a PUBLISH, DISCONNECT and its finality, and
// every text that tells why a connection failed at the protocol's level. Its
// runner reads the stream straight into the session's receive buffer, takes
// the events one by one, writes the bytes the session appends to its
// buffers and sleeps until nextDeadline(). Requests are known by their
// packet identifier: whoever waits for one is the runner's business.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mqtt/clock.h"
#include "lib/mqtt/codec.h"
#include "lib/mqtt/reason.h"
#include "lib/sys/result.h"

namespace mqtt {

/// The keep-alive check interval: `check` when keepAlive > 2 * check, else
/// half the keep-alive (at least 1 ms).
milliseconds keepAliveCheckInterval(milliseconds keepAlive, milliseconds check);

struct SessionConfig {
  std::string clientID, username;
  /// A view of the password's one copy, which the client keeps; read only by
  /// start(), so that no other copy of it is made but inside the CONNECT.
  std::string_view password;
  bool cleanSession = true;
  uint8_t protocolLevel = 4;  ///< 4: "MQTT" 3.1.1; 3: "MQIsdp" 3.1
  milliseconds keepAlive{30'000};
  milliseconds pingTimeout{10'000};
  milliseconds checkInterval{5'000};  ///< already reduced by keepAliveCheckInterval
};

/// The CONNECT for `config`: user name flag exactly when the user name is
/// non-empty, password flag exactly when both are non-empty, keep-alive in
/// whole seconds rounded up. Views point into `config`.
Connect makeConnect(const SessionConfig& config);

/// "" for CONNACK code 0, else the refusal's text.
std::string connackError(uint8_t returnCode);

/// "" for a SUBACK code that grants a QoS (0, 1 or 2), else
/// "subscription refused by the broker (return code 0x80)" with the code in
/// two lower-case hexadecimal digits.
std::string subackError(uint8_t returnCode);

/// Whether a handshake that failed with `reason` is made again at once at
/// MQTT 3.1 (level 3), on a new connection: only while no connection has
/// ever succeeded (`knownLevel` is 0, else the level of the first success,
/// which every later attempt uses), only when the broker was reached
/// (`reached`: the CONNECT went out) and only when TLS was not the reason,
/// so that it may be the broker that turned 3.1.1 away.
bool fallBackToMqtt31(uint8_t knownLevel, bool reached, Reason reason);

/// What the bytes received ask of the runner.
struct Inbound {
  enum Kind {
    kNeedMore,    ///< no whole packet is held: read more from the stream
    kNone,        ///< a packet handled inside (PINGRESP, a stray acknowledgement, ...)
    kConnected,   ///< the handshake succeeded
    kDeliver,     ///< `publish` goes to the handlers; acknowledge() after them
    kSubscribed,  ///< the SUBSCRIBE `packetId` has its SUBACK, with `returnCode`
    kLost,        ///< the connection is over: `end`
  };
  Kind kind = kNeedMore;
  const Publish* publish = nullptr;  ///< valid until the next prepareReceive() or receive()
  uint16_t packetId = 0;
  uint8_t returnCode = 0;
  End end;
};

class Session {
 public:
  enum class Handshake {
    kPending,   ///< until the CONNACK, or until the handshake fails
    kAccepted,  ///< a CONNACK 0 came; stays so after the connection ends
    kRefused,   ///< refused by the broker, or ended before an acceptance
  };

  /// The handshake must be over by `handshakeDeadline`.
  explicit Session(SessionConfig config, TimePoint handshakeDeadline = TimePoint::max());
  /// Only before anything is received: a packet being read past keeps a view
  /// of its topic inside the decoder.
  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;

  /// Appends CONNECT to `out`; the first packet received must be its CONNACK.
  /// Fails (kInvalid) with "connect: a CONNECT field is longer than 65535
  /// bytes". Reserves room first, so that `out` never moves while it is
  /// written and holds the password in one buffer only, which the caller
  /// wipes.
  sys::Result<void> start(std::string& out);

  Handshake handshake() const { return handshake_; }
  bool connected() const { return handshake_ == Handshake::kAccepted; }
  TimePoint handshakeDeadline() const { return handshakeDeadline_; }
  /// The connection ended for a reason outside the protocol (the stream's
  /// end, an abort, a close): a pending handshake is refused from here on;
  /// an accepted one stays accepted.
  void endHandshake();

  // ---- receiving ----

  /// Packets over `maxPacketSize` bytes (remaining length) are never held: a
  /// larger PUBLISH is read past and delivered without its payload, anything
  /// else is malformed. Set before the first byte is received.
  void setMaxPacketSize(uint32_t maxPacketSize) { decoder_ = Decoder(maxPacketSize); }
  /// Room for at least `n` more received bytes, to read the stream straight
  /// into; commitReceive() then says how many came. Invalidates the views of
  /// the packet taken before.
  std::span<char> prepareReceive(size_t n) { return decoder_.prepare(n); }
  void commitReceive(size_t n) { decoder_.commit(n); }
  /// Takes the next packet received, at `now`, and says what it asks for;
  /// appends any reply (PUBCOMP) to `out`. kNeedMore while no whole packet
  /// is held. Received bytes that are no valid packet end the connection
  /// (kLost, Reason::kProtocol) with the decoder's text, for good. Before
  /// the CONNACK, anything
  /// but a CONNACK 0 ends the handshake as refused: "expected CONNACK,
  /// received PUBLISH", or the refusal's text (connackError,
  /// Reason::kBrokerRefused). Afterwards a
  /// packet that no broker sends ends the connection: "unexpected CONNACK
  /// packet from the broker". Once the handshake was refused, packets are
  /// taken and ignored (kNone).
  Inbound receive(TimePoint now, std::string& out);

  /// Bytes of a packet were written at `now`.
  void noteWrite(TimePoint now) { lastWrite_ = now; }

  // ---- timers ----

  /// When onTimer() must next run: the handshake's deadline until the
  /// CONNACK, then nextUsefulCheck(); TimePoint::max() once the handshake
  /// was refused or DISCONNECT is out.
  TimePoint nextDeadline() const;
  /// When the keep-alive check next wants to run; TimePoint::max() with
  /// keep-alive 0.
  TimePoint nextCheck() const { return nextCheck_; }
  /// The first of the scheduled checks (nextCheck() and every interval
  /// after it) at which onTimer() can find something to do. The ones before
  /// it find nothing, whatever is read or written meanwhile, since traffic
  /// only moves the keep-alive later: an idle runner sleeps until this one.
  TimePoint nextUsefulCheck() const;
  /// The timer; an end whose reason is kNone when the connection goes on.
  /// Before the CONNACK: "handshake: timed out" (kTimedOut) once `now` has
  /// reached the handshake's deadline, which refuses the handshake. After
  /// it, the keep-alive: appends PINGREQ to `out` when 'keepAlive' has
  /// passed since the last write or the last read and none is outstanding;
  /// ends with "pingresp not received, disconnecting" (kPingTimeout) when
  /// one has been outstanding for pingTimeout or more.
  End onTimer(TimePoint now, std::string& out);

  // ---- requests ----

  /// Appends SUBSCRIBE for one filter to `out` under a free packet
  /// identifier, which it returns and keeps until the SUBACK (kSubscribed)
  /// or withdraw(). Fails (kInvalid), appending and keeping nothing, with
  /// "no message IDs available", "subscribe: filter longer than 65535 bytes
  /// or QoS above 2", or "not Connected" once DISCONNECT is out.
  sys::Result<uint16_t> subscribe(std::string_view filter, uint8_t qos, std::string& out);
  /// Forgets a SUBSCRIBE that never went out and frees its identifier;
  /// false when it was no longer waiting.
  bool withdraw(uint16_t packetId);

  /// Appends the acknowledgement that `publish` asks for: PUBACK at QoS 1,
  /// PUBREC at QoS 2, nothing at QoS 0.
  void acknowledge(const Publish& publish, std::string& out);
  /// Appends DISCONNECT, once: from then on the session appends nothing more
  /// (no acknowledgement, PUBCOMP, PINGREQ or SUBSCRIBE). Returns whether it
  /// appended it now.
  bool disconnect(std::string& out);
  bool disconnected() const { return disconnected_; }

  /// Claims a free packet identifier (1 to 65,535), none when all are in use.
  std::optional<uint16_t> claimId();
  void releaseId(uint16_t id);

  const SessionConfig& config() const { return config_; }

 private:
  Inbound onPacket(const Packet& packet, TimePoint now, std::string& out);
  void scheduleCheck(TimePoint now);
  // Appends `packet` unless DISCONNECT is out.
  void append(const Packet& packet, std::string& out);

  SessionConfig config_;
  TimePoint handshakeDeadline_;
  Handshake handshake_ = Handshake::kPending;
  bool disconnected_ = false;  // DISCONNECT is out: nothing may follow it
  Decoder decoder_;
  Packet packet_;  // the last one received; a delivered PUBLISH points into it
  TimePoint lastRead_{}, lastWrite_{}, nextCheck_{}, pingSent_{};
  bool pingOutstanding_ = false;
  std::bitset<65536> used_;
  std::bitset<65536> subscribing_;  // SUBSCRIBEs waiting for their SUBACK
  uint16_t lastId_ = 0;
};

}  // namespace mqtt
