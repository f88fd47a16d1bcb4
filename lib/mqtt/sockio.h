// The one place where the client moves bytes through a socket: without ever
// waiting (MSG_DONTWAIT), never raising SIGPIPE. Every wait is the loop's
// poll(2); dialling, the SOCKS5 exchange, TLS and the streams all send and
// receive through these two calls.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "lib/sys/result.h"

namespace mqtt {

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

/// Sends what the socket takes now of `bytes`: how many (0 when it has no
/// room), or kSystem "write: <reason>" (detail: the error number).
sys::Result<size_t> sendNow(int fd, std::string_view bytes);

/// Receives what has arrived, at most room.size() bytes: how many (0 when
/// nothing has), kEof "EOF" at the end of the stream, or kSystem "read:
/// <reason>" (detail: the error number).
sys::Result<size_t> receiveNow(int fd, std::span<char> room);

}  // namespace mqtt
