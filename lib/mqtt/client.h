// An MQTT 3.1.1 client over TCP or TLS: one broker, automatic reconnection,
// subscriptions with a handler per filter, in-order delivery on one thread
// with the acknowledgement sent after the handlers have returned.
//
// The client is one thread, its loop, from construction to destruction: it
// resolves the broker's name (on a short helper thread), dials, speaks SOCKS5
// and TLS, shakes hands, reads, delivers, writes, keeps time, backs off and
// reconnects, all in one poll(2). Other threads only ask: connect(),
// subscribe() and disconnect() put a request into one small queue and wake
// the loop, which completes their tokens. The callbacks and the handlers run
// on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mqtt/codec.h"
#include "lib/mqtt/reason.h"
#include "lib/mqtt/router.h"
#include "lib/mqtt/stream.h"
#include "lib/mqtt/time_source.h"
#include "lib/mqtt/token.h"
#include "lib/mqtt/url.h"

namespace mqtt {

using std::chrono::milliseconds;

class Client;

/// A failed connection attempt, as the client's user hears of it.
struct AttemptFailure {
  End end;  ///< why: a reason to branch on, and the line ("dial tcp ...: connection refused")
  int attempt = 1;  ///< attempts failed since connecting began or the connection was lost
  /// The wait before the next attempt; none when the client gives up.
  std::optional<milliseconds> next;
};

struct ClientOptions {
  /// The broker; none: connect() completes at once with "no servers defined
  /// to connect to". The client keeps the one copy of its password.
  std::optional<Broker> broker;
  std::string clientID;
  bool cleanSession = true;

  milliseconds keepAlive{30'000};  ///< CONNECT carries it in whole seconds, rounded up
  milliseconds pingTimeout{10'000};
  /// Keep-alive check interval; used as is when keepAlive > 2 * it, else the
  /// check runs every keepAlive / 2.
  milliseconds keepAliveCheck{5'000};
  milliseconds connectTimeout{30'000};  ///< deadline of each handshake, dial included
  milliseconds dialTimeout{30'000};     ///< limit of each TCP connect, lookup and proxy included

  bool connectRetry = false;                  ///< retry the first connection until it succeeds
  milliseconds connectRetryInterval{30'000};  ///< fixed wait between first-connection attempts
  bool autoReconnect = true;
  milliseconds reconnectBase{1'000};           ///< first wait of both delay series
  milliseconds maxReconnectInterval{600'000};  ///< cap of both delay series
  milliseconds quickLossWindow{6'000};         ///< loss within this + previous wait: back off
  milliseconds failureResetSlack{60'000};      ///< failure later than this + last wait: reset
  milliseconds subscribeHandOver{30'000};      ///< longest wait for the socket to take a SUBSCRIBE
  /// A subscription that the broker refuses (SUBACK 0x80) is asked for again
  /// on the same connection, after reconnectBase and twice as long each time
  /// up to maxReconnectInterval, until the broker grants it (onResubscribed)
  /// or the connection ends. The subscribe's token completes with the first
  /// refusal all the same.
  bool resubscribeRefused = false;
  /// The largest remaining length of a packet that is held. A larger PUBLISH
  /// is read past as it arrives, reaches the handlers without its payload
  /// (Message::oversized) and is acknowledged; any other larger packet ends
  /// the connection. The default is the protocol's own limit.
  uint32_t maxPacketSize = kMaxRemainingLength;

  /// Called on the loop after every successful connection, before connect()'s
  /// token completes. Must not block: it holds up the loop. Whatever it
  /// throws loses that connection, with the error "onConnect: " and the
  /// exception's what(), "out of memory" or "unknown exception".
  std::function<void(Client&)> onConnect;
  /// Called on the loop after every loss of an established connection, once
  /// its subscribes have completed and before reconnecting; never for failed
  /// attempts nor for disconnect(). Must not block; whatever it throws is
  /// dropped.
  std::function<void(Client&, const std::string& error)> onConnectionLost;
  /// Called on the loop after each failed connection attempt (an MQTT 3.1
  /// fallback on a new connection is part of its attempt). Must not block;
  /// whatever it throws is dropped.
  std::function<void(const AttemptFailure&)> onAttemptFailed;
  /// Called on the loop when a refused subscription that resubscribeRefused
  /// asked for again has been granted.
  std::function<void(std::string_view filter)> onResubscribed;
  /// Called on the loop with true when it wakes to work and with false
  /// before it sleeps again: for a watchdog, to which a stuck handler or a
  /// wedged loop stays busy. Must not block.
  std::function<void(bool busy)> onLoopBusy;

  /// The clock that every wait of the client keeps, its tokens' included
  /// (nullptr: the steady clock); tests give a fake one.
  TimeSource* time = nullptr;
  /// Opens the byte stream of one connection attempt in place of the dial
  /// and TLS, without waiting; a failure is a failed attempt. Tests give
  /// streams in memory.
  using Transport = std::function<sys::Result<std::unique_ptr<Stream>>()>;
  Transport transport;
};

/// Thread-safe; every method may be called from any thread, handlers and
/// callbacks included.
class Client {
 public:
  /// Takes the options and starts the loop; no network traffic yet. Throws
  /// std::system_error when the loop's thread or its eventfd cannot be had.
  explicit Client(ClientOptions options);
  /// Ends the loop at once (no DISCONNECT: call disconnect()), completes
  /// what waits, and joins it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Starts connecting. The token completes with "no servers defined to
  /// connect to" at once when there is no broker; otherwise when a
  /// connection succeeds (with connectRetry, attempts repeat every
  /// connectRetryInterval until then; without it, the first failure
  /// completes the token with its error).
  TokenPtr connect();

  /// Subscribes `filter` at `qos` and registers `handler` for it. Returns once
  /// SUBSCRIBE has been handed to the socket or the request refused. Errors:
  /// "not Connected"; "not currently connected and subscriptions are not
  /// resumed"; "invalid Topic; multi-level wildcard must be last level"; "no
  /// message IDs available"; "subscribe was broken by timeout"; "connection
  /// lost before Subscribe completed". A SUBACK completes it, with the error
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
  /// Returns within `quiesce` (at once on the loop itself); never calls
  /// onConnectionLost. When a handler still holds the loop at the end of
  /// the quiesce, the socket is shut down and nothing more is written.
  void disconnect(milliseconds quiesce);

  /// The clock of every wait of the client, for its user's waits too.
  TimeSource& time() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
