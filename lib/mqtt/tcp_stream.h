// The byte stream over a connected TCP socket, used without waiting
// (MSG_DONTWAIT): the connection's loop polls for it.
#pragma once

#include <string>

#include "lib/mqtt/sockio.h"
#include "lib/mqtt/stream.h"

namespace mqtt {

class TcpStream final : public Stream {
 public:
  /// Takes the socket; closes it when destroyed.
  explicit TcpStream(OwnedFd fd) : fd_(std::move(fd)) {}
  /// Wipes what is left of the output (it may hold a CONNECT).
  ~TcpStream() override;

  int fd() const override { return fd_.get(); }
  /// One recv(2).
  sys::Result<size_t> read(std::span<char> room) override;
  bool buffered() const override { return full_; }
  /// send(2) without SIGPIPE; the rest waits in the output.
  sys::Result<void> write(std::string_view bytes) override;
  sys::Result<void> flush() override;
  size_t pending() const override { return out_.size() - sent_; }
  /// shutdown(2) of both directions; the descriptor stays open till the end.
  void shutdown() override;

 private:
  OwnedFd fd_;
  std::string out_;  // bytes taken and not yet sent, from sent_ on
  size_t sent_ = 0;
  bool full_ = false;  // the last read filled its room
  bool down_ = false;
};

}  // namespace mqtt
