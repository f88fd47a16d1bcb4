// The broker that the end-to-end tests run heatloom against. The tests use
// this interface alone, so that another broker implementation can stand in
// for mosquitto: add a class and pick it in startBroker().
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace servicetest {

using std::chrono::milliseconds;

class Broker {
 public:
  struct Options {
    /// User name -> password; empty: anonymous clients are accepted.
    std::map<std::string, std::string> users;
    int port = 0;  ///< 0: a free loopback port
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

/// Starts the broker of the tests (mosquitto) and returns once it listens.
std::unique_ptr<Broker> startBroker(Broker::Options options = {});

}  // namespace servicetest
