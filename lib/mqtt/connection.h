// One MQTT connection, from its CONNECT to its end, on two threads of its own,
// over a byte stream (stream.h) and a clock (time_source.h) that it is given.
//
// The reader ("mqtt-reader", reader_) is the only thread that ever reads the
// stream. It sends CONNECT and reads the CONNACK; from then on it decodes
// what arrives, runs the handlers of each message inline and writes the
// message's acknowledgement itself once they have returned. A reading costs
// one wake-up. While a handler runs nobody reads: the broker's packets wait
// in the stream, which is the backpressure the protocol expects, and a
// handler stuck past the ping timeout loses the connection.
//
// The timer ("mqtt-timer", timer_) only keeps time: the handshake's deadline,
// the keep-alive PINGREQ and the ping timeout, as the session schedules them.
// It sleeps until one of them is due or the connection ends.
//
// Whichever thread finds the connection broken records why and shuts the
// stream down, which wakes the reader; the reader reports the loss once the
// message in progress is done. close() runs on the caller's thread: it lets
// the message in progress finish within the quiesce, then writes DISCONNECT.
//
// Memory is bounded by the decoder's maximum packet size: a larger PUBLISH is
// read past, not held, and reaches the handlers without its payload.
//
// No exception leaves either thread: one thrown by a handler or while reading,
// writing or keeping time ends the connection as lost, with the exception's
// text as the error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/mqtt/codec.h"
#include "lib/mqtt/router.h"
#include "lib/mqtt/session.h"
#include "lib/mqtt/sockio.h"
#include "lib/mqtt/stream.h"
#include "lib/mqtt/time_source.h"
#include "lib/mqtt/token.h"

namespace mqtt {

class Connection {
 public:
  /// Called once on the reader thread when an established connection fails
  /// on its own (not after close() or abort()), with the error's text.
  using LostFn = std::function<void(Connection*, const std::string& error)>;

  /// Takes the connected stream and the session that is to shake hands on
  /// it, by the session's handshake deadline; keeps time by `time`.
  Connection(std::unique_ptr<Stream> stream, Session session, const Router& router,
             uint32_t maxPacketSize, TimeSource& time, LostFn lost);
  /// Aborts, joins both threads and closes the stream. Wipes what is left
  /// of a CONNECT that a deadline cut off.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Starts both threads; the reader begins with the handshake. Throws
  /// std::system_error when a thread cannot be started, after aborting.
  void start();
  /// Blocks until the handshake is over: "" when the broker accepted the
  /// connection, else why it did not ("EOF", "handshake: timed out", the
  /// CONNACK's refusal, ...).
  std::string awaitHandshake();

  /// Writes SUBSCRIBE for one filter on the caller's thread. Completes
  /// `token` at once on failure: "no message IDs available", "subscribe was
  /// broken by timeout" when the stream has not taken it within `handOver`,
  /// or the text given to failPending() once that has run. Otherwise the
  /// SUBACK completes it, or failPending() after a loss.
  void subscribe(std::string_view filter, uint8_t qos, const TokenPtr& token,
                 milliseconds handOver);

  /// The end asked for by the client's user: no further message goes to the
  /// handlers, the one in progress may finish and have its acknowledgement
  /// written, then DISCONNECT goes out (on an accepted connection) and the
  /// stream is shut down. Returns by `deadline`; an acknowledgement not
  /// written by then is never written.
  void close(TimePoint deadline);
  /// Ends the connection at once; nothing more is written.
  void abort();
  /// Ends the connection as lost with `error`, as if the broker had broken
  /// it: the reader reports it through LostFn once the message in progress is
  /// done. Nothing happens once the connection has ended.
  void lose(const std::string& error);
  /// Waits until both threads have ended.
  void join();
  /// Completes every SUBSCRIBE still waiting with `error`, and every later
  /// one at once.
  void failPending(const std::string& error);

 private:
  enum class Handshake { kPending, kAccepted, kRefused };
  enum class Sent { kSent, kNotSent, kBroken };

  void readerLoop();
  std::string connectAndAwaitConnack();
  std::string readMore();
  bool handle(const Packet& packet);
  void deliver(const Publish& publish);
  void timerLoop();
  void keepTime();
  Sent write(std::string_view packets, Deadline deadline);
  bool takeWriter(Deadline deadline);
  void releaseWriter(bool wrote);
  TokenPtr takeToken(uint16_t packetId);  // with mu_ held
  void fail(const std::string& error);
  void failCaught() noexcept;
  void end();

  // Set at construction, read by all.
  const std::unique_ptr<Stream> stream_;  // destroyed last, once no thread can use it
  TimeSource& time_;
  const Router& router_;
  const LostFn lost_;

  // The reader's alone.
  Decoder decoder_;
  std::vector<HandlerPtr> handlers_;  // of the message in progress
  std::string replies_;               // the session's answers and the acknowledgement

  std::thread reader_, timer_;
  std::mutex joinMu_;

  // The writer's: whoever holds the writer token (writing_, below), which
  // keeps whole packets in order on the stream.
  std::string unsent_;         // the rest of a packet begun before a write's deadline (may be
                               // CONNECT's: wiped whenever bytes leave it)
  bool disconnected_ = false;  // DISCONNECT is out: nothing may follow it

  // Guarded by mu_: what the threads share.
  std::mutex mu_;
  std::condition_variable cv_;        // any change below; the timer sleeps on it
  std::condition_variable writerCv_;  // the writer token came free
  bool writing_ = false;              // the writer token: one thread writes at a time
  Session session_;
  std::map<uint16_t, TokenPtr> tokens_;  // of the session's pending SUBSCRIBEs
  Handshake handshake_ = Handshake::kPending;
  bool busy_ = false;        // the reader is between a message's decoding and its acknowledgement
  bool stopping_ = false;    // close() or abort(): no further message is delivered
  bool ended_ = false;       // the connection is over (lost, refused, closed or aborted)
  std::string error_;        // why it ended on its own; empty after close() and abort()
  std::string failedError_;  // set by failPending
  // What the timer sleeps until: a packet that moves the session's next
  // useful check before it wakes the timer.
  TimePoint timerDue_ = TimePoint::max();
  std::thread::id readerId_;
};

}  // namespace mqtt
