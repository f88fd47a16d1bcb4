/*
 * Dials real loopback sockets and checks what comes back: a usable descriptor, or the exact error
 * text and its Reason. Each test sets up a peer, runs dialNow() with a time limit and inspects the
 * Dialed it returns; a descriptor in it belongs to the test, which closes it. The peers take their
 * port from the kernel, so the expected messages are built from port() at run time. The proxy
 * variables are cleared before the first test, because a dial would otherwise follow them.
 */
#include "lib/mqtt/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/dial_outcome.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Dialed;
using testsupport::dialNow;

// A proxy in the test's own environment must not reroute these dials.
class NoProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// A listening TCP socket on a free loopback port.
class Listener {
 public:
  // The port in the zeroed address stays 0, which makes bind() pick a free one; getsockname() then
  // writes the chosen port back into `ss`.
  explicit Listener(int family = AF_INET, int backlog = 16) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    }
    // The calls depend on each other in this order, and the first failure skips the rest. `ss`
    // then still holds port 0, so a test that relies on the listener checks ok() first.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          listen(fd_, backlog) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_;
  uint16_t port_ = 0;
};

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it neither succeeds nor fails.
class SilentPeer {
 public:
  // On Linux a backlog of 0 still admits one connection, so a few connects that nobody accepts are
  // enough to fill the queue.
  SilentPeer() : listener_(AF_INET, 0) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(listener_.port())));
    for (int& fd : fillers_) {
      // Non-blocking, because the connects that find the queue full would otherwise hang the
      // constructor. Their results are ignored: they only have to occupy the queue, and stay open
      // until the destructor.
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)!connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
  }
  ~SilentPeer() {
    for (int fd : fillers_) close(fd);
  }
  std::string port() const { return listener_.port(); }

 private:
  Listener listener_;
  int fillers_[3];
};

// The loop's socket: closed on exec, never waited on, no Nagle delay.
void expectUsableSocket(int fd) {
  // Close-on-exec is a descriptor flag (F_GETFD), while O_NONBLOCK is a file status flag
  // (F_GETFL), so two different queries are needed.
  int flags = fcntl(fd, F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

// Dials and checks that the listener got the connection and bytes pass.
void expectConnects(const Listener& listener, const std::string& host) {
  SCOPED_TRACE("host '" + host + "'");
  Dialed r = dialNow(host, listener.port(), 2s);
  ASSERT_GE(r.fd, 0) << r.error;
  EXPECT_EQ(r.error, "");
  expectUsableSocket(r.fd);
  // Does not hang: the dial has succeeded, so the connection is already in the listener's queue.
  int peer = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(r.fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(peer, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(peer);
  close(r.fd);
}

TEST(Dial, ConnectsToNumericNamedAndEmptyHost) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  // The empty host (the local machine) resolves to ::1 first, which refuses
  // here: the dial must go on to 127.0.0.1.
  for (const char* host : {"127.0.0.1", "localhost", ""}) expectConnects(listener, host);
}

TEST(Dial, BracketedIPv6Loopback) {
  Listener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback";
  expectConnects(listener, "[::1]");
}

TEST(Dial, RefusedPort) {
  std::string port;
  {
    // The inner scope closes the listener before the dial, which leaves a port number that was
    // free a moment ago and that nobody listens on.
    Listener closed;
    port = closed.port();
  }
  Dialed r = dialNow("127.0.0.1", port, 2s);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  EXPECT_EQ(r.reason, Reason::kConnectionRefused);
}

// A name that no resolver knows: the lookup runs beside the dialer, and its
// failure is the name's.
TEST(Dial, UnknownName) {
  Dialed r = dialNow("no-such-host.invalid", "1883", 5s);
  EXPECT_EQ(r.fd, -1);
  // Only the prefix is compared, since the rest is the resolver's own wording. rfind() with
  // position 0 matches at the start of the string or not at all.
  EXPECT_EQ(r.error.rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << r.error;
  EXPECT_EQ(r.reason, Reason::kNameNotResolved);
}

// The messages quote host and port joined by a colon, as given. The long port is 1234567 after its
// leading zeros, beyond 65535, and is still reported with all its digits.
TEST(Dial, AddressesThatCannotBeDialled) {
  struct Case {
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"::1", "1883", "dial tcp: address ::1:1883: too many colons in address"},
      {"broker:1884", "1883", "dial tcp: address broker:1884:1883: too many colons in address"},
      {"mqtt", "", "dial tcp: address mqtt: missing port in address"},
      {"localhost", "99999", "dial tcp: address 99999: invalid port"},
      {"localhost", "000000000000000000001234567",
       "dial tcp: address 000000000000000000001234567: invalid port"},
      {"[::1", "1883", "dial tcp: address [::1:1883: too many colons in address"},
      {"a]b", "1883", "dial tcp: address a]b:1883: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    Dialed r = dialNow(c.host, c.port, 2s);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.reason, Reason::kAddress);
  }
}

TEST(Dial, SilentPeerEndsAtTheLimit) {
  SilentPeer peer;
  auto start = Clock::now();
  Dialed r = dialNow("127.0.0.1", peer.port(), 200ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + peer.port() + ": i/o timeout");
  EXPECT_EQ(r.reason, Reason::kTimedOut);
  // The lower bound catches a dial that gives up early. The upper one leaves a loaded machine 1300
  // ms of slack, yet still fails if the limit is ignored.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace mqtt
