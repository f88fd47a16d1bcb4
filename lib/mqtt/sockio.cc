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

std::string IoResult::text(const char* op) const {
  switch (status) {
    case kOk:
      return "";
    case kTimeout:
      return "i/o timeout";
    case kCanceled:
      return "canceled";
    case kEof:
      return "EOF";
    case kError:
      return sys::systemError(op, err);
  }
  return "";
}

namespace {

// Turns a failed wait into the result; kOk when the socket is ready.
IoResult::Status waited(int fd, short events, Deadline deadline, int cancelFd) {
  switch (waitFd(fd, events, deadline, cancelFd)) {
    case WaitResult::kReady:
      return IoResult::kOk;
    case WaitResult::kTimeout:
      return IoResult::kTimeout;
    case WaitResult::kCanceled:
      return IoResult::kCanceled;
  }
  return IoResult::kOk;
}

}  // namespace

IoResult sendAll(int fd, std::string_view bytes, Deadline deadline, int cancelFd) {
  IoResult r;
  while (r.done < bytes.size()) {
    auto n = ::send(fd, bytes.data() + r.done, bytes.size() - r.done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      r.done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((r.status = waited(fd, POLLOUT, deadline, cancelFd)) != IoResult::kOk) return r;
    } else if (errno != EINTR) {
      r.status = IoResult::kError;
      r.err = errno;
      return r;
    }
  }
  return r;
}

IoResult receiveSome(int fd, std::span<char> room, Deadline deadline, int cancelFd) {
  IoResult r;
  // Without a limit the socket's own blocking does the waiting.
  const int flags = deadline || cancelFd >= 0 ? MSG_DONTWAIT : 0;
  for (;;) {
    auto n = ::recv(fd, room.data(), room.size(), flags);
    if (n > 0) {
      r.done = static_cast<size_t>(n);
      return r;
    }
    if (n == 0) {
      r.status = IoResult::kEof;
      return r;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((r.status = waited(fd, POLLIN, deadline, cancelFd)) != IoResult::kOk) return r;
    } else if (errno != EINTR) {
      r.status = IoResult::kError;
      r.err = errno;
      return r;
    }
  }
}

IoResult receiveAll(int fd, std::span<char> room, Deadline deadline, int cancelFd) {
  IoResult total;
  while (total.done < room.size()) {
    IoResult r = receiveSome(fd, room.subspan(total.done), deadline, cancelFd);
    total.done += r.done;
    if (!r.ok()) {
      total.status = r.status;
      total.err = r.err;
      return total;
    }
  }
  return total;
}

}  // namespace mqtt
