// The one clock of every wait, deadline and interval: monotonic, so that a
// change of the wall clock moves none of them.
#pragma once

#include <chrono>

namespace sys {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

}  // namespace sys
