#include "lib/mqtt/tcp_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include "lib/sys/sys.h"

namespace mqtt {

namespace {

sys::Error broken() { return {sys::Errc::kSystem, sys::systemError("write", EPIPE), EPIPE}; }

}  // namespace

TcpStream::~TcpStream() { sys::wipe(out_); }

sys::Result<size_t> TcpStream::read(std::span<char> room) {
  full_ = false;
  if (down_) return sys::Error{sys::Errc::kEof, "EOF"};
  auto n = receiveNow(fd_.get(), room);
  if (n.ok()) full_ = n.value() == room.size();
  return n;
}

sys::Result<void> TcpStream::write(std::string_view bytes) {
  if (down_) return broken();
  if (pending() == 0) {
    // The usual case, an acknowledgement into an empty socket buffer: no
    // copy, no allocation.
    auto n = sendNow(fd_.get(), bytes);
    if (!n.ok()) return std::move(n.error());
    bytes.remove_prefix(n.value());
    if (bytes.empty()) return {};
  }
  out_.append(bytes);
  return flush();
}

sys::Result<void> TcpStream::flush() {
  if (pending() == 0) return {};
  if (down_) return broken();
  auto n = sendNow(fd_.get(), std::string_view(out_).substr(sent_));
  if (!n.ok()) return std::move(n.error());
  sent_ += n.value();
  if (sent_ == out_.size()) {
    // What went out may have been a CONNECT: no copy of it stays behind.
    sys::wipe(out_);
    out_.clear();
    sent_ = 0;
  }
  return {};
}

void TcpStream::shutdown() {
  down_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace mqtt
