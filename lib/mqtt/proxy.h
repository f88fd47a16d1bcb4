// The SOCKS5 proxy path of a broker connection: which proxy the environment
// names for a host, and the RFC 1928 / RFC 1929 handshake through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// The client's side of a SOCKS5 CONNECT (RFC 1928), with username/password
/// authentication (RFC 1929) offered when `proxy` carries user information:
/// bytes in and out, no socket and no waiting. The reads it asks for take
/// exactly the proxy's replies, so the stream is the target's afterwards.
class Socks5 {
 public:
  /// Asks the proxy to connect to host:port, where `host` is a name (sent
  /// for the proxy to resolve) or an IPv4 or IPv6 literal without brackets.
  Socks5(const BrokerURL& proxy, std::string_view host, uint16_t port);
  /// Wipes what it holds of the proxy's password.
  ~Socks5();
  Socks5(const Socks5&) = delete;
  Socks5& operator=(const Socks5&) = delete;

  /// Bytes to send now; sent(n) drops the first n once the socket took them.
  std::string_view output() const { return std::string_view(out_).substr(sent_); }
  void sent(size_t n);
  /// How many bytes the proxy's current reply still lacks: the next read
  /// takes at most that many. 0 while output waits or once connected.
  size_t want() const;
  /// Takes `bytes` received (at most want()). True once the proxy has
  /// connected; fails with the reason alone: "no acceptable authentication
  /// methods", "username/password authentication failed", "connection
  /// refused", "unknown reply 66", "invalid host name length", ...
  sys::Result<bool> receive(std::string_view bytes);
  /// The proxy ended the stream: "EOF" before its reply, "unexpected EOF"
  /// in the middle of it.
  sys::Error ended() const;

 private:
  enum class Step { kMethod, kAuth, kReply, kAddressLength, kAddress, kDone };
  sys::Result<bool> replied();
  void request();

  const BrokerURL& proxy_;
  std::string host_;
  uint16_t port_;
  Step step_ = Step::kMethod;
  std::string out_;
  size_t sent_ = 0;
  std::string reply_;  // of the current step
  size_t need_ = 2;    // its size
};

}  // namespace mqtt
