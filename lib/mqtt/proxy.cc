#include "lib/mqtt/proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mqtt {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string_view stripLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return digits;
}

// Whether one trimmed, non-empty exemption entry names host:port. `host` is
// lower-cased, without brackets or a trailing dot.
bool entryMatches(std::string_view entry, const std::string& host, bool hostIsIP,
                  std::string_view port) {
  if (entry == "*") return true;
  std::string_view name = entry;
  std::string_view entryPort;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) entryPort = rest.substr(1);
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos &&
                                             entry.find(':', colon + 1) == std::string_view::npos) {
    name = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && stripLeadingZeros(entryPort) != stripLeadingZeros(port)) return false;
  std::string want = lower(name);
  if (!want.empty() && want.back() == '.') want.pop_back();
  if (want.rfind("*.", 0) == 0) want.erase(0, 1);
  if (want.empty()) return false;
  std::string bare = want[0] == '.' ? want.substr(1) : want;
  if (host == bare) return true;
  if (hostIsIP) return false;
  std::string suffix = want[0] == '.' ? want : "." + want;
  return host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads and writes of the handshake, bounded by the deadline and the cancel
// descriptor; the first failure is kept as the handshake's result.
class Stream {
 public:
  Stream(int fd, Deadline deadline, int cancelFd)
      : fd_(fd), deadline_(deadline), cancelFd_(cancelFd) {}

  bool write(const std::vector<unsigned char>& data) {
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return check(sendAll(fd_, bytes, deadline_, cancelFd_).result);
  }

  bool read(unsigned char* buf, size_t size) {
    std::span<char> room(reinterpret_cast<char*>(buf), size);
    return check(receiveAll(fd_, room, deadline_, cancelFd_));
  }

  bool fail(std::string text, sys::Errc code = sys::Errc::kProtocol) {
    result = sys::Error{code, std::move(text)};
    return false;
  }

  sys::Result<void> result;

 private:
  bool check(sys::Result<void> r) {
    if (r.ok()) return true;
    if (r.error().code == sys::Errc::kCanceled) return fail(canceled().text, sys::Errc::kCanceled);
    result = std::move(r);
    return false;
  }

  int fd_;
  Deadline deadline_;
  int cancelFd_;
};

const char* replyText(unsigned char code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return nullptr;
  }
}

// RFC 1929 sub-negotiation.
bool authenticate(Stream& s, const BrokerURL& proxy) {
  const std::string& user = proxy.username;
  const std::string& password = proxy.password;
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return s.fail("invalid username/password", sys::Errc::kInvalid);
  }
  std::vector<unsigned char> msg{1, static_cast<unsigned char>(user.size())};
  msg.insert(msg.end(), user.begin(), user.end());
  msg.push_back(static_cast<unsigned char>(password.size()));
  msg.insert(msg.end(), password.begin(), password.end());
  unsigned char reply[2];
  if (!s.write(msg) || !s.read(reply, 2)) return false;
  if (reply[0] != 1) return s.fail("invalid username/password version");
  if (reply[1] != 0) return s.fail("username/password authentication failed");
  return true;
}

bool negotiateMethod(Stream& s, const BrokerURL& proxy) {
  std::vector<unsigned char> hello{5, 1, 0};  // version 5, no authentication
  if (proxy.hasUser) hello = {5, 2, 0, 2};    // ... or username/password
  unsigned char reply[2];
  if (!s.write(hello) || !s.read(reply, 2)) return false;
  if (reply[0] != 5) return s.fail("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] == 0) return true;
  if (reply[1] == 0xff) return s.fail("no acceptable authentication methods");
  if (reply[1] == 2 && proxy.hasUser) return authenticate(s, proxy);
  return s.fail("unsupported authentication method " + std::to_string(reply[1]));
}

std::vector<unsigned char> connectRequest(std::string_view host, uint16_t port) {
  // Built in a fixed array and copied once: g++ -O3 misreads the bounds of
  // repeated vector inserts here (-Wstringop-overflow).
  unsigned char req[4 + 1 + 255 + 2] = {5, 1, 0};  // version 5, CONNECT, reserved
  size_t n = 3;
  unsigned char addr[16];
  std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) {
    req[n++] = 1;
    memcpy(req + n, addr, 4);
    n += 4;
  } else if (inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    req[n++] = 4;
    memcpy(req + n, addr, 16);
    n += 16;
  } else {
    size_t len = std::min<size_t>(host.size(), 255);
    req[n++] = 3;
    req[n++] = static_cast<unsigned char>(len);
    memcpy(req + n, host.data(), len);
    n += len;
  }
  req[n++] = static_cast<unsigned char>(port >> 8);
  req[n++] = static_cast<unsigned char>(port & 0xff);
  return std::vector<unsigned char>(req, req + n);
}

bool requestConnect(Stream& s, std::string_view host, uint16_t port) {
  if (host.empty() || host.size() > 255) {
    return s.fail("invalid host name length", sys::Errc::kInvalid);
  }
  unsigned char reply[4];
  if (!s.write(connectRequest(host, port)) || !s.read(reply, 4)) return false;
  if (reply[0] != 5) return s.fail("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] != 0) {
    const char* text = replyText(reply[1]);
    return s.fail(text ? text : "unknown reply " + std::to_string(reply[1]));
  }
  if (reply[2] != 0) return s.fail("non-zero reserved field");
  size_t rest = 2;  // the bound address, then the port
  unsigned char buf[257];
  switch (reply[3]) {
    case 1:
      rest += 4;
      break;
    case 4:
      rest += 16;
      break;
    case 3:
      if (!s.read(buf, 1)) return false;
      rest += buf[0];
      break;
    default:
      return s.fail("unknown address type " + std::to_string(reply[3]));
  }
  return s.read(buf, rest);
}

}  // namespace

ProxyEnv ProxyEnv::fromProcess() {
  return {envOrEmpty("all_proxy"), envOrEmpty("ALL_PROXY"), envOrEmpty("NO_PROXY"),
          envOrEmpty("no_proxy")};
}

std::optional<BrokerURL> chooseProxy(const ProxyEnv& env, std::string_view host,
                                     std::string_view port) {
  if (env.allProxyLower.empty()) return std::nullopt;
  auto proxy = parseBrokerURL(env.allProxyUpper.empty() ? env.allProxyLower : env.allProxyUpper);
  if (!proxy || (proxy->scheme != "socks5" && proxy->scheme != "socks5h")) return std::nullopt;
  if (bypassesProxy(env.noProxyUpper.empty() ? env.noProxyLower : env.noProxyUpper, host, port)) {
    return std::nullopt;
  }
  if (proxy->port.empty()) proxy->port = "1080";
  return proxy;
}

bool bypassesProxy(std::string_view list, std::string_view host, std::string_view port) {
  std::string name = lower(stripBrackets(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  bool hostIsIP = isIPLiteral(std::string_view(name).substr(0, name.find('%')));  // an IPv6 zone
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, name, hostIsIP, port)) return true;
  }
  return false;
}

sys::Result<void> socks5Connect(int fd, const BrokerURL& proxy, std::string_view host,
                                uint16_t port, Deadline deadline, int cancelFd) {
  Stream s(fd, deadline, cancelFd);
  if (negotiateMethod(s, proxy)) requestConnect(s, host, port);
  return s.result;
}

}  // namespace mqtt
