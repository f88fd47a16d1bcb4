// Opening the TCP connection to the broker: directly, or through a SOCKS5
// proxy that the environment names.
#pragma once

#include <chrono>
#include <string>

#include "lib/mqtt/url.h"

namespace mqtt {

struct DialResult {
  int fd = -1;        ///< connected socket (close-on-exec, TCP_NODELAY, blocking mode) or -1
  std::string error;  ///< one line, e.g. "dial tcp 127.0.0.1:1883: connect: connection refused"
};

/// Connects to url.host:url.port within `limit`, trying every address the
/// name resolves to in turn. When the environment selects a SOCKS5 proxy for
/// this host (all_proxy / ALL_PROXY, NO_PROXY / no_proxy), connects through it
/// instead, with the same overall limit. Gives up early with the error
/// "dial canceled" as soon as `cancelFd` (or -1 for none) becomes readable.
/// A limit of zero or less sets no time limit. Names are resolved on a
/// short-lived thread of their own, so the limit and the cancel cover the
/// lookup too; literals and the empty host (the local machine) need none.
DialResult dial(const BrokerURL& url, std::chrono::milliseconds limit, int cancelFd);

}  // namespace mqtt
