// Which of a stream of log texts to write, when the same failure comes back
// again and again: at every connection attempt, every 10 s while the first
// connection is tried, for as long as the broker stays wrong; or at every
// reading for a file that the service refuses to write. Pure: the caller
// gives the time, so the policy is tested without a clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/sys/clock.h"

namespace heatloom {

/// Admits a text when it was not admitted within `quiet` before; each text
/// is remembered with the time it was last admitted. Only the last few
/// distinct texts are remembered (the oldest forgotten), so memory stays
/// bounded whatever the texts; failures that alternate between a few texts
/// are each held back. Not thread-safe.
class RepeatFilter {
 public:
  using Clock = sys::Clock;

  explicit RepeatFilter(Clock::duration quiet) : quiet_(quiet) {}

  /// Whether to log `text` at `now`; records it when so. `now` does not go
  /// backwards from one call to the next.
  bool admit(std::string_view text, Clock::time_point now);
  /// Forgets every text: each is admitted again.
  void forget() { entries_ = {}; }

 private:
  struct Entry {
    std::string text;
    Clock::time_point at{};
    bool used = false;
  };
  static constexpr size_t kRemembered = 8;

  Clock::duration quiet_;
  std::array<Entry, kRemembered> entries_{};
};

}  // namespace heatloom
