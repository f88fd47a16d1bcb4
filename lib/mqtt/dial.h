// Opening the TCP connection to the broker, directly or through the SOCKS5
// proxy that the environment names, in steps that never wait: the client's
// loop polls what the dialer asks for and calls step() when poll(2) says so
// or the time has come. Names are resolved on a short helper thread, which
// hands the answer back through an eventfd that the loop polls; nothing else
// leaves the loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mqtt/clock.h"
#include "lib/mqtt/proxy.h"
#include "lib/mqtt/sockio.h"
#include "lib/mqtt/url.h"
#include "lib/sys/result.h"

struct addrinfo;

namespace mqtt {

class Dialer {
 public:
  enum class Stage { kResolving, kConnecting, kProxying, kDone };

  /// Begins to dial `host` (as the broker address holds it: "[::1]" keeps its
  /// brackets) and `port` by `deadline`, through the SOCKS5 proxy that `env`
  /// selects for them, if any. Fails at once (detail Reason::kAddress) for an
  /// address that no dial can use: "dial tcp: address ::1:1883: too many
  /// colons in address", "... missing port in address", "dial tcp: address
  /// 99999: invalid port".
  static sys::Result<std::unique_ptr<Dialer>> start(std::string_view host, std::string_view port,
                                                    const ProxyEnv& env, TimePoint deadline);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  Stage stage() const { return stage_; }
  /// What to poll before the next step: a descriptor and its events, and
  /// when to step all the same.
  int fd() const;
  short events() const;
  TimePoint due() const;

  /// Goes on as far as it can at `now` without waiting: true once the
  /// connection is open (take() it), false to poll again; or why it failed,
  /// with a Reason in `detail`:
  ///   kNameNotResolved "dial tcp: lookup broker.lan: no such host"
  ///   kConnectionRefused "dial tcp 127.0.0.1:1883: connect: connection refused"
  ///   kUnreachable "dial tcp [2001:db8::1]:1883: connect: network is unreachable"
  ///   kTimedOut "dial tcp 192.0.2.1:1883: i/o timeout", "dial tcp: lookup x: i/o timeout"
  ///   kProxy "socks connect tcp <proxy>-><host:port>: <why>", for every
  ///          failure on the way through the proxy
  ///   kResources "dial tcp: lookup x: <why no thread could be started>"
  /// Every address of the name is tried in turn, each with its share of
  /// the time left; the first one's error is the one reported.
  sys::Result<bool> step(TimePoint now);
  /// The connected socket (non-blocking, TCP_NODELAY), once step() said so.
  OwnedFd take() { return std::move(socket_); }

  struct Lookup;

 private:
  Dialer() = default;
  sys::Result<bool> resolving(TimePoint now);
  sys::Result<bool> connecting(TimePoint now);
  sys::Result<bool> proxying(TimePoint now);
  // The connection to the address `next_` points at is under way or open.
  sys::Result<bool> connectNext(TimePoint now);
  sys::Error failed(sys::Error error) const;

  Stage stage_ = Stage::kResolving;
  std::string host_, port_;  // of the dial: the proxy's when there is one
  uint16_t portNumber_ = 0;
  std::optional<BrokerURL> proxy_;
  std::string target_;      // "host:port" of the broker, for the proxy's errors
  std::string targetHost_;  // without brackets
  uint16_t targetPort_ = 0;
  TimePoint deadline_;
  std::shared_ptr<Lookup> lookup_;
  addrinfo* addresses_ = nullptr;
  const addrinfo* next_ = nullptr;
  size_t left_ = 0;                  // addresses not yet tried, the current one included
  TimePoint addressDue_{};           // the current address's share of the time
  std::optional<sys::Error> first_;  // the first address's failure
  OwnedFd socket_;
  std::unique_ptr<Socks5> socks_;
};

}  // namespace mqtt
