/*
 * Polls a socket and a cancel descriptor together, working out the time left from the absolute
 * deadline on each pass, so that interrupted waits do not extend it.
 */
#include "lib/mqtt/sockwait.h"

#include <poll.h>

#include <cerrno>

namespace mqtt {

Deadline deadlineAfter(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return std::nullopt;
  return DialClock::now() + limit;
}

WaitResult waitFd(int fd, short events, Deadline deadline, int cancelFd) {
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left polls for 1 ms, where 0 would report a timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - DialClock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = poll(fds, fds[1].fd < 0 ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::ready;  // let the caller's next call report the fault
    }
    if (fds[1].fd >= 0 && fds[1].revents & POLLNVAL) {
      // The next pass polls fd alone, with the time then left.
      fds[1].fd = -1;  // not a descriptor: nothing can cancel
      continue;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) return WaitResult::canceled;
    if (fds[0].revents != 0) return WaitResult::ready;
    if (n == 0 && timeout >= 0) return WaitResult::timeout;
  }
}

}  // namespace mqtt
