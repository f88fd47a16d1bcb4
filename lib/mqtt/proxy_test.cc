/*
 * Tests the proxy path at two levels. The table tests call chooseProxy() and bypassesProxy()
 * directly with made-up values. The SocksDial tests run whole dials against a proxy on loopback,
 * putting its URL into the environment first, since that is how dialNow() learns of it. They then
 * compare the bytes that arrive, the requests the proxy recorded, or the error text.
 * SocksProxy::Options sets how the proxy misbehaves, and each case starts a proxy of its own so
 * that requests and connection counts do not mix.
 */
#include "lib/mqtt/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/mqtt/dial.h"
#include "tests/support/dial_outcome.h"
#include "tests/support/socks_proxy.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// The rows fix the precedence: all_proxy switches proxying on, a non-empty ALL_PROXY replaces its
// URL, and a non-empty NO_PROXY hides no_proxy altogether. With "other" in NO_PROXY, the "broker"
// in no_proxy is therefore not consulted.
TEST(ChooseProxy, FromEnvironment) {
  struct Case {
    ProxyEnv env;  // all_proxy, ALL_PROXY, NO_PROXY, no_proxy
    const char* host;
    const char* want;  // proxy "host:port", or "" for a direct connection
  };
  const Case cases[] = {
      {{"", "", "", ""}, "broker", ""},
      {{"socks5://p:1", "", "", ""}, "broker", "p:1"},
      {{"socks5://p:1", "socks5://q:2", "", ""}, "broker", "q:2"},
      {{"", "socks5://q:2", "", ""}, "broker", ""},  // only all_proxy switches it on
      {{"socks5h://p", "", "", ""}, "broker", "p:1080"},
      {{"SOCKS5://[::1]", "", "", ""}, "broker", "[::1]:1080"},
      {{"http://p:3128", "", "", ""}, "broker", ""},
      {{"p:1080", "", "", ""}, "broker", ""},
      {{"socks5://p q:1", "", "", ""}, "broker", ""},  // not a URL
      {{"socks5://p:1", "", "broker", ""}, "broker", ""},
      {{"socks5://p:1", "", "", "broker"}, "broker", ""},
      {{"socks5://p:1", "", "other", "broker"}, "broker", "p:1"},  // NO_PROXY first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.allProxyLower + " / " + c.env.allProxyUpper + " / " + c.env.noProxyUpper +
                 " / " + c.env.noProxyLower);
    auto proxy = chooseProxy(c.env, c.host, "1883");
    // A direct connection becomes the empty string, so one comparison covers both outcomes. An
    // IPv6 proxy host keeps its brackets, as "[::1]:1080" shows.
    EXPECT_EQ(proxy ? proxy->host + ":" + proxy->port : "", c.want);
  }
}

// The URL has to be split before it is decoded: %40 becomes '@' and %3A becomes ':' inside the
// values, without ending the user information or the username early.
TEST(ChooseProxy, CarriesCredentials) {
  auto proxy = chooseProxy({"socks5://us%40er:p%3Aw@p", "", "", ""}, "broker", "1883");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->hasUser);
  EXPECT_EQ(proxy->username, "us@er");
  EXPECT_EQ(proxy->password, "p:w");
}

// Every row is asked about port 1883. "broker:01883" matches because leading zeros are ignored,
// and "badexample.com" does not match "example.com" because a suffix must begin at a dot.
TEST(BypassesProxy, Matching) {
  struct Case {
    const char* list;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"", "broker", false},
      {" , ,", "broker", false},
      {"*", "anything.example", true},
      {"broker", "broker", true},
      {"other, broker ", "broker", true},
      {"BROKER.", "Broker", true},
      {"example.com", "a.example.com", true},
      {".example.com", "a.b.example.com", true},
      {".example.com", "example.com", true},
      {"*.example.com", "a.example.com", true},
      {"example.com", "badexample.com", false},
      {"a.example.com", "example.com", false},
      {"broker:1883", "broker", true},
      {"broker:01883", "broker", true},
      {"broker:1884", "broker", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},  // no suffix match for addresses
      {"::1", "[::1]", true},
      {"[::1]:1883", "[::1]", true},
      {"[::1]:1884", "[::1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.list, c.host, "1883"), c.want) << c.list << " / " << c.host;
  }
}

// Returns a listening descriptor that the caller closes, or -1 with `port` left untouched. Binding
// to port 0 lets the kernel choose, and getsockname() tells which port it was.
int listenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(sin.sin_port);
  return fd;
}

using testsupport::readExact;
using testsupport::ScopedEnv;
using testsupport::SocksProxy;

// A proxy that insists on this username and password, given here in plain form; in the proxy URL
// they are percent-encoded.
SocksProxy::Options withAuth(std::string user, std::string password) {
  SocksProxy::Options o;
  o.user = std::move(user);
  o.password = std::move(password);
  return o;
}

using testsupport::Dialed;
using testsupport::dialNow;

// The count sets where the stream breaks off: 0 ends it before the reply starts, 1 in the middle
// of it.
SocksProxy::Options hangingUpAfter(int bytes) {
  SocksProxy::Options o;
  o.hangUpAfter = bytes;
  return o;
}

SocksProxy::Options replying(unsigned char code) {
  SocksProxy::Options o;
  o.reply = code;
  return o;
}

SocksProxy::Options silent() {
  SocksProxy::Options o;
  o.silent = true;
  return o;
}

// What the target sent through the proxy, read with a wait (the dialled
// socket never waits by itself).
std::string readHello(int fd) {
  // Clears just O_NONBLOCK and writes the other status flags back as they were.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char buf[5];
  // A stream that ends early gives an empty string, which fails the comparison with "hello" in the
  // caller.
  return readExact(fd, buf, 5) ? std::string(buf, 5) : "";
}

// The address type on the wire follows from the host's form: 3 for a name, 1 for IPv4, 4 for IPv6.
// The brackets of an IPv6 host are gone by the time the proxy sees it.
TEST(SocksDial, RoutesThroughTheProxyByAddressType) {
  struct Case {
    const char* host;
    int addressType;
    const char* seen;
  };
  const Case cases[] = {
      {"broker.example", 3, "broker.example"},  // the proxy resolves names
      {"192.0.2.7", 1, "192.0.2.7"},
      {"[2001:db8::7]", 4, "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScopedEnv env;
    SocksProxy proxy({});
    env.set("all_proxy", proxy.url());
    Dialed r = dialNow(c.host, "1883", 2s);
    ASSERT_GE(r.fd, 0) << r.error;
    // Also shows that the handshake consumed exactly the proxy's replies: one byte too many would
    // cut into "hello", one too few would leave a stray byte in front of it.
    EXPECT_EQ(readHello(r.fd), "hello");
    close(r.fd);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].addressType, c.addressType);
    EXPECT_EQ(reqs[0].host, c.seen);
    EXPECT_EQ(reqs[0].port, 1883);
  }
}

TEST(SocksDial, UsernamePassword) {
  ScopedEnv env;
  SocksProxy proxy(withAuth("us@er", "pw"));
  // Must be non-empty for ALL_PROXY to count at all. Its own address must not be dialled, and the
  // request recorded by the test proxy shows that it was not.
  env.set("all_proxy", "socks5h://unused:1");
  env.set("ALL_PROXY", proxy.url("us%40er:pw@"));
  Dialed r = dialNow("broker.example", "1883", 2s);
  ASSERT_GE(r.fd, 0) << r.error;
  EXPECT_EQ(readHello(r.fd), "hello");
  close(r.fd);
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].user, "us@er");
  EXPECT_EQ(reqs[0].password, "pw");
  EXPECT_EQ(reqs[0].host, "broker.example");
}

TEST(SocksDial, Failures) {
  // The reason that follows the "socks connect ...: " prefix.
  auto failure = [](SocksProxy::Options options, const std::string& userinfo) {
    ScopedEnv env;
    SocksProxy proxy(std::move(options));
    env.set("all_proxy", proxy.url(userinfo));
    Dialed r = dialNow("broker.example", "1883", 2s);
    EXPECT_EQ(r.fd, -1);
    std::string prefix = "socks connect tcp " + proxy.address() + "->broker.example:1883: ";
    EXPECT_EQ(r.error.substr(0, prefix.size()), prefix);
    // substr() throws when the start lies beyond the end, so the position is capped for an error
    // shorter than the prefix. The check above has then already failed.
    return r.error.substr(std::min(prefix.size(), r.error.size()));
  };
  EXPECT_EQ(failure(withAuth("u", "pw"), "u:wrong@"), "username/password authentication failed");
  // Without user information the greeting offers only "no authentication", which this proxy
  // refuses, so the dial ends before a CONNECT request is sent.
  EXPECT_EQ(failure(withAuth("u", "pw"), ""), "no acceptable authentication methods");
  EXPECT_EQ(failure(replying(5), ""), "connection refused");
  // 0x42 is 66, a code without a text of its own, so the number is printed in decimal.
  EXPECT_EQ(failure(replying(0x42), ""), "unknown reply 66");
  // A proxy that ends the stream before its reply, or in the middle of it.
  EXPECT_EQ(failure(hangingUpAfter(0), ""), "EOF");
  EXPECT_EQ(failure(hangingUpAfter(1), ""), "unexpected EOF");

  // A proxy that is not there.
  ScopedEnv env;
  uint16_t port;
  // Opened and closed at once, just to learn a port on which nothing listens.
  close(listenLoopback(port));
  std::string address = "127.0.0.1:" + std::to_string(port);
  env.set("all_proxy", "socks5://" + address);
  Dialed r = dialNow("broker.example", "1883", 2s);
  // Failing to reach the proxy keeps the SOCKS prefix and carries the plain dial error behind it,
  // so the proxy's address appears twice.
  EXPECT_EQ(r.error, "socks connect tcp " + address + "->broker.example:1883: dial tcp " + address +
                         ": connect: connection refused");
}

// The TCP connection to the proxy succeeds and only its answers are missing, so this checks that
// the limit covers the handshake too. The reason is kProxy, not kTimedOut, though the text says
// timeout.
TEST(SocksDial, SilentProxyIsBounded) {
  ScopedEnv env;
  SocksProxy proxy(silent());
  env.set("all_proxy", proxy.url());
  auto start = std::chrono::steady_clock::now();
  Dialed r = dialNow("broker.example", "1883", 150ms);
  EXPECT_EQ(r.error, "socks connect tcp " + proxy.address() + "->broker.example:1883: i/o timeout");
  EXPECT_EQ(r.reason, Reason::kProxy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Dials a listener of the test's own while a proxy is running beside it. The accepted connection
// and the proxy's count of 0 together show that the dial went direct.
TEST(SocksDial, DirectWhenExemptOrNotSocks) {
  uint16_t port;
  int target = listenLoopback(port);
  ASSERT_GE(target, 0);
  struct Case {
    const char* allProxy;  // "-" for the test proxy
    const char* noProxy;
  };
  const Case cases[] = {
      {"-", "localhost"},
      {"-", "example.org, localhost:"},  // entry with an empty port: any port
      {"http://127.0.0.1:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allProxy) + " / " + c.noProxy);
    ScopedEnv env;
    SocksProxy proxy({});
    // The proxy's port is known only once it runs, so the table holds "-" and the URL is filled in
    // here.
    env.set("all_proxy", std::string(c.allProxy) == "-" ? proxy.url() : c.allProxy);
    env.set("no_proxy", c.noProxy);
    Dialed r = dialNow("localhost", std::to_string(port), 2s);
    ASSERT_GE(r.fd, 0) << r.error;
    // Returns without waiting for a client, as the successful dial has already put its connection
    // in the queue.
    int peer = accept(target, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    close(peer);
    close(r.fd);
    EXPECT_EQ(proxy.connections(), 0);
  }
  close(target);
}

}  // namespace
}  // namespace mqtt
