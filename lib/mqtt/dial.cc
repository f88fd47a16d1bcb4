#include "lib/mqtt/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log/guard.h"
#include "lib/mqtt/proxy.h"
#include "lib/mqtt/sockio.h"
#include "lib/sys/sys.h"

namespace mqtt {
namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A host and port that a socket can be opened to: brackets gone, port checked.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string portText;
};

sys::Error invalid(std::string_view address, std::string_view what) {
  return {sys::Errc::kInvalid, "address " + std::string(address) + ": " + std::string(what)};
}

// Checks what a URL accepts but no dial can use.
sys::Result<Endpoint> toEndpoint(std::string_view host, std::string_view port) {
  std::string address = std::string(host) + (port.empty() ? "" : ":") + std::string(port);
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  } else if (bare.find(':') != std::string_view::npos) {
    return invalid(address, "too many colons in address");
  }
  if (bare.find('[') != std::string_view::npos)
    return invalid(address, "unexpected '[' in address");
  if (bare.find(']') != std::string_view::npos)
    return invalid(address, "unexpected ']' in address");
  if (port.empty()) return invalid(address, "missing port in address");
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid(port, "invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return invalid(port, "invalid port");
  }
  return Endpoint{std::string(bare), static_cast<uint16_t>(value), std::to_string(value)};
}

// One name lookup on a thread of its own, so that a slow resolver neither
// outlasts the dial limit nor delays a cancel. Whoever finishes last frees it.
struct Lookup {
  std::mutex mu;
  int rc = 0;
  int err = 0;
  addrinfo* result = nullptr;
  int doneFd = -1;  // eventfd, readable once the lookup has finished
  ~Lookup() {
    if (result) freeaddrinfo(result);
    if (doneFd >= 0) close(doneFd);
  }
};

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

sys::Error lookupError(const std::string& host, int rc, int err) {
  std::string text = "lookup " + host + ": ";
  if (rc == EAI_NONAME || rc == EAI_NODATA) return {sys::Errc::kSystem, text + "no such host"};
  if (rc == EAI_SYSTEM) return {sys::Errc::kSystem, sys::systemError("lookup", host, err)};
  return {sys::Errc::kSystem, text + gai_strerror(rc)};
}

// The addresses of `ep`.
sys::Result<AddrList> resolve(const Endpoint& ep, Deadline deadline, int cancelFd) {
  // Literals and the local machine (an empty host) need no resolver.
  addrinfo hints = streamHints(AI_NUMERICHOST);
  addrinfo* result = nullptr;
  int rc = getaddrinfo(ep.host.empty() ? nullptr : ep.host.c_str(), ep.portText.c_str(), &hints,
                       &result);
  if (rc == 0) return AddrList(result, freeaddrinfo);
  if (rc != EAI_NONAME || ep.host.empty()) return lookupError(ep.host, rc, errno);

  auto lookup = std::make_shared<Lookup>();
  lookup->doneFd = eventfd(0, EFD_CLOEXEC);
  if (lookup->doneFd < 0)
    return sys::Error{sys::Errc::kSystem, sys::systemError("lookup", ep.host, errno)};
  try {
    std::thread([lookup, host = ep.host, port = ep.portText] {
      logging::guarded("mqtt-lookup", [&] {
        addrinfo hints = streamHints(0);
        addrinfo* result = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
        int err = errno;
        {
          std::lock_guard lock(lookup->mu);
          lookup->rc = rc;
          lookup->err = err;
          lookup->result = result;
        }
        uint64_t one = 1;
        (void)!write(lookup->doneFd, &one, sizeof one);
      });
    }).detach();
  } catch (const std::system_error& e) {
    return sys::Error{sys::Errc::kSystem, "lookup " + ep.host + ": " + e.what()};
  }
  switch (waitFd(lookup->doneFd, POLLIN, deadline, cancelFd)) {
    case WaitResult::kTimeout:
      return sys::Error{sys::Errc::kTimeout, "lookup " + ep.host + ": i/o timeout"};
    case WaitResult::kCanceled:
      return canceled();
    case WaitResult::kReady:
      break;
  }
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) return lookupError(ep.host, lookup->rc, lookup->err);
  return AddrList(std::exchange(lookup->result, nullptr), freeaddrinfo);
}

std::string addressText(const addrinfo* ai) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ai->ai_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

// The share of the time left that one of `remaining` addresses may use: an
// even share, but no less than 2 s while that much is left, so that one
// silent address cannot use up the whole limit and a short one still works.
Deadline shareOf(Deadline deadline, size_t remaining) {
  if (!deadline) return deadline;
  auto now = Clock::now();
  auto left = *deadline - now;
  auto share = left / static_cast<long>(remaining);
  auto floor = std::chrono::seconds(2);
  if (share < floor) share = left < floor ? left : floor;
  return now + share;
}

// One non-blocking connect. The socket stays non-blocking.
sys::Result<OwnedFd> connectTo(const addrinfo* ai, Deadline deadline, int cancelFd) {
  std::string where = "dial tcp " + addressText(ai) + ": ";
  OwnedFd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return sys::Error{sys::Errc::kSystem, where + sys::systemError("socket", errno)};
  int rc = connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    switch (waitFd(fd.get(), POLLOUT, deadline, cancelFd)) {
      case WaitResult::kTimeout:
        err = ETIMEDOUT;
        break;
      case WaitResult::kCanceled:
        return canceled();
      case WaitResult::kReady: {
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err == ETIMEDOUT) return sys::Error{sys::Errc::kTimeout, where + "i/o timeout"};
  if (err != 0) return sys::Error{sys::Errc::kSystem, where + sys::systemError("connect", err)};
  return fd;
}

// Connects to every address of `ep` in turn until one accepts. On failure
// the error of the first address is the one reported.
sys::Result<OwnedFd> dialEndpoint(const Endpoint& ep, Deadline deadline, int cancelFd) {
  auto addrs = resolve(ep, deadline, cancelFd);
  if (!addrs.ok()) {
    sys::Error& e = addrs.error();
    if (e.code != sys::Errc::kCanceled) e.text.insert(0, "dial tcp: ");
    return std::move(e);
  }
  std::optional<sys::Error> first;
  size_t count = 0;
  for (const addrinfo* ai = addrs.value().get(); ai; ai = ai->ai_next) ++count;
  for (const addrinfo* ai = addrs.value().get(); ai; ai = ai->ai_next, --count) {
    auto a = connectTo(ai, shareOf(deadline, count), cancelFd);
    if (a.ok() || a.error().code == sys::Errc::kCanceled) return a;
    if (!first) first = std::move(a.error());
    if (deadline && Clock::now() >= *deadline) break;
  }
  // getaddrinfo gives at least one address on success.
  if (!first) return sys::Error{sys::Errc::kSystem, ""};
  return std::move(*first);
}

sys::Result<OwnedFd> finish(OwnedFd fd) {
  int one = 1;
  int flags = fcntl(fd.get(), F_GETFL);
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || flags < 0 ||
      fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return sys::Error{sys::Errc::kSystem, "dial tcp: " + sys::systemError("socket options", errno)};
  }
  return fd;
}

sys::Result<OwnedFd> viaProxy(const BrokerURL& proxy, const Endpoint& target, Deadline deadline,
                              int cancelFd) {
  std::string prefix =
      "socks connect tcp " + proxy.host + ":" + proxy.port + "->" +
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
      target.portText + ": ";
  // A cancel says only that; every other failure says where it was.
  auto prefixed = [&](sys::Error e) {
    if (e.code != sys::Errc::kCanceled) e.text.insert(0, prefix);
    return e;
  };
  auto ep = toEndpoint(proxy.host, proxy.port);
  if (!ep.ok()) {
    ep.error().text.insert(0, "dial tcp: ");
    return prefixed(std::move(ep.error()));
  }
  auto a = dialEndpoint(ep.value(), deadline, cancelFd);
  if (!a.ok()) return prefixed(std::move(a.error()));
  auto hs = socks5Connect(a.value().get(), proxy, target.host, target.port, deadline, cancelFd);
  if (!hs.ok()) return prefixed(std::move(hs.error()));
  return finish(std::move(a).value());
}

}  // namespace

sys::Result<OwnedFd> dial(const BrokerURL& url, std::chrono::milliseconds limit, int cancelFd) {
  Deadline deadline = deadlineAfter(limit);
  auto target = toEndpoint(url.host, url.port);
  if (!target.ok()) {
    target.error().text.insert(0, "dial tcp: ");
    return std::move(target.error());
  }
  if (auto proxy = chooseProxy(ProxyEnv::fromProcess(), url.host, url.port)) {
    return viaProxy(*proxy, target.value(), deadline, cancelFd);
  }
  auto a = dialEndpoint(target.value(), deadline, cancelFd);
  if (!a.ok()) return a;
  return finish(std::move(a).value());
}

}  // namespace mqtt
