// The last resort of every thread of the process: what its body lets out
// would otherwise reach std::terminate, which prints nothing useful and dumps
// core. A failure that a thread cannot handle itself ends the process with
// one log line instead, and the failure status that a supervisor restarts.
#pragma once

#include <string>

namespace logging {

/// The text of the exception being handled, for use inside a catch block:
/// "out of memory" for std::bad_alloc, what() for any other std::exception,
/// "unknown exception" for the rest. Never throws.
std::string caughtText() noexcept;

/// Inside a catch block: writes "Thread <name> failed: <caughtText()>" and
/// ends the process with kTemporaryFailure (log.h), which a service manager
/// restarts: a thread that fails says nothing about the configuration.
[[noreturn]] void fatalCaught(const char* name) noexcept;

/// Runs `body`, a thread's whole body, under fatalCaught(name).
template <class Body>
void guarded(const char* name, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    fatalCaught(name);
  }
}

}  // namespace logging
