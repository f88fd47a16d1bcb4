// Opening the TCP connection to the broker: directly, or through a SOCKS5
// proxy that the environment names.
#pragma once

#include <chrono>

#include "lib/mqtt/sockio.h"
#include "lib/mqtt/url.h"
#include "lib/sys/result.h"

namespace mqtt {

/// Connects to url.host:url.port within `limit`, trying every address the
/// name resolves to in turn, and gives the connected socket (close-on-exec,
/// TCP_NODELAY, blocking mode) or the error in one line, such as "dial tcp
/// 127.0.0.1:1883: connect: connection refused". When the environment selects
/// a SOCKS5 proxy for this host (all_proxy / ALL_PROXY, NO_PROXY / no_proxy),
/// connects through it instead, with the same overall limit. Gives up early
/// with kCanceled "canceled" as soon as `cancelFd` (or -1 for none)
/// becomes readable. A limit of zero or less sets no time limit. Names are
/// resolved on a short-lived thread of their own, so the limit and the cancel
/// cover the lookup too; literals and the empty host (the local machine) need
/// none.
sys::Result<OwnedFd> dial(const BrokerURL& url, std::chrono::milliseconds limit, int cancelFd);

}  // namespace mqtt
