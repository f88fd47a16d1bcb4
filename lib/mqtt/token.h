// Completion handle of an asynchronous client operation (connect, subscribe).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/mqtt/time_source.h"

namespace mqtt {

/// Completes exactly once, with or without an error. Safe to share between
/// threads: any thread may wait on it while the client's loop completes it.
/// Waits keep the client's clock, so that a test's fake clock bounds them.
class Token {
 public:
  explicit Token(TimeSource& time = steadyTime()) : time_(time) {}

  /// Blocks until the operation has completed; then returns true.
  bool wait();
  /// Returns true when the operation completed within `limit`, false
  /// otherwise. A false result cancels nothing.
  bool waitFor(std::chrono::milliseconds limit);
  /// True once completed.
  bool done() const;
  /// The operation's error: empty on success and while not completed.
  std::string error() const;
  /// For a completed subscribe: the SUBACK return code (0x80 is a refusal);
  /// -1 otherwise.
  int returnCode() const;
  /// Calls `fn` once the operation has completed: on the completing thread,
  /// or at once on this one when it has completed already. `fn` must not
  /// block: it runs on the client's loop. Replaces an earlier one.
  void onComplete(std::function<void()> fn);

  /// Completes the handle; every later call is ignored. The error is set
  /// before the waiters are woken. Returns whether this call completed it.
  bool complete(std::string error = {}, int returnCode = -1);

  /// The connection a subscribe went out on (a number of the client's, 0:
  /// none), for Client::dropConnection().
  uint64_t origin() const { return origin_.load(std::memory_order_acquire); }
  void setOrigin(uint64_t connection) { origin_.store(connection, std::memory_order_release); }

 private:
  TimeSource& time_;
  std::atomic<uint64_t> origin_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string error_;
  int returnCode_ = -1;
  std::function<void()> then_;
};

using TokenPtr = std::shared_ptr<Token>;

/// A handle that has already completed with `error` (empty: success).
TokenPtr completedToken(std::string error);

}  // namespace mqtt
