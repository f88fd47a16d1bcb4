#include "lib/mqtt/tcp_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include "lib/sys/sys.h"

namespace mqtt {

namespace {

sys::Error broken() { return {sys::Errc::kSystem, sys::systemError("write", EPIPE)}; }

// Sends from `bytes` what the socket takes now: how many, or the error.
sys::Result<size_t> sendNow(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return sys::Error{sys::Errc::kSystem, sys::systemError("write", errno)};
    }
  }
  return done;
}

}  // namespace

TcpStream::~TcpStream() { sys::wipe(out_); }

sys::Result<size_t> TcpStream::read(std::span<char> room) {
  full_ = false;
  if (down_) return sys::Error{sys::Errc::kEof, "EOF"};
  for (;;) {
    auto n = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      full_ = static_cast<size_t>(n) == room.size();
      return static_cast<size_t>(n);
    }
    if (n == 0) return sys::Error{sys::Errc::kEof, "EOF"};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno != EINTR) return sys::Error{sys::Errc::kSystem, sys::systemError("read", errno)};
  }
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
