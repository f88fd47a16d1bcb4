// A recording TCP relay between heatloom and its broker, for the soak. It
// forwards every byte unchanged in both directions and decodes both streams
// with the project's codec: it notes each QoS 1 PUBLISH that the broker
// delivers (packet identifier, device, reading) and each PUBACK that heatloom
// sends back. At the moment a PUBACK arrives it reads the device's file in
// heatloom's output directory, so it can tell whether the file was written
// before the acknowledgement.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace soak {

class Relay {
 public:
  /// One acknowledged reading.
  struct Ack {
    uint32_t connection;  ///< 1 for the first connection relayed, and so on
    uint16_t packetId;
    std::string device;
    int64_t millidegrees;  ///< what the PUBLISH carried, times 1000
  };
  struct Stats {
    uint64_t connections = 0;     ///< accepted from heatloom
    uint64_t refused = 0;         ///< closed at once because the broker was down
    uint64_t delivered = 0;       ///< QoS 1 PUBLISH packets from the broker
    uint64_t acknowledged = 0;    ///< PUBACK packets from heatloom
    uint64_t unackedAtClose = 0;  ///< deliveries still unacknowledged when a connection ended
  };

  /// Listens on a free loopback port and relays each connection to
  /// 127.0.0.1:`brokerPort`. `outDir` is heatloom's output directory and
  /// `topicPrefix` the part of a temperature topic before the device.
  Relay(int brokerPort, std::string outDir, std::string topicPrefix);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }

  /// Held (the default): a connection that finds the broker down waits, its
  /// bytes kept, until brokerUp(). Not held: it is closed at once, which
  /// heatloom sees as a failed connection attempt.
  void setHold(bool hold) { hold_ = hold; }
  /// The broker is about to go away: from now on no connection is made to
  /// it. A dying broker's listening socket may still take a connection for
  /// a moment and then reset it, which would fail heatloom's attempt by
  /// chance; this keeps the soak's faults the ones it makes on purpose.
  void brokerDown() { up_ = false; }
  /// The broker listens again: connect the waiting connections.
  void brokerUp();

  Stats stats() const;
  std::vector<Ack> acks() const;
  /// What went wrong: a PUBACK before the file held its reading, a PUBACK
  /// for no outstanding delivery (a second acknowledgement), a stream that
  /// does not decode. One line each.
  std::vector<std::string> faults() const;
  /// Connections relayed right now, both ends open.
  size_t openConnections() const;
  /// Waits until every delivery so far has been acknowledged or has lost its
  /// connection; false after `limit`.
  bool waitAllAcknowledged(std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  struct Delivery {
    std::string device;  ///< empty: not a reading of the soak
    int64_t millidegrees = 0;
  };
  Delivery reading(std::string_view topic, std::string_view payload) const;
  void loop();
  void acceptOne();
  bool connectUp(Conn& c);
  bool pump(Conn& c, bool fromBroker);
  void inspect(Conn& c, bool fromBroker, std::string_view bytes);
  void onPuback(Conn& c, uint16_t id);
  void closeConn(Conn& c);
  void fault(std::string what);

  int brokerPort_;
  std::string outDir_, topicPrefix_;
  int listenFd_ = -1, wakeFd_ = -1, port_ = 0;
  std::atomic<bool> hold_{true}, up_{true}, stop_{false};

  mutable std::mutex mu_;  // guards what the accessors read
  mutable std::condition_variable cv_;
  Stats stats_;
  std::vector<Ack> acks_;
  std::vector<std::string> faults_;
  size_t open_ = 0;

  std::vector<Conn*> conns_;  // the relay thread's alone
  uint32_t nextConn_ = 0;
  std::thread thread_;
};

}  // namespace soak
