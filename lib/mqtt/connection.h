// One MQTT connection, from its CONNECT to its end, on one thread of its own
// ("mqtt-loop"), over a byte stream (stream.h) and a clock (time_source.h)
// that it is given, running a Session (session.h).
//
// The session is the protocol: it decodes what arrives, knows the handshake's
// state, the keep-alive and the deadlines, the packet identifiers and the
// tokens of the SUBSCRIBEs that wait for their SUBACK, and makes every byte
// that goes out; once it has made DISCONNECT it makes nothing more. The
// connection moves bytes and time between it and the stream, runs the
// handlers, completes the tokens the session hands back (outside its lock)
// and hands requests from other threads to the loop.
//
// The loop is the only thread that touches the stream: it waits in one
// poll(2) on the stream's socket, an eventfd for requests from other threads
// and the session's next deadline, and does all reading, delivery to the
// handlers, writing and timekeeping. It sends CONNECT and reads the CONNACK
// under the handshake's deadline; from then on it reads what arrives straight
// into the session, runs the handlers of each message inline and writes the
// acknowledgement once they have returned. A reading costs one wake-up.
//
// Writes never wait: what the socket does not take waits in the stream,
// and the loop polls for POLLOUT under the same deadlines. While output
// waits the loop reads nothing, so a broker that stops reading holds back
// its own messages, memory stays bounded, and the ping timeout ends the
// connection. While a handler runs nobody reads either: the broker's packets
// wait in the socket, which is the backpressure the protocol expects.
//
// Other threads ask through requests: subscribe() hands a SUBSCRIBE to the
// loop and waits for it to be taken; close() asks for DISCONNECT and waits
// for the end within its quiesce; abort() and lose() end the connection.
// Only a close whose quiesce ends while a handler holds the loop takes the
// stream over from it, to write DISCONNECT ahead of the handler; the loop
// then never touches the stream again.
//
// Memory is bounded by the session's maximum packet size: a larger PUBLISH is
// read past, not held, and reaches the handlers without its payload.
//
// No exception leaves the loop: one thrown by a handler or while reading,
// writing or keeping time ends the connection as lost, with the exception's
// text as the error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/mqtt/router.h"
#include "lib/mqtt/session.h"
#include "lib/mqtt/sockio.h"
#include "lib/mqtt/stream.h"
#include "lib/mqtt/time_source.h"
#include "lib/mqtt/token.h"

namespace mqtt {

class Connection {
 public:
  /// Called once on the loop thread when an established connection fails
  /// on its own (not after close() or abort()), with the error's text.
  using LostFn = std::function<void(Connection*, const std::string& error)>;
  /// Called on the loop thread with true when it wakes to work and with
  /// false before it sleeps again, for a watchdog. Must not block.
  using BusyFn = std::function<void(bool busy)>;

  /// Takes the connected stream and the session that is to shake hands on
  /// it, by the session's handshake deadline; keeps time by `time`.
  Connection(std::unique_ptr<Stream> stream, Session session, const Router& router,
             uint32_t maxPacketSize, TimeSource& time, LostFn lost, BusyFn busy = {});
  /// Aborts, joins the loop and closes the stream.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Starts the loop, which begins with the handshake. Throws
  /// std::system_error when the loop cannot be started.
  void start();
  /// Blocks until the handshake is over: "" when the broker accepted the
  /// connection, else why it did not ("EOF", "handshake: timed out", the
  /// CONNACK's refusal, ...).
  std::string awaitHandshake();
  /// After a failed handshake: why TLS itself failed, if it did (a TLS 1.3
  /// broker refuses a client certificate only on the first read).
  std::string streamFailure() const;

  /// Hands SUBSCRIBE for one filter to the loop and waits until it is taken
  /// (on the loop's own thread, a handler's, it is taken at once).
  /// Completes `token` at once on failure: "no message IDs available",
  /// "subscribe was broken by timeout" when the loop has not begun to send
  /// it within `handOver` (other output waited for the socket), or the text
  /// given to failPending() once that has run. Otherwise the SUBACK
  /// completes it, or failPending() after a loss.
  void subscribe(std::string_view filter, uint8_t qos, const TokenPtr& token,
                 milliseconds handOver);

  /// The end asked for by the client's user: no further message goes to the
  /// handlers, the one in progress may finish and have its acknowledgement
  /// written, then DISCONNECT goes out (on an accepted connection) and the
  /// stream is shut down. Returns by `deadline` (at once on the loop's own
  /// thread); an acknowledgement not written by then is never written.
  void close(TimePoint deadline);
  /// Ends the connection at once; nothing more is written.
  void abort();
  /// Ends the connection as lost with `error`, as if the broker had broken
  /// it: the loop reports it through LostFn once the message in progress is
  /// done. Nothing happens once the connection has ended.
  void lose(const std::string& error);
  /// Waits until the loop has ended.
  void join();
  /// Completes every SUBSCRIBE still waiting with `error`, and every later
  /// one at once.
  void failPending(const std::string& error);

 private:
  struct Request {
    uint16_t packetId;
    std::string bytes;
  };

  void run();
  bool shakeHands();
  void handshakeFailed(std::string error);  // with mu_ held
  void serve();
  bool handle(Inbound& in);
  void deliver(const Publish& publish);
  void closeFromLoop(TimePoint deadline);
  bool send(std::string_view bytes);
  std::string readMore(bool& mayRead);
  short await(TimePoint due, bool wantRead);
  void wake();
  bool onLoopThread() const;
  void fail(const std::string& error);
  void failCaught() noexcept;

  // Set at construction, read by all.
  const std::unique_ptr<Stream> stream_;  // the loop's, until a close takes it over
  TimeSource& time_;
  const Router& router_;
  const LostFn lost_;
  const BusyFn busy_;
  const int wakeFd_;  // eventfd: requests for the loop; -1 if none could be had

  // The loop's alone.
  std::vector<HandlerPtr> handlers_;  // of the message in progress
  std::string replies_;               // the session's answers and the acknowledgement

  std::thread loop_;
  std::mutex joinMu_;

  // Guarded by mu_: what the loop and the callers share.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change below
  // A refused handshake and its error_ are set in one hold of mu_, for
  // awaitHandshake(). The session's receive buffer and the packet it last
  // decoded are the loop's alone: the loop reads the stream into the one
  // and runs the handlers on the other without the lock.
  Session session_;
  std::deque<Request> requests_;  // SUBSCRIBEs not yet taken by the loop
  bool inHandler_ = false;        // the loop is running a message's handlers
  bool closing_ = false;          // close() asked for DISCONNECT by closeBy_
  TimePoint closeBy_{};
  bool takenOver_ = false;   // a close wrote DISCONNECT itself: the loop keeps off the stream
  bool ended_ = false;       // the connection is over (lost, refused, closed or aborted)
  bool loopDone_ = false;    // the loop has returned
  std::string error_;        // why it ended on its own; empty after close() and abort()
  std::string failedError_;  // set by failPending
  std::string streamFailure_;
  std::thread::id loopId_;
};

}  // namespace mqtt
