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
#include <system_error>
#include <thread>
#include <utility>

#include "lib/mqtt/proxy.h"
#include "lib/mqtt/sockio.h"
#include "lib/sys/sys.h"

namespace mqtt {
namespace {

constexpr const char* kCanceled = "dial canceled";

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A host and port that a socket can be opened to: brackets gone, port checked.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string portText;
};

// Checks what a URL accepts but no dial can use. Returns the error, or "".
std::string toEndpoint(std::string_view host, std::string_view port, Endpoint& out) {
  std::string address = std::string(host) + (port.empty() ? "" : ":") + std::string(port);
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  } else if (bare.find(':') != std::string_view::npos) {
    return "address " + address + ": too many colons in address";
  }
  if (bare.find('[') != std::string_view::npos)
    return "address " + address + ": unexpected '[' in address";
  if (bare.find(']') != std::string_view::npos)
    return "address " + address + ": unexpected ']' in address";
  if (port.empty()) return "address " + address + ": missing port in address";
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return "address " + std::string(port) + ": invalid port";
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return "address " + std::string(port) + ": invalid port";
  }
  out.host = bare;
  out.port = static_cast<uint16_t>(value);
  out.portText = std::to_string(value);
  return "";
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

std::string lookupError(const std::string& host, int rc, int err) {
  std::string text = "lookup " + host + ": ";
  if (rc == EAI_NONAME || rc == EAI_NODATA) return text + "no such host";
  if (rc == EAI_SYSTEM) return sys::systemError("lookup", host, err);
  return text + gai_strerror(rc);
}

// Resolves `ep` into `out`; returns the error text ("" on success).
std::string resolve(const Endpoint& ep, Deadline deadline, int cancelFd, AddrList& out) {
  // Literals and the local machine (an empty host) need no resolver.
  addrinfo hints = streamHints(AI_NUMERICHOST);
  addrinfo* result = nullptr;
  int rc = getaddrinfo(ep.host.empty() ? nullptr : ep.host.c_str(), ep.portText.c_str(), &hints,
                       &result);
  if (rc == 0) {
    out.reset(result);
    return "";
  }
  if (rc != EAI_NONAME || ep.host.empty()) return lookupError(ep.host, rc, errno);

  auto lookup = std::make_shared<Lookup>();
  lookup->doneFd = eventfd(0, EFD_CLOEXEC);
  if (lookup->doneFd < 0) return sys::systemError("lookup", ep.host, errno);
  try {
    std::thread([lookup, host = ep.host, port = ep.portText] {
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
    }).detach();
  } catch (const std::system_error& e) {
    return "lookup " + ep.host + ": " + e.what();
  }
  switch (waitFd(lookup->doneFd, POLLIN, deadline, cancelFd)) {
    case WaitResult::kTimeout:
      return "lookup " + ep.host + ": i/o timeout";
    case WaitResult::kCanceled:
      return kCanceled;
    case WaitResult::kReady:
      break;
  }
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) return lookupError(ep.host, lookup->rc, lookup->err);
  out.reset(std::exchange(lookup->result, nullptr));
  return "";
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

struct Dialed {
  OwnedFd fd;
  bool canceled = false;
  std::string error;
};

// One non-blocking connect. The socket stays non-blocking.
Dialed connectTo(const addrinfo* ai, Deadline deadline, int cancelFd) {
  Dialed a;
  std::string where = "dial tcp " + addressText(ai) + ": ";
  OwnedFd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    a.error = where + sys::systemError("socket", errno);
    return a;
  }
  int rc = connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    switch (waitFd(fd.get(), POLLOUT, deadline, cancelFd)) {
      case WaitResult::kTimeout:
        err = ETIMEDOUT;
        break;
      case WaitResult::kCanceled:
        a.canceled = true;
        break;
      case WaitResult::kReady: {
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (a.canceled || err != 0) {
    if (a.canceled)
      a.error = kCanceled;
    else if (err == ETIMEDOUT)
      a.error = where + "i/o timeout";
    else
      a.error = where + sys::systemError("connect", err);
    return a;
  }
  a.fd = std::move(fd);
  return a;
}

// Connects to every address of `ep` in turn until one accepts. On failure
// the error of the first address is the one reported.
Dialed dialEndpoint(const Endpoint& ep, Deadline deadline, int cancelFd) {
  Dialed result;
  AddrList addrs(nullptr, freeaddrinfo);
  if (std::string err = resolve(ep, deadline, cancelFd, addrs); !err.empty()) {
    result.canceled = err == kCanceled;
    result.error = result.canceled ? err : "dial tcp: " + err;
    return result;
  }
  size_t count = 0;
  for (const addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) ++count;
  for (const addrinfo* ai = addrs.get(); ai; ai = ai->ai_next, --count) {
    Dialed a = connectTo(ai, shareOf(deadline, count), cancelFd);
    if (a.fd.get() >= 0 || a.canceled) return a;
    if (result.error.empty()) result.error = std::move(a.error);
    if (deadline && Clock::now() >= *deadline) break;
  }
  return result;
}

DialResult finish(OwnedFd fd) {
  int one = 1;
  int flags = fcntl(fd.get(), F_GETFL);
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || flags < 0 ||
      fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {-1, "dial tcp: " + sys::systemError("socket options", errno)};
  }
  return {fd.release(), ""};
}

DialResult viaProxy(const BrokerURL& proxy, const Endpoint& target, Deadline deadline,
                    int cancelFd) {
  std::string prefix =
      "socks connect tcp " + proxy.host + ":" + proxy.port + "->" +
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
      target.portText + ": ";
  Endpoint ep;
  if (std::string err = toEndpoint(proxy.host, proxy.port, ep); !err.empty()) {
    return {-1, prefix + "dial tcp: " + err};
  }
  Dialed a = dialEndpoint(ep, deadline, cancelFd);
  if (a.fd.get() < 0) return {-1, a.canceled ? a.error : prefix + a.error};
  auto hs = socks5Connect(a.fd.get(), proxy, target.host, target.port, deadline, cancelFd);
  if (!hs.ok()) {
    const sys::Error& e = hs.error();
    return {-1, e.code == sys::Errc::kCanceled ? e.text : prefix + e.text};
  }
  return finish(std::move(a.fd));
}

}  // namespace

DialResult dial(const BrokerURL& url, std::chrono::milliseconds limit, int cancelFd) {
  Deadline deadline = deadlineAfter(limit);
  Endpoint target;
  if (std::string err = toEndpoint(url.host, url.port, target); !err.empty()) {
    return {-1, "dial tcp: " + err};
  }
  if (auto proxy = chooseProxy(ProxyEnv::fromProcess(), url.host, url.port)) {
    return viaProxy(*proxy, target, deadline, cancelFd);
  }
  Dialed a = dialEndpoint(target, deadline, cancelFd);
  if (a.fd.get() < 0) return {-1, std::move(a.error)};
  return finish(std::move(a.fd));
}

}  // namespace mqtt
