// The service manager's notification protocol, as systemd defines it: one
// datagram of "NAME=value" lines to the socket that $NOTIFY_SOCKET names,
// and the watchdog that $WATCHDOG_USEC asks for. Written here rather than
// linked from libsystemd: a datagram is a few lines, not a dependency.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/sys/clock.h"

namespace notify {

/// A datagram socket to the service manager.
class Notifier {
 public:
  /// For the value of $NOTIFY_SOCKET: an absolute path, or an abstract name
  /// written with a leading "@". nullptr when `socket` is null or empty, is
  /// neither, is too long for a socket address, or no socket can be made:
  /// nothing to notify then, which is never an error of the service.
  static std::unique_ptr<Notifier> open(const char* socket);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Sends `state` ("READY=1", "STATUS=...", several lines allowed) as one
  /// datagram, from any thread, without blocking. Whether it arrives is not
  /// reported: a manager that has gone away is no reason to stop.
  void send(std::string_view state) const;

 private:
  Notifier(int fd, const sockaddr_un& address, socklen_t length);
  const int fd_;
  const sockaddr_un address_;
  const socklen_t length_;
};

/// The watchdog interval from $WATCHDOG_USEC and $WATCHDOG_PID: zero (off)
/// when `usec` is null, empty, not a whole positive number of microseconds,
/// or when `pid` is set and names another process than `self`.
std::chrono::microseconds watchdogInterval(const char* usec, const char* pid, pid_t self);

/// Keeps the manager's watchdog fed while the work it watches is not stuck:
/// `ping` every half interval, except while a piece of work has been under
/// way (between enter() and leave()) for longer than the interval. It has no
/// thread of its own: the owner's wait sleeps until nextPing() and then calls
/// onTimer(), from one thread. enter() and leave() are an atomic store each,
/// enter() with a clock read (vDSO, no system call), for the path of every
/// message, from any one other thread.
class Watchdog {
 public:
  using Clock = sys::Clock;

  /// `interval` must be positive. The first ping is due half an interval
  /// after `start`.
  Watchdog(std::chrono::microseconds interval, std::function<void()> ping,
           Clock::time_point start = Clock::now());
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// A piece of work begins / has ended. For one thread at a time.
  void enter() noexcept { busySince_.store(ticks(Clock::now()), std::memory_order_relaxed); }
  void leave() noexcept { busySince_.store(0, std::memory_order_relaxed); }

  /// When the next ping is due.
  Clock::time_point nextPing() const { return next_; }
  /// Does what is due at `now`: once the ping is due, pings unless the work
  /// is stuck, and sets the next one half an interval on (from `now` when a
  /// whole half has been missed, as after a suspension: no burst of the
  /// missed ones). Nothing before then.
  void onTimer(Clock::time_point now);

  /// Whether a ping is in order at `now`, with work under way since
  /// `busySince` (0: none): not when it has gone on for longer than
  /// `interval`. In clock ticks of Clock.
  static bool healthy(int64_t busySince, int64_t now, int64_t interval) {
    return busySince == 0 || now - busySince <= interval;
  }

 private:
  // Never 0, which means "not busy".
  static int64_t ticks(Clock::time_point t) {
    int64_t n = t.time_since_epoch().count();
    return n == 0 ? 1 : n;
  }

  const Clock::duration interval_;
  const Clock::duration half_;
  const std::function<void()> ping_;
  std::atomic<int64_t> busySince_{0};
  Clock::time_point next_;  // the owner's thread only
};

}  // namespace notify
