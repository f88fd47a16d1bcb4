// A SOCKS5 proxy for tests, on a thread of its own, and the proxy variables
// of the environment set for one test. Header only, as it reports with gtest
// and test_support has no gtest in it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace testsupport {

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

inline bool readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline void sendBytes(int fd, std::vector<unsigned char> bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A SOCKS5 proxy on a thread. It answers a CONNECT by itself: after its
// reply it sends "hello" as if from the target, so no target need exist;
// with forwardTo it connects every CONNECT to that loopback port instead,
// whatever the client asked for, and relays both ways.
class SocksProxy {
 public:
  struct Options {
    std::string user;  ///< non-empty: require RFC 1929 with user/password
    std::string password;
    unsigned char reply = 0;  ///< the CONNECT reply code
    bool silent = false;      ///< accept, then never answer
    int hangUpAfter = -1;     ///< 0 or 1: end the stream after that many bytes of its first reply
    int forwardTo = 0;        ///< non-zero: relay to 127.0.0.1:forwardTo, sending no "hello"
  };
  struct Request {
    int addressType = 0;
    std::string host;  ///< name, or the address in text form
    int port = 0;
    std::string user;
    std::string password;
  };

  explicit SocksProxy(Options options) : options_(std::move(options)) {
    listenFd_ = listenLoopback(0);
    port_ = static_cast<uint16_t>(localPort(listenFd_));
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksProxy() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (auto& relay : relays_) relay.join();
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
      if (!options_.silent && handle(fd) && options_.forwardTo != 0) {
        int upstream = connectLoopback(options_.forwardTo);
        relays_.emplace_back([this, fd, upstream] { relay(fd, upstream); });
        continue;  // the relay closes it
      }
      open.push_back(fd);  // closed at the end, so the client sees the bytes
    }
    for (int fd : open) close(fd);
  }

  // Plays the proxy's side up to its reply; true when it granted a CONNECT.
  bool handle(int fd) {
    Request req;
    unsigned char head[4];
    if (!readExact(fd, head, 2)) return false;
    std::vector<unsigned char> methods(head[1]);
    if (!readExact(fd, methods.data(), methods.size())) return false;
    bool wantAuth = !options_.user.empty();
    unsigned char method = wantAuth ? 2 : 0;
    if (options_.hangUpAfter >= 0) {
      if (options_.hangUpAfter > 0) sendBytes(fd, {5});
      shutdown(fd, SHUT_WR);
      return false;
    }
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
      sendBytes(fd, {5, 0xff});
      return false;
    }
    sendBytes(fd, {5, method});
    if (wantAuth) {
      req.user = readField(fd, 2);
      req.password = readField(fd, 1);
      bool ok = req.user == options_.user && req.password == options_.password;
      sendBytes(fd, {1, static_cast<unsigned char>(ok ? 0 : 1)});
      if (!ok) {
        record(req);
        return false;
      }
    }
    if (!readExact(fd, head, 4)) return false;
    req.addressType = head[3];
    char text[INET6_ADDRSTRLEN] = {};
    unsigned char addr[16];
    if (head[3] == 1 && readExact(fd, addr, 4))
      req.host = inet_ntop(AF_INET, addr, text, sizeof text);
    if (head[3] == 4 && readExact(fd, addr, 16))
      req.host = inet_ntop(AF_INET6, addr, text, sizeof text);
    if (head[3] == 3) req.host = readField(fd, 1);
    unsigned char port[2];
    if (!readExact(fd, port, 2)) return false;
    req.port = port[0] << 8 | port[1];
    record(req);
    // Bound address as a name, so that the client must read a variable length.
    sendBytes(fd, {5, options_.reply, 0, 3, 4, 'p', 'r', 'o', 'x', 0x07, 0x5b});
    if (options_.reply != 0) return false;
    if (options_.forwardTo == 0) sendBytes(fd, {'h', 'e', 'l', 'l', 'o'});
    return true;
  }

  // Copies bytes both ways until both sides have ended or the proxy stops;
  // an end on one side is passed on as a shutdown of the other's writing.
  void relay(int client, int upstream) {
    int ends[2] = {client, upstream};
    bool live[2] = {true, upstream >= 0};
    if (!live[1]) live[0] = false;
    while (live[0] || live[1]) {
      pollfd fds[3] = {{live[0] ? client : -1, POLLIN, 0},
                       {live[1] ? upstream : -1, POLLIN, 0},
                       {stop_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 || fds[2].revents) break;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        char buf[16384];
        ssize_t n = read(ends[i], buf, sizeof buf);
        if (n <= 0 || !sendAll(ends[1 - i], std::string_view(buf, static_cast<size_t>(n)))) {
          live[i] = false;
          shutdown(ends[1 - i], SHUT_WR);
        }
      }
    }
    close(client);
    if (upstream >= 0) close(upstream);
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
  std::vector<std::thread> relays_;  // only the serving thread adds, before the join
  std::mutex mu_;
  std::vector<Request> requests_;
  int connections_ = 0;
};

}  // namespace testsupport
