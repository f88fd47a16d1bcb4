// The byte stream over a connected TCP socket in blocking mode.
#pragma once

#include "lib/mqtt/sockio.h"
#include "lib/mqtt/stream.h"

namespace mqtt {

class TcpStream final : public Stream {
 public:
  /// Takes the socket; closes it when destroyed.
  explicit TcpStream(OwnedFd fd) : fd_(std::move(fd)) {}

  /// One blocking recv(2).
  sys::Result<size_t> readSome(std::span<char> room) override;
  /// send(2) without SIGPIPE, polling for room while the socket has none.
  Written writeAll(std::string_view bytes, Deadline deadline) override;
  /// shutdown(2) of both directions; the descriptor stays open till the end.
  void shutdown() override;

 private:
  OwnedFd fd_;
};

}  // namespace mqtt
