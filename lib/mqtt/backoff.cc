/*
 * Derives each wait from the previous event's time and wait.
 */
#include "lib/mqtt/backoff.h"

#include <algorithm>

namespace mqtt {

milliseconds Backoff::next(TimePoint now) {
  milliseconds wait = first_;
  // Window 6 s, last wait 2 s: a gap of 8 s still doubles it, max permitting.
  if (last_ && now - *last_ <= window_ + wait_)
    wait = wait_.count() == 0 ? base_ : std::min(2 * wait_, max_);
  last_ = now;
  wait_ = wait;
  return wait;
}

}  // namespace mqtt
