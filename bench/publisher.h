// A bare MQTT 3.1.1 publisher on one loopback socket, built on the project's
// own codec: it packs many PUBLISH packets into one write, so that the load
// generator costs little beside the process under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/mqtt/codec.h"

namespace bench {

class Publisher {
 public:
  Publisher() = default;
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  /// Connects to 127.0.0.1:port (TCP_NODELAY, clean session, no keep-alive)
  /// and waits for the CONNACK. Returns an error text, "" on success.
  std::string connect(int port, std::string_view clientID);

  /// Encodes one PUBLISH behind those not yet written. QoS 1 takes the next
  /// packet identifier and counts as outstanding until its PUBACK is read.
  void add(std::string_view topic, std::string_view payload, uint8_t qos);
  /// Bytes added and not yet written.
  size_t pending() const { return out_.size(); }
  /// Writes everything added, blocking; false when the socket fails.
  bool flush();

  /// QoS 1 PUBLISH packets written or added and not yet acknowledged.
  size_t outstanding() const { return outstanding_; }
  /// Reads what the broker sent, waiting at most `timeoutMs` (0: only what
  /// is there now) for the first bytes; every PUBACK lowers outstanding().
  /// False when the socket fails or the broker sends something malformed.
  bool readAcks(int timeoutMs);

 private:
  int fd_ = -1;
  std::string out_;
  mqtt::Decoder in_;
  uint16_t nextId_ = 0;
  size_t outstanding_ = 0;
};

}  // namespace bench
