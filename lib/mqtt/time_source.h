// The clock a connection keeps time by: the steady clock in the client, a
// fake one in tests that moves only when the test moves it. Every deadline
// the connection waits for (the handshake, the keep-alive, the ping timeout,
// the quiesce, a write's hand-over) is read from and waited for on it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/mqtt/clock.h"

namespace mqtt {

class TimeSource {
 public:
  virtual TimePoint now() const = 0;
  /// Waits on `cv`, whose mutex `lock` holds, until it is notified or now()
  /// reaches `due` (TimePoint::max(): never). May return early, like any
  /// condition wait: callers test their condition and the time again.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint due) = 0;

 protected:
  ~TimeSource() = default;
};

/// The steady clock, for every client.
class SteadyTime final : public TimeSource {
 public:
  TimePoint now() const override { return Clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint due) override {
    if (due == TimePoint::max())
      cv.wait(lock);
    else
      cv.wait_until(lock, due);
  }
};

inline TimeSource& steadyTime() {
  static SteadyTime time;
  return time;
}

}  // namespace mqtt
