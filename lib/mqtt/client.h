// An MQTT 3.1.1 client over TCP or TLS: one broker, automatic reconnection,
// subscriptions with a handler per filter, in-order delivery on one thread
// with the acknowledgement sent after the handlers have returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/mqtt/codec.h"
#include "lib/mqtt/router.h"
#include "lib/mqtt/stream.h"
#include "lib/mqtt/time_source.h"
#include "lib/mqtt/tls.h"
#include "lib/mqtt/token.h"

namespace mqtt {

using std::chrono::milliseconds;

class Client;

struct ClientOptions {
  /// "tcp://host:port"; user info in it replaces username/password. The
  /// client's copy (options()) is emptied when it holds a password, and so
  /// is its copy of `password`.
  std::string broker;
  std::string clientID;
  std::string username;  ///< sent when non-empty
  std::string password;  ///< sent when it and the user name are non-empty
  bool cleanSession = true;

  milliseconds keepAlive{30'000};  ///< CONNECT carries it in whole seconds, rounded up
  milliseconds pingTimeout{10'000};
  /// Keep-alive check interval; used as is when keepAlive > 2 * it, else the
  /// check runs every keepAlive / 2.
  milliseconds keepAliveCheck{5'000};
  milliseconds connectTimeout{30'000};  ///< deadline of each handshake, dial included
  milliseconds dialTimeout{30'000};     ///< limit of each TCP connect

  bool connectRetry = false;                  ///< retry the first connection until it succeeds
  milliseconds connectRetryInterval{30'000};  ///< fixed wait between first-connection attempts
  bool autoReconnect = true;
  milliseconds reconnectBase{1'000};           ///< first wait of both delay series
  milliseconds maxReconnectInterval{600'000};  ///< cap of both delay series
  milliseconds quickLossWindow{6'000};         ///< loss within this + previous wait: back off
  milliseconds failureResetSlack{60'000};      ///< failure later than this + last wait: reset
  milliseconds subscribeHandOver{30'000};      ///< longest wait for the socket to take a SUBSCRIBE
  /// The largest remaining length of a packet that is held. A larger PUBLISH
  /// is read past as it arrives, reaches the handlers without its payload
  /// (Message::oversized) and is acknowledged; any other larger packet ends
  /// the connection. The default is the protocol's own limit.
  uint32_t maxPacketSize = kMaxRemainingLength;
  /// TLS on every connection when tls.enabled: the handshake follows the
  /// dial (inside the SOCKS5 tunnel when there is one) and counts against
  /// connectTimeout.
  TlsOptions tls;

  /// Called after every successful connection, on a new thread of its own.
  /// Whatever it throws loses that connection, with the error "onConnect: "
  /// and the exception's what(), "out of memory" or "unknown exception".
  std::function<void(Client&)> onConnect;
  /// Called after every loss of an established connection, on a new thread
  /// of its own; never for failed attempts nor for disconnect(). Whatever it
  /// throws is dropped.
  std::function<void(Client&, const std::string& error)> onConnectionLost;
  /// Called on the attempt's thread after each connection attempt that TLS
  /// failed: its files, its handshake, or the broker's alert before CONNACK
  /// (see startTls() in tls.h for the texts). Other failed attempts are
  /// silent. Must not block; whatever it throws is dropped.
  std::function<void(const std::string& error)> onTlsFailure;
  /// Called on each connection's loop thread with true when the loop wakes
  /// to work (a message and its handlers, a timer, a request) and with false
  /// before it sleeps again: for a watchdog, to which a stuck handler or a
  /// wedged loop stays busy. Must not block.
  std::function<void(bool busy)> onLoopBusy;

  /// The clock that every wait of the client and its connections keeps
  /// (nullptr: the steady clock); tests give a fake one.
  TimeSource* time = nullptr;
  /// Opens the byte stream of one connection attempt by `deadline`, unless
  /// `cancelFd` becomes readable; a failure is a failed attempt with its
  /// text. Empty: TCP to the broker's address (through a SOCKS5 proxy when
  /// the environment names one), then TLS when tls.enabled. Tests give
  /// streams in memory.
  using Transport =
      std::function<sys::Result<std::unique_ptr<Stream>>(TimePoint deadline, int cancelFd)>;
  Transport transport;
};

/// Thread-safe; every method may be called from any thread, handlers and
/// callbacks included.
class Client {
 public:
  /// Copies the options; no network traffic yet.
  explicit Client(ClientOptions options);
  /// Cancels whatever is under way and joins every thread the client started,
  /// callback threads included. Does not send DISCONNECT: call disconnect().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Starts connecting in the background. The token completes with
  /// "no servers defined to connect to" at once when the broker is no valid
  /// URL; otherwise when a connection succeeds (with connectRetry, attempts
  /// repeat every connectRetryInterval until then; without it, the first
  /// failure completes the token with its error).
  TokenPtr connect();

  /// Subscribes `filter` at `qos` and registers `handler` for it. Returns once
  /// SUBSCRIBE has been written or the request refused. Errors: "not
  /// Connected"; "not currently connected and subscriptions are not resumed"; "invalid
  /// Topic; multi-level wildcard must be last level"; "no message IDs
  /// available"; "subscribe was broken by timeout"; "connection lost before
  /// Subscribe completed". A SUBACK completes it, with the error
  /// "subscription refused by the broker (return code 0xNN)" when its code
  /// grants no QoS (Token::returnCode keeps the code).
  TokenPtr subscribe(std::string filter, uint8_t qos, MessageHandler handler);

  /// Ends the connection that the subscribe of `subscription` went out on,
  /// if it is still the established one, as if the broker had broken it:
  /// onConnectionLost gets `reason`, pending subscribes complete with
  /// "connection lost before Subscribe completed", and the client
  /// reconnects as after any loss. Does nothing when that connection has
  /// ended or been replaced, or the subscribe never reached a connection.
  void dropConnection(const Token& subscription, const std::string& reason);

  /// True while connected, while connecting with retries on, and from a loss
  /// through the whole reconnection; false before connect() and from
  /// disconnect() on.
  bool isConnected() const;

  /// Stops taking messages, lets a handler in progress finish, sends
  /// DISCONNECT when connected, closes and ends reconnection. A connection
  /// attempt under way may finish within `quiesce` and then gets DISCONNECT.
  /// Returns within `quiesce`; never calls onConnectionLost.
  void disconnect(milliseconds quiesce);

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
