// The clock a connection keeps time by: the steady clock in the client, a
// fake one in tests that moves only when the test moves it. Every deadline
// the connection waits for (the handshake, the keep-alive, the ping timeout,
// the quiesce, a subscription's hand-over) is read from and waited for on
// it: by the connection's loop in poll(2), by callers on a condition.
#pragma once

#include <algorithm>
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

  /// For a loop about to poll(2) until `due` (TimePoint::max(): no limit):
  /// the poll's timeout in milliseconds, -1 for none. `wakeFd`, an eventfd
  /// among the polled descriptors, is written to when a clock that moves by
  /// other means than time (a test's) reaches `due`.
  virtual int sleep(int wakeFd, TimePoint due) = 0;
  /// The loop's poll has returned.
  virtual void woke(int /*wakeFd*/) {}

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
  // Rounded up, so that the loop never wakes just before a deadline and
  // has to sleep again.
  int sleep(int, TimePoint due) override {
    if (due == TimePoint::max()) return -1;
    const auto left = std::chrono::ceil<milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3'600'000));
  }
};

inline TimeSource& steadyTime() {
  static SteadyTime time;
  return time;
}

/// Waits on `time` until it reaches `due`: a pause that a test's clock
/// ends when it moves there.
inline void sleepUntil(TimeSource& time, TimePoint due) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  while (time.now() < due) time.waitUntil(cv, lock, due);
}

}  // namespace mqtt
