/*
 * Decides from the environment's values whether a dial goes through a SOCKS5 proxy, and runs the
 * client's half of that handshake on plain byte strings. chooseProxy() picks and parses the URL,
 * then lets bypassesProxy() test the exemption list entry by entry. A Socks5 is driven in turns:
 * its owner sends output() and reports it with sent(), then reads at most want() bytes and passes
 * them to receive(). Once a reply is whole, replied() checks it and either queues the next message
 * or sets the size of the next piece to read. want() stays 0 until the queued message is gone, so
 * sending and reading never overlap.
 */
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

#include "lib/sys/sys.h"

namespace mqtt {
namespace {

// An unset variable and an empty one give the same result, and callers test only for empty. The
// copy matters because a later setenv() may invalidate getenv()'s pointer.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Changes ASCII letters only, so the result does not depend on the process's locale.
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

// "[::1]" becomes "::1", while an unpaired bracket is left alone. The size test also keeps front()
// and back() off an empty view. The result points into the caller's characters.
std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Keeps the last digit, so "000" becomes "0". Ports are compared as text after this, which means
// an overlong number cannot overflow.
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
    // "[::1]:1883" splits into "::1" and "1883". Anything but a colon after the bracket makes the
    // entry match nothing.
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) entryPort = rest.substr(1);
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos &&
                                             entry.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates a port. With two or more, as in "::1", the entry is a bare IPv6
    // address and stays whole.
    name = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  // An entry without a port, or with an empty one as in "localhost:", applies to every port.
  if (!entryPort.empty() && stripLeadingZeros(entryPort) != stripLeadingZeros(port)) return false;
  std::string want = lower(name);
  if (!want.empty() && want.back() == '.') want.pop_back();
  // "*.example.com" turns into ".example.com", so both spellings follow the same path below.
  if (want.rfind("*.", 0) == 0) want.erase(0, 1);
  // Entries such as "." or ":1883" have no name left here. They must stop before want[0] is
  // examined, and must not match an empty host.
  if (want.empty()) return false;
  std::string bare = want[0] == '.' ? want.substr(1) : want;
  if (host == bare) return true;
  if (hostIsIP) return false;
  // The leading dot ties the match to a label boundary: "a.example.com" ends in ".example.com",
  // "badexample.com" does not.
  std::string suffix = want[0] == '.' ? want : "." + want;
  return host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives nullptr for a code without a fixed text, and the caller then prints the number.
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

std::string connectRequest(std::string_view host, uint16_t port) {
  // Built in a fixed array and copied once: g++ -O3 misreads the bounds of
  // repeated vector inserts here (-Wstringop-overflow).
  unsigned char req[4 + 1 + 255 + 2] = {5, 1, 0};  // version 5, CONNECT, reserved
  size_t n = 3;
  unsigned char addr[16];
  // inet_pton() needs a terminated string, which a string_view does not promise.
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
    // The length field is a single byte, and `req` has room for 255 name bytes. replied() turns
    // longer names away before this is called; the clamp keeps the copy within the array by
    // itself.
    size_t len = std::min<size_t>(host.size(), 255);
    req[n++] = 3;
    req[n++] = static_cast<unsigned char>(len);
    memcpy(req + n, host.data(), len);
    n += len;
  }
  req[n++] = static_cast<unsigned char>(port >> 8);
  req[n++] = static_cast<unsigned char>(port & 0xff);
  return std::string(reinterpret_cast<const char*>(req), n);
}

}  // namespace

ProxyEnv ProxyEnv::fromProcess() {
  return {envOrEmpty("all_proxy"), envOrEmpty("ALL_PROXY"), envOrEmpty("NO_PROXY"),
          envOrEmpty("no_proxy")};
}

std::optional<BrokerURL> chooseProxy(const ProxyEnv& env, std::string_view host,
                                     std::string_view port) {
  if (env.allProxyLower.empty()) return std::nullopt;
  // The choice depends on emptiness alone: an ALL_PROXY that is set but does not parse means a
  // direct connection, not a second try with all_proxy.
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
  // For "fe80::1%eth0" only "fe80::1" is tested; without a '%' find() gives npos and the whole
  // name is. `name` itself keeps the zone for the comparison.
  bool hostIsIP = isIPLiteral(std::string_view(name).substr(0, name.find('%')));  // an IPv6 zone
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, name, hostIsIP, port)) return true;
  }
  return false;
}

// `proxy_` is a reference, and the credentials are read through it later, so the BrokerURL must
// outlive this object. The greetings contain zero bytes, hence the explicit lengths 4 and 3.
Socks5::Socks5(const BrokerURL& proxy, std::string_view host, uint16_t port)
    : proxy_(proxy), host_(host), port_(port) {
  // Version 5, no authentication; or username/password too.
  out_ = proxy.hasUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

Socks5::~Socks5() { sys::wipe(out_); }

// A partial write only moves the offset: 2 of 4 bytes sent leave the last two in output(). The
// buffer is wiped once the whole message has gone.
void Socks5::sent(size_t n) {
  sent_ += n;
  if (sent_ < out_.size()) return;
  sys::wipe(out_);  // it may have held the proxy's password
  sent_ = 0;
}

size_t Socks5::want() const {
  if (!output().empty() || step_ == Step::kDone) return 0;
  // Cannot wrap around while receive() is given at most want() bytes, because a completed reply is
  // cleared at once. One byte of a four-byte piece leaves 3.
  return need_ - reply_.size();
}

// `reply_` covers one piece of a reply, so a stream that ends exactly between two pieces of the
// CONNECT reply also reads as "EOF".
sys::Error Socks5::ended() const {
  return {sys::Errc::kEof, reply_.empty() ? "EOF" : "unexpected EOF"};
}

// The CONNECT request; "invalid host name length" when the name does not fit.
void Socks5::request() {
  out_ = connectRequest(host_, port_);
  sent_ = 0;
  step_ = Step::kReply;
  // The fixed head of the reply: version, result code, reserved byte and address type. The type
  // decides how much follows.
  need_ = 4;
}

sys::Result<bool> Socks5::receive(std::string_view bytes) {
  reply_.append(bytes);
  if (reply_.size() < need_) return false;
  // replied() may change `need_` for the next piece, and reads `reply_` while doing so, so the
  // clearing comes after it.
  auto done = replied();
  reply_.clear();
  return done;
}

// A whole reply of the current step is in reply_.
sys::Result<bool> Socks5::replied() {
  // kProtocol stands for what the proxy answered; kInvalid is passed where our own credentials or
  // host name cannot be encoded.
  auto failed = [](std::string text, sys::Errc code = sys::Errc::kProtocol) {
    return sys::Error{code, std::move(text)};
  };
  // Through a plain char, which may be signed, 0xff could come out as -1 and miss the comparison
  // below.
  const auto byte = [this](size_t i) { return static_cast<unsigned char>(reply_[i]); };
  switch (step_) {
    case Step::kMethod:
      if (byte(0) != 5) return failed("unexpected protocol version " + std::to_string(byte(0)));
      if (byte(1) == 0xff) return failed("no acceptable authentication methods");
      // Method 2 counts only if it was offered; without user information it ends as "unsupported
      // authentication method 2".
      if (byte(1) == 2 && proxy_.hasUser) {
        // RFC 1929 sub-negotiation.
        const std::string& user = proxy_.username;
        const std::string& password = proxy_.password;
        if (user.empty() || user.size() > 255 || password.size() > 255)
          return failed("invalid username/password", sys::Errc::kInvalid);
        // Each string follows its one-byte length, which is why 255 is the limit above. User "u"
        // with password "pw" gives 01 01 75 02 70 77.
        out_.assign(1, '\x01');
        out_ += static_cast<char>(user.size());
        out_ += user;
        out_ += static_cast<char>(password.size());
        out_ += password;
        sent_ = 0;
        step_ = Step::kAuth;
        need_ = 2;
        return false;
      }
      if (byte(1) != 0)
        return failed("unsupported authentication method " + std::to_string(byte(1)));
      break;
    case Step::kAuth:
      if (byte(0) != 1) return failed("invalid username/password version");
      if (byte(1) != 0) return failed("username/password authentication failed");
      break;
    case Step::kReply:
      if (byte(0) != 5) return failed("unexpected protocol version " + std::to_string(byte(0)));
      if (byte(1) != 0) {
        const char* text = replyText(byte(1));
        return failed(text ? text : "unknown reply " + std::to_string(byte(1)));
      }
      if (byte(2) != 0) return failed("non-zero reserved field");
      // The bound address, then the port.
      switch (byte(3)) {
        case 1:
          // Four address bytes and two for the port, read as one piece.
          need_ = 4 + 2;
          break;
        case 4:
          need_ = 16 + 2;
          break;
        case 3:
          // A name has its length in front, so that one byte is fetched alone. A length of 14 then
          // asks for 16 bytes, port included.
          step_ = Step::kAddressLength;
          need_ = 1;
          return false;
        default:
          return failed("unknown address type " + std::to_string(byte(3)));
      }
      step_ = Step::kAddress;
      return false;
    case Step::kAddressLength:
      step_ = Step::kAddress;
      need_ = byte(0) + 2;
      return false;
    case Step::kAddress:
      // The bound address is dropped. It is read only to leave the stream at the target's first
      // byte.
      step_ = Step::kDone;
      return true;
    case Step::kDone:
      return true;
  }
  // Authenticated, or none needed: the CONNECT request.
  if (host_.empty() || host_.size() > 255)
    return failed("invalid host name length", sys::Errc::kInvalid);
  // Only the method and authentication steps break out of the switch to get here, so the request
  // is queued once the proxy accepts the client.
  request();
  return false;
}

}  // namespace mqtt
