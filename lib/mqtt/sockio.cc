#include "lib/mqtt/sockio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/sys/sys.h"

namespace mqtt {

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Deadline deadlineAfter(milliseconds limit) {
  if (limit <= milliseconds::zero()) return std::nullopt;
  return Clock::now() + limit;
}

WaitResult waitFd(int fd, short events, Deadline deadline, int cancelFd) {
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 3'600'000)) : 0;
    }
    int n = poll(fds, fds[1].fd < 0 ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kReady;  // let the caller's next call report the fault
    }
    if (fds[1].fd >= 0 && fds[1].revents & POLLNVAL) {
      fds[1].fd = -1;  // not a descriptor: nothing can cancel
      continue;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) return WaitResult::kCanceled;
    if (fds[0].revents != 0) return WaitResult::kReady;
    if (n == 0 && timeout == 0) return WaitResult::kTimeout;
  }
}

sys::Error canceled() { return {sys::Errc::kCanceled, "canceled"}; }

namespace {

sys::Error timedOut() { return {sys::Errc::kTimeout, "i/o timeout"}; }

// Waits for `events` on `fd`; the error if the wait ended otherwise.
std::optional<sys::Error> await(int fd, short events, Deadline deadline, int cancelFd) {
  switch (waitFd(fd, events, deadline, cancelFd)) {
    case WaitResult::kReady:
      return std::nullopt;
    case WaitResult::kTimeout:
      return timedOut();
    case WaitResult::kCanceled:
      return canceled();
  }
  return std::nullopt;
}

}  // namespace

Written sendAll(int fd, std::string_view bytes, Deadline deadline, int cancelFd) {
  Written w;
  while (w.done < bytes.size()) {
    auto n = ::send(fd, bytes.data() + w.done, bytes.size() - w.done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      w.done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto error = await(fd, POLLOUT, deadline, cancelFd)) {
        w.result = std::move(*error);
        return w;
      }
    } else if (errno != EINTR) {
      w.result = sys::Error{sys::Errc::kSystem, sys::systemError("write", errno)};
      return w;
    }
  }
  return w;
}

sys::Result<size_t> receiveSome(int fd, std::span<char> room, Deadline deadline, int cancelFd) {
  // Without a limit the socket's own blocking does the waiting.
  const int flags = deadline || cancelFd >= 0 ? MSG_DONTWAIT : 0;
  for (;;) {
    auto n = ::recv(fd, room.data(), room.size(), flags);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return sys::Error{sys::Errc::kEof, "EOF"};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto error = await(fd, POLLIN, deadline, cancelFd)) return std::move(*error);
    } else if (errno != EINTR) {
      return sys::Error{sys::Errc::kSystem, sys::systemError("read", errno)};
    }
  }
}

sys::Result<void> receiveAll(int fd, std::span<char> room, Deadline deadline, int cancelFd) {
  size_t done = 0;
  while (done < room.size()) {
    auto r = receiveSome(fd, room.subspan(done), deadline, cancelFd);
    if (!r.ok()) {
      if (r.error().code == sys::Errc::kEof && done > 0) r.error().text = "unexpected EOF";
      return std::move(r.error());
    }
    done += r.value();
  }
  return {};
}

}  // namespace mqtt
