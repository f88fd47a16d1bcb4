// The broker that the end-to-end tests run heatloom against. The tests use
// this interface alone, so that each of them can run against more than one
// broker implementation: Debian's mosquitto and aedes (Node.js, started by
// tests/brokers/second-broker).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace servicetest {

enum class BrokerKind { kMosquitto, kAedes };

/// "mosquitto" or "aedes", for test names.
std::string_view toString(BrokerKind kind);
/// For GoogleTest's parameter output.
inline void PrintTo(BrokerKind kind, std::ostream* os) { *os << toString(kind); }

using std::chrono::milliseconds;

class Broker {
 public:
  struct Options {
    /// User name -> password; empty: anonymous clients are accepted. aedes
    /// takes one user at most.
    std::map<std::string, std::string> users;
    int port = 0;  ///< 0: a free loopback port
    /// aedes only: every subscription is refused (SUBACK 0x80), as when an
    /// ACL denies it. Mosquitto 2.0 grants a subscription that its ACL
    /// denies and then delivers nothing, so it cannot show a refusal.
    bool refuseSubscriptions = false;
  };

  virtual ~Broker() = default;

  virtual int port() const = 0;
  /// Starts it again on the same port; returns once it listens.
  virtual void start() = 0;
  /// Stops it; connected clients see their connection closed.
  virtual void stop() = 0;

  /// Waits until clients named "heatloom-..." have been accepted `count`
  /// times in all.
  virtual bool waitAccepted(size_t count, milliseconds limit) = 0;
  /// Waits until `count` CONNECTs have been refused for their credentials.
  virtual bool waitRefused(size_t count, milliseconds limit) = 0;
  /// Waits until a heatloom client has sent DISCONNECT and its connection
  /// has ended; false as well when a connection ended without it.
  virtual bool waitCleanDisconnect(milliseconds limit) = 0;
  /// The user name of the last accepted heatloom client; empty for none.
  virtual std::string lastUsername() const = 0;
  /// The broker's own log, for failure messages.
  virtual std::string log() const = 0;
};

/// Starts a broker of the given kind and returns once it listens. Aborts the
/// test binary with a message if it does not come up.
std::unique_ptr<Broker> startBroker(BrokerKind kind, Broker::Options options = {});
/// Starts mosquitto.
inline std::unique_ptr<Broker> startBroker(Broker::Options options = {}) {
  return startBroker(BrokerKind::kMosquitto, std::move(options));
}

}  // namespace servicetest
