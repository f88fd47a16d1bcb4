// The client's clock: the one of lib/sys, under the names the client uses.
#pragma once

#include <chrono>

#include "lib/sys/clock.h"

namespace mqtt {

using Clock = sys::Clock;
using TimePoint = sys::TimePoint;
using std::chrono::milliseconds;

}  // namespace mqtt
