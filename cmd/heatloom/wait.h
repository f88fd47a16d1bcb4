// The main thread's one wait: for the stop signals, for a word from another
// thread, for the failsafe's alarm and until the watchdog's next ping. The
// service's own timers run here, so that it has no thread of its own for
// them: at rest, the main thread sleeps between what is due.
#pragma once

#include <memory>
#include <string>

#include "lib/sys/clock.h"

namespace heatloom {

class MainWait {
 public:
  /// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
  /// that it starts from then on has them blocked too and they wait in a
  /// signalfd for wait(); makes that and an eventfd for wake(). Call it
  /// before the first thread is started. nullptr with `error` set when a
  /// descriptor cannot be made; the signals are as they were then.
  static std::unique_ptr<MainWait> open(std::string* error);
  ~MainWait();
  MainWait(const MainWait&) = delete;
  MainWait& operator=(const MainWait&) = delete;

  /// Ends the wait under way, or the next one. From any thread; one write.
  void wake() const noexcept;

  /// What ended a wait. Several may hold at once; none after an
  /// interrupted system call or at the deadline.
  struct Event {
    int signal = 0;      ///< SIGINT or SIGTERM, taken out of the queue
    bool alarm = false;  ///< `alarmFd` is readable
  };

  /// Sleeps until a stop signal, a wake(), `alarmFd` readable (-1: none) or
  /// `deadline` (sys::TimePoint::max(): none), whichever comes first. A
  /// wake() is taken here, so that it ends one wait only.
  Event wait(int alarmFd, sys::TimePoint deadline);

  /// Ends the process by `signo` as if it had never been blocked: its
  /// default action is restored, it is unblocked and raised.
  [[noreturn]] static void endBy(int signo);

 private:
  MainWait(int signalFd, int wakeFd) : signalFd_(signalFd), wakeFd_(wakeFd) {}
  const int signalFd_;
  const int wakeFd_;
};

}  // namespace heatloom
