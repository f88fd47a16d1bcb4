// Loopback helpers for tests: free ports and waiting for a listener.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

using std::chrono::milliseconds;

/// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
/// released).
int freePort();

/// Tries to connect to 127.0.0.1:`port` every 5 ms until one succeeds or
/// `limit` passes. Returns whether something listens.
bool waitListening(int port, milliseconds limit);

/// A connected blocking TCP socket to 127.0.0.1:`port`, or -1.
int connectLoopback(int port);

/// Writes all of `bytes` to the blocking socket `fd`, without SIGPIPE when
/// the peer has gone; false when the socket refuses them.
bool sendAll(int fd, std::string_view bytes);

/// Turns Nagle's algorithm off on `fd`: small packets go out at once.
void noDelay(int fd);

/// A socket listening on 127.0.0.1:`port` (0: any free port, see localPort),
/// with SO_REUSEADDR so that a port released a moment ago can be taken
/// again; -1 when it cannot bind or listen.
int listenLoopback(int port);

/// The local port of socket `fd`, or -1.
int localPort(int fd);

}  // namespace testsupport
