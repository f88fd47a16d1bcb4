#include "lib/log/guard.h"

#include <exception>
#include <new>

#include "lib/log/log.h"

namespace logging {

std::string caughtText() noexcept {
  // A text that cannot be made is out of memory too; "out of memory" itself
  // fits the string without an allocation.
  try {
    throw;
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      return "unknown exception";
    } catch (...) {
    }
  }
  return "out of memory";
}

void fatalCaught(const char* name) noexcept {
  const std::string why = caughtText();
  fatalExitf(kTemporaryFailure, "Thread %s failed: %s", name, why.c_str());
}

}  // namespace logging
