/*
 * Moves bytes through send(2) and recv(2) in loops that retry after a signal and report a full or
 * empty socket as a count, not an error; the descriptor owner closes what it still holds.
 */
#include "lib/mqtt/sockio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/sys/sys.h"

namespace mqtt {

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

sys::Result<size_t> sendNow(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A partial send counts: 4 of 10 bytes taken before the socket fills returns 4.
      break;
    } else if (errno != EINTR) {
      return sys::Error{sys::Errc::kSystem, sys::systemError("write", errno), errno};
    }
  }
  return done;
}

sys::Result<size_t> receiveNow(int fd, std::span<char> room) {
  for (;;) {
    auto n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return sys::Error{sys::Errc::kEof, "EOF"};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno != EINTR)
      return sys::Error{sys::Errc::kSystem, sys::systemError("read", errno), errno};
  }
}

}  // namespace mqtt
