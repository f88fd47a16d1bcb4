// The service manager's side of the notifications: a datagram socket bound
// to a path of the test's, and a Notifier that sends to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/notify/notify.h"

namespace testsupport {

class NotifySink {
 public:
  /// `notifier` is null when the socket cannot be bound.
  explicit NotifySink(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      notifier = notify::Notifier::open(path.c_str());
  }
  ~NotifySink() { close(fd_); }
  NotifySink(const NotifySink&) = delete;
  NotifySink& operator=(const NotifySink&) = delete;

  /// The next datagram; "(none)" when none is waiting.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return "(none)";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? n : 0);
  }

  /// The last datagram sent so far, "" when none.
  std::string last() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.assign(buf, n);
    return got;
  }

  std::unique_ptr<notify::Notifier> notifier;

 private:
  int fd_ = -1;
};

}  // namespace testsupport
