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
#include "lib/sys/result.h"

namespace mqtt {

/// kCanceled "canceled": every wait that a cancel ended, a dial's too.
sys::Error canceled();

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

/// How a write ended: the bytes that went out, also when it failed (a write
/// cut off by its deadline is continued from there), and the error if it
/// failed: kTimeout "i/o timeout", kCanceled "canceled", or kSystem
/// "write: <reason>". No allocation unless it failed.
struct Written {
  size_t done = 0;
  sys::Result<void> result;
  bool ok() const { return result.ok(); }
};

/// Sends all of `bytes`, waiting for room while the socket has none. Never
/// raises SIGPIPE. Works on blocking and non-blocking sockets alike.
Written sendAll(int fd, std::string_view bytes, Deadline deadline, int cancelFd);

/// Receives at least one byte into `room` and says how many, or fails with
/// kEof "EOF", kTimeout "i/o timeout", kCanceled "canceled" or kSystem
/// "read: <reason>". Without a deadline and a cancel this is one blocking
/// recv(2) on a blocking socket: one wake-up per arrival.
sys::Result<size_t> receiveSome(int fd, std::span<char> room, Deadline deadline, int cancelFd);

/// Receives exactly room.size() bytes. A stream that ends first fails with
/// kEof: "EOF" when nothing came, "unexpected EOF" when part did.
sys::Result<void> receiveAll(int fd, std::span<char> room, Deadline deadline, int cancelFd);

}  // namespace mqtt
