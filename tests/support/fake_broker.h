// A scripted MQTT broker for tests: it listens on a free loopback port and
// lets the test play each accepted connection step by step. It reads the
// client's packets with the project's decoder but builds its own packets
// from the small generators below, so that an encoder fault cannot hide on
// both sides.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mqtt/codec.h"

namespace testsupport {

using std::chrono::milliseconds;

/// Hand-built broker packets.
std::string connack(uint8_t returnCode, bool sessionPresent = false);
std::string suback(uint16_t packetId, uint8_t returnCode);
std::string publish(std::string_view topic, std::string_view payload, uint8_t qos = 0,
                    uint16_t packetId = 0, bool retain = false, bool dup = false);
std::string pingresp();
/// The bytes with these values, for writing packets out byte by byte.
std::string bytes(std::initializer_list<int> values);

/// One accepted client connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  /// The next packet from the client within `limit`: nullopt on timeout, on
  /// the client closing (see eof()) or on bytes that do not decode. The
  /// packet's views stay valid until the next call.
  std::optional<mqtt::Packet> next(milliseconds limit = milliseconds(5000));
  /// Like next(), but skips PINGREQ packets (answering none of them).
  std::optional<mqtt::Packet> nextIgnoringPings(milliseconds limit = milliseconds(5000));
  /// The wire bytes of the packet that next() returned last.
  const std::string& raw() const { return raw_; }
  /// The next packet must be of type T; nullopt otherwise.
  template <typename T>
  std::optional<T> expect(milliseconds limit = milliseconds(5000)) {
    auto p = next(limit);
    if (!p || !std::holds_alternative<T>(*p)) return std::nullopt;
    return std::get<T>(*p);
  }
  /// Reads CONNECT and answers CONNACK with `returnCode`. Returns the CONNECT.
  std::optional<mqtt::Connect> handshake(uint8_t returnCode = 0);

  /// True once the client has closed its side (seen by next()).
  bool eof() const { return eof_; }
  /// Waits until the client closes the connection, up to `limit`, reading
  /// and dropping whatever it still sends.
  bool waitClosed(milliseconds limit = milliseconds(5000));

  /// Sends raw bytes; false if the socket refuses them.
  bool send(std::string_view bytes);
  /// Closes the connection now.
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_, raw_;
  bool eof_ = false;
};

class FakeBroker {
 public:
  /// Listens on a free loopback port.
  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  /// "tcp://127.0.0.1:<port>"
  std::string url() const;
  /// The next client connection within `limit`, or nullptr.
  std::unique_ptr<Peer> accept(milliseconds limit = milliseconds(5000));
  /// Stops listening: later connects are refused.
  void closeListener();
  /// Listens again on the same port.
  void reopen();

 private:
  int listenFd_ = -1;
  int port_ = 0;
};

/// A plain MQTT client for feeding a real broker: blocking socket, hand-built
/// packets. QoS 1 publishes wait for their PUBACK at flush().
class Publisher {
 public:
  /// Connects to 127.0.0.1:`port` with clean session and the given id.
  Publisher(int port, std::string clientID);
  ~Publisher();
  bool connected() const { return fd_ >= 0; }
  bool publish(std::string_view topic, std::string_view payload, uint8_t qos = 0,
               bool retain = false);
  /// Waits for the PUBACKs of all QoS 1 publishes so far.
  bool flush(milliseconds limit = milliseconds(10'000));
  void disconnect();

 private:
  int fd_ = -1;
  uint16_t nextId_ = 0;
  size_t unacked_ = 0;
  std::string out_;
  mqtt::Decoder decoder_;
};

}  // namespace testsupport
