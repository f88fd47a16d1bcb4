#include "lib/mqtt/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/dial_outcome.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Dialed;
using testsupport::outcome;

// A proxy in the test's own environment must not reroute these dials.
class NoProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }
};
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// A listening TCP socket on a free loopback port.
class Listener {
 public:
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
  SilentPeer() : listener_(AF_INET, 0) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(listener_.port())));
    for (int& fd : fillers_) {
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

BrokerURL at(std::string host, std::string port) {
  BrokerURL url;
  url.scheme = "tcp";
  url.host = std::move(host);
  url.port = std::move(port);
  return url;
}

void expectUsableSocket(int fd) {
  int flags = fcntl(fd, F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

// Dials and checks that the listener got the connection and bytes pass.
void expectConnects(const Listener& listener, const std::string& host) {
  SCOPED_TRACE("host '" + host + "'");
  Dialed r = outcome(dial(at(host, listener.port()), 2s, -1));
  ASSERT_GE(r.fd, 0) << r.error;
  EXPECT_EQ(r.error, "");
  expectUsableSocket(r.fd);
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
    Listener closed;
    port = closed.port();
  }
  Dialed r = outcome(dial(at("127.0.0.1", port), 2s, -1));
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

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
    Dialed r = outcome(dial(at(c.host, c.port), 2s, -1));
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Dial, SilentPeerEndsAtTheLimit) {
  SilentPeer peer;
  auto start = Clock::now();
  Dialed r = outcome(dial(at("127.0.0.1", peer.port()), 200ms, -1));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + peer.port() + ": i/o timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

TEST(Dial, CancelEndsAWaitingDial) {
  SilentPeer peer;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    (void)!write(pipeFds[1], "x", 1);
  });
  auto start = Clock::now();
  Dialed r = outcome(dial(at("127.0.0.1", peer.port()), 30s, pipeFds[0]));
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, "canceled");
  EXPECT_LT(took, 1s);

  // A cancel already pending ends the next dial at once, even to a peer
  // that would accept.
  Listener listener;
  r = outcome(dial(at("localhost", listener.port()), 30s, pipeFds[0]));
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, "canceled");
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace mqtt
