// The reconnection delay series, as a value without I/O or a clock: time
// comes in as `now`.
#pragma once

#include <optional>

#include "lib/mqtt/clock.h"

namespace mqtt {

/// The wait before the next try after an event (a loss, a failed attempt).
/// An event within `window` plus the previous wait of the one before
/// continues a series: `base` after a first wait of zero, else twice the
/// previous wait, up to `max`. Any other event starts a series with `first`.
class Backoff {
 public:
  /// After a loss: none for an isolated loss, then `base` and doubling while
  /// losses come within `window` plus the previous wait.
  static Backoff afterLoss(milliseconds base, milliseconds max, milliseconds window) {
    return Backoff(milliseconds(0), base, max, window);
  }
  /// After a failed attempt: `base`, doubling while failures come within
  /// `slack` plus the last wait, else `base` again.
  static Backoff afterFailure(milliseconds base, milliseconds max, milliseconds slack) {
    return Backoff(base, base, max, slack);
  }

  /// The wait after an event at `now`.
  milliseconds next(TimePoint now);

 private:
  Backoff(milliseconds first, milliseconds base, milliseconds max, milliseconds window)
      : first_(first), base_(base), max_(max), window_(window) {}

  milliseconds first_, base_, max_, window_;
  std::optional<TimePoint> last_;  // the previous event
  milliseconds wait_{0};           // the wait it got
};

}  // namespace mqtt
