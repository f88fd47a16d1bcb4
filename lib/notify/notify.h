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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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
/// one thread calls `ping` every half interval, except while a piece of
/// work has been under way (between enter() and leave()) for longer than the
/// interval. The thread sleeps on a condition variable between pings;
/// enter() and leave() are an atomic store each, enter() with a clock read
/// (vDSO, no system call), for the path of every message.
class Watchdog {
 public:
  using Clock = sys::Clock;

  /// Starts the thread; `interval` must be positive. The first ping comes
  /// half an interval after the start.
  Watchdog(std::chrono::microseconds interval, std::function<void()> ping);
  /// Stops the thread and waits for it.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// A piece of work begins / has ended. For one thread at a time.
  void enter() noexcept { busySince_.store(ticks(Clock::now()), std::memory_order_relaxed); }
  void leave() noexcept { busySince_.store(0, std::memory_order_relaxed); }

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
  void loop();

  const Clock::duration interval_;
  const std::function<void()> ping_;
  std::atomic<int64_t> busySince_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace notify
