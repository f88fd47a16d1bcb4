// A dial's outcome as the tests of dialling and of the SOCKS5 proxy read it.
#pragma once

#include <string>
#include <utility>

#include "lib/mqtt/sockio.h"
#include "lib/sys/result.h"

namespace testsupport {

/// The socket (the test closes it) or -1, and the error text or "".
struct Dialed {
  int fd = -1;
  std::string error;
};

inline Dialed outcome(sys::Result<mqtt::OwnedFd> r) {
  if (r.ok()) return {std::move(r).value().release(), ""};
  return {-1, std::move(r.error().text)};
}

}  // namespace testsupport
