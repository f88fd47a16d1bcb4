// Blocking socket I/O with a deadline and a cancel: the one place where
// dialling, the SOCKS5 handshake and a connection wait for a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/mqtt/clock.h"

namespace mqtt {

/// An absolute deadline, or none (wait without a time limit).
using Deadline = std::optional<TimePoint>;

/// Owns a descriptor until release(): closes it when it goes, so that no
/// error path between opening a socket and handing it on can leak it.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  int get() const { return fd_; }
  /// Gives the descriptor up to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// Deadline `limit` from now; a limit of zero or less means none.
Deadline deadlineAfter(milliseconds limit);

enum class WaitResult { kReady, kTimeout, kCanceled };

/// Blocks until `fd` has one of `events` (or an error or hang-up, which the
/// caller's next call on it will report), until `deadline`, or until
/// `cancelFd` (-1 for none) becomes readable or hangs up, whichever is first.
/// A cancel that is already pending wins over a ready `fd`.
WaitResult waitFd(int fd, short events, Deadline deadline, int cancelFd);

/// How a send or a receive ended.
struct IoResult {
  enum Status { kOk, kTimeout, kCanceled, kEof, kError };
  Status status = kOk;
  int err = 0;      ///< errno for kError
  size_t done = 0;  ///< bytes sent or received, also when it failed
  bool ok() const { return status == kOk; }
  /// "EOF", "i/o timeout", "canceled", or `op` + ": " + the system's reason.
  std::string text(const char* op) const;
};

/// Sends all of `bytes`, waiting for room while the socket has none. Never
/// raises SIGPIPE. Works on blocking and non-blocking sockets alike.
IoResult sendAll(int fd, std::string_view bytes, Deadline deadline, int cancelFd);

/// Receives at least one byte into `room`. Without a deadline and a cancel
/// this is one blocking recv(2) on a blocking socket: one wake-up per
/// arrival.
IoResult receiveSome(int fd, std::span<char> room, Deadline deadline, int cancelFd);

/// Receives exactly room.size() bytes; kEof if the stream ends first.
IoResult receiveAll(int fd, std::span<char> room, Deadline deadline, int cancelFd);

}  // namespace mqtt
