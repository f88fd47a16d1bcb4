// The client's one clock: monotonic, so that a change of the wall clock
// moves no deadline.
#pragma once

#include <chrono>

namespace mqtt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

}  // namespace mqtt
