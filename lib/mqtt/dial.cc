/*
 * Opens a TCP connection to a host and port, directly or through a SOCKS5 proxy, as a state
 * machine that leaves the waiting to its caller. start() checks the endpoint, picks the proxy and
 * either reads a literal address or hands the name to a helper thread. The caller then polls fd()
 * for events() until due() and calls step(), which moves from resolving through connecting to
 * proxying, if there is a proxy, and returns true once the socket is ready. The three values can
 * change with each step, so they must be asked for again before each poll. One deadline covers the
 * whole dial.
 */
#include "lib/mqtt/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log/guard.h"
#include "lib/mqtt/reason.h"
#include "lib/sys/sys.h"

namespace mqtt {

namespace {

// The Reason travels as an int in the error's detail, beside the broader sys::Errc; failed()
// relies on this when it replaces the reason but keeps the code.
sys::Error error(Reason reason, std::string text, sys::Errc code = sys::Errc::kSystem) {
  return {code, std::move(text), static_cast<int>(reason)};
}

// The reason a connect(2) gives.
Reason reasonOf(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Reason::kConnectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      return Reason::kUnreachable;
    case ETIMEDOUT:
      return Reason::kTimedOut;
    default:
      return Reason::kIo;
  }
}

// A host and port that a socket can be opened to: brackets gone, port checked.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string portText;
};

sys::Error invalid(std::string_view address, std::string_view what) {
  return error(Reason::kAddress,
               "dial tcp: address " + std::string(address) + ": " + std::string(what),
               sys::Errc::kInvalid);
}

// Checks what a URL accepts but no dial can use.
sys::Result<Endpoint> toEndpoint(std::string_view host, std::string_view port) {
  std::string address = std::string(host) + (port.empty() ? "" : ":") + std::string(port);
  std::string_view bare = host;
  // Brackets come off before the colon check, so "[::1]" passes as "::1" while a bare "::1" is
  // refused, since its port could not be told apart. An empty host passes too and later means the
  // local machine.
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
    // Checked after each digit, so a long run of digits is refused before value can overflow:
    // "65536" fails at its last digit.
    if (value > 65535) return invalid(port, "invalid port");
  }
  // The port text is made from the number, which drops leading zeros: "01883" becomes "1883".
  return Endpoint{std::string(bare), static_cast<uint16_t>(value), std::to_string(value)};
}

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

// `err` is the errno saved right after getaddrinfo; it counts only for EAI_SYSTEM, as the other
// codes explain themselves.
sys::Error lookupError(const std::string& host, int rc, int err) {
  std::string text = "dial tcp: lookup " + host + ": ";
  if (rc == EAI_NONAME || rc == EAI_NODATA)
    text += "no such host";
  else if (rc == EAI_SYSTEM)
    text = "dial tcp: " + sys::systemError("lookup", host, err);
  else
    text += gai_strerror(rc);
  return error(Reason::kNameNotResolved, std::move(text));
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
TimePoint shareOf(TimePoint now, TimePoint deadline, size_t remaining) {
  // With 30 s left, 3 addresses get 10 s each; 20 would get 1.5 s, which the floor lifts to 2 s.
  // With 1 s left the address gets that whole second. Past the deadline `left` is negative and the
  // result is the deadline itself. `remaining` must not be 0, as it divides.
  auto left = deadline - now;
  auto share = left / static_cast<long>(remaining);
  const auto floor = std::chrono::seconds(2);
  if (share < floor) share = left < floor ? left : floor;
  return now + share;
}

// Whether the socket's connect has completed, without waiting.
bool writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // poll also reports a failed connect here, as POLLERR or POLLHUP, so a true result means
  // finished, not successful; SO_ERROR tells which.
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// One lookup on a helper thread: a slow resolver delays neither the loop's
// other work nor its deadlines. Whoever lets go of it last frees it: the
// dialer, or the helper when the dialer gave up first.
struct Dialer::Lookup {
  // Guards done, rc, err and result, which the helper writes and the dialer reads.
  std::mutex mu;
  bool done = false;
  int rc = 0;
  int err = 0;
  addrinfo* result = nullptr;
  int doneFd = -1;  // eventfd, readable once the lookup has finished
  ~Lookup() {
    // Still set only when the dialer never collected the addresses; resolving() takes them out and
    // leaves null.
    if (result) freeaddrinfo(result);
    if (doneFd >= 0) close(doneFd);
  }
};

// Does not wait for a lookup still running: the helper holds its own reference to the Lookup and
// frees it when it finishes.
Dialer::~Dialer() {
  if (addresses_) freeaddrinfo(addresses_);
}

sys::Result<std::unique_ptr<Dialer>> Dialer::start(std::string_view host, std::string_view port,
                                                   const ProxyEnv& env, TimePoint deadline) {
  auto target = toEndpoint(host, port);
  if (!target.ok()) return std::move(target.error());
  std::unique_ptr<Dialer> d(new Dialer());
  d->deadline_ = deadline;
  d->targetHost_ = target.value().host;
  d->targetPort_ = target.value().port;
  Endpoint ep = std::move(target).value();
  // The proxy is chosen by the host and port as given, brackets included. From here on `ep` is the
  // proxy's endpoint, and the real target lives on in targetHost_ and targetPort_ for the SOCKS5
  // request and in target_ for error texts, where an IPv6 address gets its brackets back.
  if (auto proxy = chooseProxy(env, host, port)) {
    d->proxy_ = std::move(proxy);
    d->target_ = (d->targetHost_.find(':') != std::string::npos ? "[" + d->targetHost_ + "]"
                                                                : d->targetHost_) +
                 ":" + ep.portText;
    auto proxyEp = toEndpoint(d->proxy_->host, d->proxy_->port);
    if (!proxyEp.ok()) return d->failed(std::move(proxyEp.error()));
    ep = std::move(proxyEp).value();
  }
  d->host_ = ep.host;
  d->port_ = ep.portText;
  d->portNumber_ = ep.port;

  // Literals and the local machine (an empty host) need no resolver.
  addrinfo hints = streamHints(AI_NUMERICHOST);
  int rc = getaddrinfo(ep.host.empty() ? nullptr : ep.host.c_str(), ep.portText.c_str(), &hints,
                       &d->addresses_);
  if (rc == 0) {
    d->stage_ = Stage::kConnecting;
    d->next_ = d->addresses_;
    // left_ counts the addresses from next_ to the end of the list; shareOf() divides by it, so
    // the two must move together.
    for (const addrinfo* ai = d->addresses_; ai; ai = ai->ai_next) ++d->left_;
    return d;
  }
  // A failed getaddrinfo leaves the pointer unspecified, and the destructor would free whatever it
  // held.
  d->addresses_ = nullptr;
  // With AI_NUMERICHOST, EAI_NONAME just means that the host is a name and not a literal, so that
  // one result goes on to the resolver.
  if (rc != EAI_NONAME || ep.host.empty()) return d->failed(lookupError(ep.host, rc, errno));

  auto lookup = std::make_shared<Lookup>();
  lookup->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->doneFd < 0)
    return d->failed(
        error(Reason::kResources, "dial tcp: " + sys::systemError("lookup", ep.host, errno)));
  try {
    // The closure owns copies of the host and port and a share of the Lookup, and touches nothing
    // of the Dialer, which may be gone before the resolver answers.
    std::thread([lookup, host = ep.host, port = ep.portText] {
      pthread_setname_np(pthread_self(), "mqtt-lookup");
      logging::guarded("mqtt-lookup", [&] {
        addrinfo hints = streamHints(0);
        addrinfo* result = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
        // Saved at once, before locking or another call can change errno.
        int err = errno;
        {
          std::lock_guard lock(lookup->mu);
          lookup->done = true;
          lookup->rc = rc;
          lookup->err = err;
          lookup->result = result;
        }
        // Signalled after the result is stored, so a dialer woken by the eventfd finds `done` set.
        uint64_t one = 1;
        (void)!write(lookup->doneFd, &one, sizeof one);
      });
    }).detach();
  } catch (const std::system_error& e) {
    return d->failed(error(Reason::kResources, "dial tcp: lookup " + ep.host + ": " + e.what()));
  }
  d->lookup_ = std::move(lookup);
  return d;
}

// Every failure on the way through a proxy says where, and is the proxy's.
sys::Error Dialer::failed(sys::Error e) const {
  if (!proxy_) return e;
  // Gives, for example, "socks connect tcp proxy:1080->[::1]:1883: " ahead of the text. The code
  // is kept, so a timeout can still be told from other failures.
  e.text.insert(0,
                "socks connect tcp " + proxy_->host + ":" + proxy_->port + "->" + target_ + ": ");
  e.detail = static_cast<int>(Reason::kProxy);
  return e;
}

int Dialer::fd() const {
  if (stage_ == Stage::kResolving) return lookup_ ? lookup_->doneFd : -1;
  return socket_.get();
}

short Dialer::events() const {
  switch (stage_) {
    case Stage::kResolving:
      return POLLIN;
    case Stage::kConnecting:
      return POLLOUT;
    case Stage::kProxying:
      return socks_ && !socks_->output().empty() ? POLLOUT : POLLIN;
    case Stage::kDone:
      break;
  }
  return 0;
}

// While connecting, the current address's share may run out before the whole dial does, and the
// caller must wake then to try the next one.
TimePoint Dialer::due() const {
  return stage_ == Stage::kConnecting ? std::min(addressDue_, deadline_) : deadline_;
}

sys::Result<bool> Dialer::step(TimePoint now) {
  for (;;) {
    const Stage before = stage_;
    sys::Result<bool> r = false;
    switch (stage_) {
      case Stage::kResolving:
        r = resolving(now);
        break;
      case Stage::kConnecting:
        r = connecting(now);
        break;
      case Stage::kProxying:
        r = proxying(now);
        break;
      case Stage::kDone:
        return true;
    }
    if (!r.ok()) return failed(std::move(r.error()));
    // False with a new stage means that the next stage can start now. Returning there would make
    // the caller wait on a socket on which nothing has been started or sent yet.
    if (r.value() || stage_ == before) return r;
  }
}

sys::Result<bool> Dialer::resolving(TimePoint now) {
  {
    std::lock_guard lock(lookup_->mu);
    // A finished lookup is looked at before the deadline, so an answer that is already there is
    // used even when time has run out.
    if (lookup_->done) {
      if (lookup_->rc != 0) return lookupError(host_, lookup_->rc, lookup_->err);
      addresses_ = std::exchange(lookup_->result, nullptr);
    }
  }
  if (addresses_ == nullptr) {
    if (now < deadline_) return false;
    return error(Reason::kTimedOut, "dial tcp: lookup " + host_ + ": i/o timeout",
                 sys::Errc::kTimeout);
  }
  // Done after the lock's scope has ended, since this may destroy the mutex. If the helper has yet
  // to write to the eventfd, its own reference keeps that open.
  lookup_.reset();
  stage_ = Stage::kConnecting;
  next_ = addresses_;
  for (const addrinfo* ai = addresses_; ai; ai = ai->ai_next) ++left_;
  return false;
}

// Connects to every address in turn until one accepts.
sys::Result<bool> Dialer::connecting(TimePoint now) {
  for (;;) {
    if (socket_.get() < 0) {
      // The deadline counts only once an address has failed, so at least one is tried however late
      // it is. The error reported is the first address's, not the last one's.
      if (next_ == nullptr || (first_ && now >= deadline_)) {
        // getaddrinfo gives at least one address on success.
        if (!first_) return error(Reason::kIo, "dial tcp: no address");
        return std::move(*first_);
      }
      auto started = connectNext(now);
      if (started.ok() && started.value()) break;  // connected at once
      if (started.ok()) return false;
      if (!first_) first_ = std::move(started.error());
      // An empty socket_ is what makes the next turn of the loop start a new connect; next_ must
      // move on with it, or the same address would be tried again.
      socket_ = OwnedFd();
      next_ = next_->ai_next;
      --left_;
      continue;
    }
    // A connect under way.
    const std::string where = "dial tcp " + addressText(next_) + ": ";
    int err = 0;
    // Asked before the time is compared, so a connect that completed just as its share ended still
    // counts.
    if (writable(socket_.get())) {
      socklen_t len = sizeof err;
      if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    } else if (now < addressDue_ && now < deadline_) {
      return false;
    } else {
      err = ETIMEDOUT;
    }
    if (err == 0) break;
    sys::Error e = err == ETIMEDOUT
                       ? error(Reason::kTimedOut, where + "i/o timeout", sys::Errc::kTimeout)
                       : error(reasonOf(err), where + sys::systemError("connect", err));
    if (!first_) first_ = std::move(e);
    socket_ = OwnedFd();
    next_ = next_->ai_next;
    --left_;
  }
  int one = 1;
  // Turns off Nagle's algorithm, so small packets are sent without waiting for earlier data to be
  // acknowledged. A failure here ends the dial; no further address is tried.
  if (setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return error(Reason::kIo, "dial tcp: " + sys::systemError("socket options", errno));
  if (!proxy_) {
    stage_ = Stage::kDone;
    return true;
  }
  socks_ = std::make_unique<Socks5>(*proxy_, targetHost_, targetPort_);
  stage_ = Stage::kProxying;
  return false;
}

// Returns true when connected at once, false when the connect is under way, and an error when this
// address is out. next_ stays on the address meanwhile, as connecting() names it in its errors.
sys::Result<bool> Dialer::connectNext(TimePoint now) {
  const addrinfo* ai = next_;
  const std::string where = "dial tcp " + addressText(ai) + ": ";
  socket_ = OwnedFd(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_.get() < 0)
    return error(Reason::kResources, where + sys::systemError("socket", errno));
  addressDue_ = shareOf(now, deadline_, left_);
  if (::connect(socket_.get(), ai->ai_addr, ai->ai_addrlen) == 0) return true;
  const int err = errno;
  // After EINTR the connect carries on in the background just as after EINPROGRESS, so both are
  // awaited through poll; calling connect again would not restart it.
  if (err == EINPROGRESS || err == EINTR) return false;
  return error(reasonOf(err), where + sys::systemError("connect", err));
}

// The SOCKS5 exchange, as far as the socket goes without waiting.
sys::Result<bool> Dialer::proxying(TimePoint now) {
  for (;;) {
    if (!socks_->output().empty()) {
      auto n = sendNow(socket_.get(), socks_->output());
      if (!n.ok()) return std::move(n.error());
      socks_->sent(n.value());
      // The socket took only part of the output; events() now asks for POLLOUT, and the reply is
      // not read until the rest has gone.
      if (!socks_->output().empty()) break;
    }
    char reply[262];  // the longest reply: a name of 255 bytes, its length, the port
    // Reads no more than the exchange asks for, so bytes that follow the proxy's reply stay in the
    // socket for whoever uses it next.
    const size_t want = std::min(socks_->want(), sizeof reply);
    auto n = receiveNow(socket_.get(), std::span<char>(reply, want));
    if (!n.ok()) {
      if (n.error().code == sys::Errc::kEof) return socks_->ended();
      return std::move(n.error());
    }
    // Zero bytes means that nothing has arrived yet; the end of the stream comes as the kEof error
    // above.
    if (n.value() == 0) break;
    auto done = socks_->receive(std::string_view(reply, n.value()));
    if (!done.ok()) return std::move(done.error());
    if (done.value()) {
      socks_.reset();
      stage_ = Stage::kDone;
      return true;
    }
  }
  // Reached only when the socket can take or give nothing more for now, so progress already
  // possible is made even past the deadline. The bare text gets its context, and its reason, from
  // failed().
  if (now < deadline_) return false;
  return sys::Error{sys::Errc::kTimeout, "i/o timeout"};
}

}  // namespace mqtt
