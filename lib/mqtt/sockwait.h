// Waiting for a socket with a deadline and a cancel descriptor: the one
// blocking point of dialling and of the SOCKS5 handshake.
#pragma once

#include <chrono>
#include <optional>

namespace mqtt {

using DialClock = std::chrono::steady_clock;

/// An absolute deadline, or none (wait without a time limit).
using Deadline = std::optional<DialClock::time_point>;

/// Deadline `limit` from now; a limit of zero or less means none.
Deadline deadlineAfter(std::chrono::milliseconds limit);

enum class WaitResult { ready, timeout, canceled };

/// Blocks until `fd` has one of `events` (or an error or hang-up, which the
/// caller's next call on it will report), until `deadline`, or until
/// `cancelFd` (-1 for none) becomes readable or hangs up, whichever is first.
/// A cancel that is already pending wins over a ready `fd`.
WaitResult waitFd(int fd, short events, Deadline deadline, int cancelFd);

}  // namespace mqtt
