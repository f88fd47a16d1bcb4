// One established MQTT connection at work: its delivery thread (handlers,
// then the acknowledgement) and its network thread (keep-alive, subscribe
// requests, output the socket did not take at once, closing). While the
// handlers keep up, the delivery thread reads the socket itself and calls them
// on what it reads: no hand-over between threads per message. A handler that
// holds it up for a watch period makes the network thread take over reading,
// into a small bounded queue that the delivery thread then works off; once
// the queue is empty, reading goes back. The client makes a new one for
// every successful handshake.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/mqtt/codec.h"
#include "lib/mqtt/router.h"
#include "lib/mqtt/session.h"
#include "lib/mqtt/token.h"

namespace mqtt {

/// "read: connection reset by peer": the operation and the system's reason
/// for `err` with a lower-case first letter.
std::string errnoText(const char* op, int err);

class Connection {
 public:
  /// Called once from the network thread when the connection fails on its
  /// own (not after close() or abort()), with the error's text.
  using LostFn = std::function<void(Connection*, const std::string& error)>;

  /// Takes the connected socket, the decoder holding any bytes that came
  /// after the CONNACK, and the session past its handshake.
  Connection(int fd, Decoder decoder, Session session, Client& client, const Router& router,
             LostFn lost);
  /// Aborts and joins if still running.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();

  /// Sends SUBSCRIBE for one filter. Completes `token` at once on failure:
  /// "no message IDs available", "subscribe was broken by timeout" when the
  /// network thread has not taken it within `handOver`, or the text given to
  /// failPending() once that has run. Otherwise the SUBACK completes it.
  void subscribe(std::string_view filter, uint8_t qos, const TokenPtr& token,
                 milliseconds handOver);

  /// The close asked for by the client's user: queued messages are dropped,
  /// a handler in progress may finish, then the acknowledgements ready and
  /// DISCONNECT are written and the connection is shut down (the descriptor
  /// is closed by the destructor). Returns by `deadline`.
  void close(TimePoint deadline);
  /// Stops both threads at once; nothing more is written.
  void abort();
  /// Waits until both threads have ended. After a loss the delivery thread
  /// first runs the messages it holds.
  void join();
  /// Completes every SUBSCRIBE still waiting with `error`, and every later
  /// one at once.
  void failPending(const std::string& error);

 private:
  static constexpr size_t kQueueDepth = 32;

  struct Slot {
    std::string bytes;  // topic then payload
    size_t topicSize = 0;
    Message message;
  };
  struct SubscribeRequest {
    std::string bytes;
    bool taken = false;
  };
  enum class Stop { kRun, kDrain, kDrop };
  // Which thread reads the socket; kNone once reading has failed.
  enum class Reader { kDelivery, kNet, kNone };

  void netLoop();
  void deliveryLoop();
  bool decodeBuffered(TimePoint now, std::string& error);
  bool flush(TimePoint now, std::string& error);
  size_t sendSome(std::string_view bytes, int& err);
  bool readSocket(std::string& error);
  void finishClose();
  void netExit(const std::string& error, bool lost);
  void writeAcks(std::vector<std::pair<uint16_t, uint8_t>>& acks);
  void wakeNet();
  // Delivery thread, mu_ held on entry and exit.
  bool readStep(std::unique_lock<std::mutex>& lock, Packet& packet,
                std::vector<HandlerPtr>& handlers);
  void deliver(std::unique_lock<std::mutex>& lock, const Message& message,
               std::vector<HandlerPtr>& handlers);
  void deliverQueued(std::unique_lock<std::mutex>& lock, std::vector<HandlerPtr>& handlers);
  void flushAcks(std::unique_lock<std::mutex>& lock);
  void readerFailed(std::unique_lock<std::mutex>& lock, const std::string& error);
  void giveReading();
  bool outputFull();
  // mu_ held.
  void setWatch(bool on);
  void watchTick();
  void writeReadyAcks();

  int wakeFd_;
  int watchFd_;         // timerfd: the network thread's look at a handler in progress
  const int sock_;      // closed by the destructor, once neither thread can use it
  Decoder decoder_;     // the delivery thread's while it reads (see reader_)
  Decoder netDecoder_;  // the network thread's while it reads
  Client& client_;
  const Router& router_;
  LostFn lost_;
  std::thread net_, delivery_;
  std::mutex joinMu_;

  // Network thread only.
  std::string staged_;  // packets made under mu_, written by the next flush
  size_t backlog_ = 0;  // bytes left unsent after the last flush
  Packet packet_;
  bool held_ = false;       // packet_ is a PUBLISH waiting for room in the queue
  uint64_t watchSeen_ = 0;  // progress_ at the last watch tick

  // Delivery thread only (replies_ also the network thread's while a handler
  // is held up: see writeReadyAcks).
  std::string ackBytes_;
  std::string replies_;  // packets the session answered with while this thread read
  std::vector<std::pair<uint16_t, uint8_t>> acksTaken_;

  // Guarded by writeMu_: the socket's output. Either thread writes; bytes
  // that do not go at once wait in out_ for the network thread. fd_ is -1
  // once the connection is shut down.
  std::mutex writeMu_;
  int fd_;
  std::string out_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable deliveryCv_, changedCv_;
  Session session_;
  std::array<Slot, kQueueDepth> slots_;
  size_t head_ = 0, count_ = 0;
  bool deliveryWaiting_ = false, netWaitingRoom_ = false, busy_ = false;
  std::vector<std::pair<uint16_t, uint8_t>> acks_;  // handled, not yet acknowledged: id, QoS
  bool wakePending_ = false;
  std::string writeError_;
  std::vector<SubscribeRequest*> requests_;
  Stop stop_ = Stop::kRun;
  bool closeRequested_ = false, aborted_ = false, netDone_ = false;
  TimePoint closeDeadline_{};
  std::string pendingError_;  // set by failPending
  std::thread::id deliveryId_;
  Reader reader_ = Reader::kDelivery;
  uint64_t progress_ = 0;  // handler calls finished
  bool watchArmed_ = false;
};

}  // namespace mqtt
