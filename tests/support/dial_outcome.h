// A dial driven to its end as the client's loop drives it, with a poll of
// its own, and its outcome as the tests of dialling and of the SOCKS5 proxy
// read it.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "lib/mqtt/dial.h"
#include "lib/mqtt/reason.h"

namespace testsupport {

/// The socket (the test closes it) or -1, the error text or "", and its
/// reason.
struct Dialed {
  int fd = -1;
  std::string error;
  mqtt::Reason reason = mqtt::Reason::kNone;
};

/// Dials `host` and `port` within `limit`, through the proxy that the
/// process's environment names, waiting in poll(2) for what the dialer asks.
inline Dialed dialNow(const std::string& host, const std::string& port,
                      std::chrono::milliseconds limit) {
  auto fail = [](const sys::Error& e) {
    return Dialed{-1, e.text, static_cast<mqtt::Reason>(e.detail)};
  };
  auto started =
      mqtt::Dialer::start(host, port, mqtt::ProxyEnv::fromProcess(), mqtt::Clock::now() + limit);
  if (!started.ok()) return fail(started.error());
  mqtt::Dialer& d = *started.value();
  for (;;) {
    auto r = d.step(mqtt::Clock::now());
    if (!r.ok()) return fail(r.error());
    if (r.value()) return {d.take().release(), "", mqtt::Reason::kNone};
    pollfd p{d.fd(), d.events(), 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(d.due() - mqtt::Clock::now());
    ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
  }
}

}  // namespace testsupport
