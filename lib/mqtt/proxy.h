// The SOCKS5 proxy path of a broker connection: which proxy the environment
// names for a host, and the RFC 1928 / RFC 1929 handshake through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mqtt/sockio.h"
#include "lib/mqtt/url.h"
#include "lib/sys/result.h"

namespace mqtt {

/// The environment variables that decide the proxy, as read at one dial.
struct ProxyEnv {
  std::string allProxyLower;  ///< "all_proxy": no proxy at all unless it is non-empty
  std::string allProxyUpper;  ///< "ALL_PROXY": the proxy URL, else "all_proxy"'s
  std::string noProxyUpper;   ///< "NO_PROXY": the exemption list, else "no_proxy"'s
  std::string noProxyLower;   ///< "no_proxy"

  /// Reads the four variables of this process now.
  static ProxyEnv fromProcess();
};

/// The SOCKS5 proxy (scheme socks5 or socks5h, port defaulted to 1080) that a
/// connection to host:port goes through, or nullopt for a direct connection:
/// no proxy set, a proxy URL that does not parse or has another scheme, or a
/// host that the exemption list names.
std::optional<BrokerURL> chooseProxy(const ProxyEnv& env, std::string_view host,
                                     std::string_view port);

/// Whether the comma-separated exemption `list` names host:port. Entries are
/// trimmed and compared without case; "*" names every host; an entry names
/// its host and, for a host name, every name below it ("example.com" and
/// ".example.com" both name "a.example.com"); an IP address only names
/// itself. An entry with a port ("broker:1883", "[::1]:1883") names that
/// port only. `host` may be in brackets.
bool bypassesProxy(std::string_view list, std::string_view host, std::string_view port);

/// Asks the SOCKS5 proxy at the other end of `fd` (a connected, non-blocking
/// socket) to connect to host:port, where `host` is a name (sent for the proxy
/// to resolve) or an IPv4 or IPv6 literal without brackets. Offers
/// username/password authentication when `proxy` carries user information.
/// Reads exactly the proxy's replies, so the stream is the target's afterwards.
/// Fails with the reason alone ("connection refused", "EOF"), kCanceled
/// "canceled" on a cancel.
sys::Result<void> socks5Connect(int fd, const BrokerURL& proxy, std::string_view host,
                                uint16_t port, Deadline deadline, int cancelFd);

}  // namespace mqtt
