#include "lib/mqtt/proxy.h"

#include <arpa/inet.h>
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

namespace mqtt {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(proxy ? proxy->host + ":" + proxy->port : "", c.want);
  }
}

TEST(ChooseProxy, CarriesCredentials) {
  auto proxy = chooseProxy({"socks5://us%40er:p%3Aw@p", "", "", ""}, "broker", "1883");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->hasUser);
  EXPECT_EQ(proxy->username, "us@er");
  EXPECT_EQ(proxy->password, "p:w");
}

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

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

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

bool readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void sendBytes(int fd, std::vector<unsigned char> bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A SOCKS5 proxy on a thread. It answers a CONNECT by itself: after its
// reply it sends "hello" as if from the target, so no target need exist.
class SocksProxy {
 public:
  struct Options {
    std::string user;  ///< non-empty: require RFC 1929 with user/password
    std::string password;
    unsigned char reply = 0;  ///< the CONNECT reply code
    bool silent = false;      ///< accept, then never answer
    int hangUpAfter = -1;     ///< 0 or 1: end the stream after that many bytes of its first reply
  };
  struct Request {
    int addressType = 0;
    std::string host;  ///< name, or the address in text form
    int port = 0;
    std::string user;
    std::string password;
  };

  explicit SocksProxy(Options options) : options_(std::move(options)) {
    listenFd_ = listenLoopback(port_);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksProxy() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(listenFd_);
  }
  std::string url(const std::string& userinfo = "") const {
    return "socks5://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void serve() {
    std::vector<int> open;
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents) break;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      if (!options_.silent) handle(fd);
      open.push_back(fd);  // closed at the end, so the client sees the bytes
    }
    for (int fd : open) close(fd);
  }

  void handle(int fd) {
    Request req;
    unsigned char head[4];
    if (!readExact(fd, head, 2)) return;
    std::vector<unsigned char> methods(head[1]);
    if (!readExact(fd, methods.data(), methods.size())) return;
    bool wantAuth = !options_.user.empty();
    unsigned char method = wantAuth ? 2 : 0;
    if (options_.hangUpAfter >= 0) {
      if (options_.hangUpAfter > 0) sendBytes(fd, {5});
      shutdown(fd, SHUT_WR);
      return;
    }
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
      sendBytes(fd, {5, 0xff});
      return;
    }
    sendBytes(fd, {5, method});
    if (wantAuth) {
      req.user = readField(fd, 2);
      req.password = readField(fd, 1);
      bool ok = req.user == options_.user && req.password == options_.password;
      sendBytes(fd, {1, static_cast<unsigned char>(ok ? 0 : 1)});
      if (!ok) return record(req);
    }
    if (!readExact(fd, head, 4)) return;
    req.addressType = head[3];
    char text[INET6_ADDRSTRLEN] = {};
    unsigned char addr[16];
    if (head[3] == 1 && readExact(fd, addr, 4))
      req.host = inet_ntop(AF_INET, addr, text, sizeof text);
    if (head[3] == 4 && readExact(fd, addr, 16))
      req.host = inet_ntop(AF_INET6, addr, text, sizeof text);
    if (head[3] == 3) req.host = readField(fd, 1);
    unsigned char port[2];
    if (!readExact(fd, port, 2)) return;
    req.port = port[0] << 8 | port[1];
    record(req);
    // Bound address as a name, so that the client must read a variable length.
    sendBytes(fd, {5, options_.reply, 0, 3, 4, 'p', 'r', 'o', 'x', 0x07, 0x5b});
    if (options_.reply == 0) sendBytes(fd, {'h', 'e', 'l', 'l', 'o'});
  }

  // Reads a length byte (after `skip - 1` other bytes) and that many bytes.
  static std::string readField(int fd, int skip) {
    unsigned char b[2];
    if (!readExact(fd, b, static_cast<size_t>(skip))) return "";
    std::string s(b[skip - 1], '\0');
    if (!readExact(fd, s.data(), s.size())) return "";
    return s;
  }

  void record(const Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

  Options options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  int stop_[2];
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
  int connections_ = 0;
};

SocksProxy::Options withAuth(std::string user, std::string password) {
  SocksProxy::Options o;
  o.user = std::move(user);
  o.password = std::move(password);
  return o;
}

using testsupport::Dialed;
using testsupport::outcome;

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

BrokerURL at(std::string host, std::string port) {
  BrokerURL url;
  url.scheme = "tcp";
  url.host = std::move(host);
  url.port = std::move(port);
  return url;
}

std::string readHello(int fd) {
  char buf[5];
  return readExact(fd, buf, 5) ? std::string(buf, 5) : "";
}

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
    Dialed r = outcome(dial(at(c.host, "1883"), 2s, -1));
    ASSERT_GE(r.fd, 0) << r.error;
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
  env.set("all_proxy", "socks5h://unused:1");
  env.set("ALL_PROXY", proxy.url("us%40er:pw@"));
  Dialed r = outcome(dial(at("broker.example", "1883"), 2s, -1));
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
    Dialed r = outcome(dial(at("broker.example", "1883"), 2s, -1));
    EXPECT_EQ(r.fd, -1);
    std::string prefix = "socks connect tcp " + proxy.address() + "->broker.example:1883: ";
    EXPECT_EQ(r.error.substr(0, prefix.size()), prefix);
    return r.error.substr(std::min(prefix.size(), r.error.size()));
  };
  EXPECT_EQ(failure(withAuth("u", "pw"), "u:wrong@"), "username/password authentication failed");
  EXPECT_EQ(failure(withAuth("u", "pw"), ""), "no acceptable authentication methods");
  EXPECT_EQ(failure(replying(5), ""), "connection refused");
  EXPECT_EQ(failure(replying(0x42), ""), "unknown reply 66");
  // A proxy that ends the stream before its reply, or in the middle of it.
  EXPECT_EQ(failure(hangingUpAfter(0), ""), "EOF");
  EXPECT_EQ(failure(hangingUpAfter(1), ""), "unexpected EOF");

  // A proxy that is not there.
  ScopedEnv env;
  uint16_t port;
  close(listenLoopback(port));
  std::string address = "127.0.0.1:" + std::to_string(port);
  env.set("all_proxy", "socks5://" + address);
  Dialed r = outcome(dial(at("broker.example", "1883"), 2s, -1));
  EXPECT_EQ(r.error, "socks connect tcp " + address + "->broker.example:1883: dial tcp " + address +
                         ": connect: connection refused");
}

TEST(SocksDial, SilentProxyIsBoundedAndCancellable) {
  ScopedEnv env;
  SocksProxy proxy(silent());
  env.set("all_proxy", proxy.url());
  auto start = std::chrono::steady_clock::now();
  Dialed r = outcome(dial(at("broker.example", "1883"), 150ms, -1));
  EXPECT_EQ(r.error, "socks connect tcp " + proxy.address() + "->broker.example:1883: i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  int cancel[2];
  ASSERT_EQ(pipe(cancel), 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    (void)!write(cancel[1], "x", 1);
  });
  start = std::chrono::steady_clock::now();
  r = outcome(dial(at("broker.example", "1883"), 30s, cancel[0]));
  canceller.join();
  EXPECT_EQ(r.error, "dial canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  close(cancel[0]);
  close(cancel[1]);
}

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
    env.set("all_proxy", std::string(c.allProxy) == "-" ? proxy.url() : c.allProxy);
    env.set("no_proxy", c.noProxy);
    Dialed r = outcome(dial(at("localhost", std::to_string(port)), 2s, -1));
    ASSERT_GE(r.fd, 0) << r.error;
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
