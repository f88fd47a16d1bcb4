// The protocol state of one MQTT connection, without sockets, clocks or
// threads: the handshake and its deadline, keep-alive bookkeeping, packet
// identifiers, SUBSCRIBE and its SUBACK, the acknowledgement of a PUBLISH and
// DISCONNECT. Time comes in as `now`; packets to send go out as bytes
// appended to a caller's buffer; a SUBACK comes back as the packet identifier
// of its SUBSCRIBE, which the runner maps to whatever waits for it.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mqtt/clock.h"
#include "lib/mqtt/codec.h"

namespace mqtt {

/// The keep-alive check interval: `check` when keepAlive > 2 * check, else
/// half the keep-alive (at least 1 ms).
milliseconds keepAliveCheckInterval(milliseconds keepAlive, milliseconds check);

struct SessionConfig {
  std::string clientID, username, password;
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

/// What a received packet asks of the runner.
struct Inbound {
  enum Kind {
    kNone,        ///< handled inside (PINGRESP, a stray acknowledgement, ...)
    kConnected,   ///< the handshake succeeded
    kDeliver,     ///< `publish` goes to the handlers; acknowledge after them
    kSubscribed,  ///< the SUBSCRIBE `packetId` is done: `error` (subackError), `returnCode`
    kLost,        ///< the connection is over: `error`
  };
  Kind kind = kNone;
  const Publish* publish = nullptr;
  uint16_t packetId = 0;
  int returnCode = -1;
  std::string error;
};

class Session {
 public:
  /// The handshake must be over by `handshakeDeadline`.
  explicit Session(SessionConfig config, TimePoint handshakeDeadline = TimePoint::max());
  /// Wipes the session's copy of the password.
  ~Session();
  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;  // would drop a password unwiped

  /// Appends CONNECT to `out`; the first packet received must be its CONNACK.
  /// Returns false if the CONNECT cannot be encoded (a field over 65,535 bytes).
  /// Wipes the session's copy of the password, which nothing needs after it.
  /// Reserves room first, so that `out` never moves while it is written and
  /// holds the password in one buffer only, which the caller wipes.
  bool start(std::string& out);
  bool connected() const { return connected_; }
  TimePoint handshakeDeadline() const { return handshakeDeadline_; }

  /// Handles one packet received at `now`. Appends any reply (PUBCOMP) to `out`.
  Inbound onPacket(const Packet& packet, TimePoint now, std::string& out);

  /// Bytes of a packet were written at `now`.
  void noteWrite(TimePoint now) { lastWrite_ = now; }

  /// When the timer must next call check(): the handshake's deadline until
  /// the CONNACK, then nextUsefulCheck().
  TimePoint nextTimer() const { return connected_ ? nextUsefulCheck() : handshakeDeadline_; }

  /// When check() next wants to run; TimePoint::max() with keep-alive 0.
  TimePoint nextCheck() const { return nextCheck_; }
  /// The first of the scheduled checks (nextCheck() and every interval
  /// after it) at which check() can find something to do. The ones before
  /// it find nothing, whatever is read or written meanwhile, since traffic
  /// only moves the keep-alive later: an idle runner sleeps until this one.
  TimePoint nextUsefulCheck() const;
  /// The timer's check. Before the CONNACK: "handshake: timed out" once
  /// `now` has reached the handshake's deadline, else "". After it, the
  /// keep-alive: appends PINGREQ to `out` when 'keepAlive' has passed since
  /// the last write or the last read and none is outstanding; returns
  /// "pingresp not received, disconnecting" when one has been outstanding
  /// for pingTimeout or more, else "".
  std::string check(TimePoint now, std::string& out);

  /// Appends SUBSCRIBE for one filter to `out` under a free packet
  /// identifier, stored in `packetId`; the identifier stays pending until
  /// its SUBACK, dropPending() or takePending(). Returns "", or why nothing
  /// was appended: "no message IDs available", "subscribe: filter longer
  /// than 65535 bytes or QoS above 2".
  std::string subscribe(std::string_view filter, uint8_t qos, uint16_t& packetId, std::string& out);
  /// Forgets a SUBSCRIBE that never went out and frees its identifier;
  /// false when it was no longer pending.
  bool dropPending(uint16_t packetId);
  /// The identifiers of all SUBSCRIBEs still waiting, in order, for failing
  /// them at a loss; frees them.
  std::vector<uint16_t> takePending();

  /// Appends the acknowledgement that `publish` asks for: PUBACK at QoS 1,
  /// PUBREC at QoS 2, nothing at QoS 0.
  static void acknowledge(const Publish& publish, std::string& out);
  /// Appends DISCONNECT.
  static void disconnect(std::string& out);

  /// Claims a free packet identifier (1 to 65,535), none when all are in use.
  std::optional<uint16_t> claimId();
  void releaseId(uint16_t id);

  const SessionConfig& config() const { return config_; }

 private:
  void scheduleCheck(TimePoint now);

  SessionConfig config_;
  TimePoint handshakeDeadline_;
  bool connected_ = false;
  TimePoint lastRead_{}, lastWrite_{}, nextCheck_{}, pingSent_{};
  bool pingOutstanding_ = false;
  std::bitset<65536> used_;
  uint16_t lastId_ = 0;
  std::bitset<65536> pending_;  // SUBSCRIBEs waiting for their SUBACK
};

}  // namespace mqtt
