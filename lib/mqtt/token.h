// Completion handle of an asynchronous client operation (connect, subscribe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mqtt {

class Client;

/// Completes exactly once, with or without an error. Safe to share between
/// threads: any thread may wait on it while a client thread completes it.
class Token {
 public:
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
  /// Calls `fn` once when the operation completes, on the completing thread
  /// after the waiters are woken, or at once on the caller's thread when it
  /// has completed already. `fn` must not block. One continuation per handle.
  void onComplete(std::function<void()> fn);

  /// Completes the handle; every later call is ignored. The error is set
  /// before the waiters are woken. Returns whether this call completed it.
  bool complete(std::string error = {}, int returnCode = -1);

 private:
  friend class Client;  // sets and reads origin_

  // The connection that a subscribe went out on, set before the handle is
  // handed out and never changed: Client::dropConnection() ends that one
  // only.
  std::weak_ptr<void> origin_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string error_;
  int returnCode_ = -1;
  std::function<void()> onComplete_;
};

using TokenPtr = std::shared_ptr<Token>;

/// A handle that has already completed with `error` (empty: success).
TokenPtr completedToken(std::string error);

}  // namespace mqtt
