#include "lib/mqtt/url.h"

#include <arpa/inet.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/sys/sys.h"

// The rules, in the order in which they apply:
// - Everything from the first '#' on is a fragment. It is dropped, but its
//   percent escapes must be well formed.
// - The rest may hold no control character (below 0x20, or 0x7f).
// - A leading letter followed by letters, digits, '+', '-' or '.' up to a ':'
//   is the scheme, kept in lower case. A text that starts with ':' has an
//   empty scheme and is rejected.
// - Everything from the first '?' on is a query: dropped and not checked.
// - After a scheme, a rest that does not start with '/' is opaque
//   ("tcp:broker") and kept as it is. Without a scheme, a first segment that
//   holds ':' is rejected, since it would read as a scheme.
// - "//" opens the authority, which runs to the next '/' ("///" without a
//   scheme opens none). The last '@' in it ends the userinfo; the rest is
//   host[:port].
// - Userinfo holds letters, digits and -._~!$&'()*+,;=:%@ only. Its first ':'
//   parts the user from the password; both are percent-decoded.
// - A host in brackets ("[::1]") may be followed only by ':' and digits; "%25"
//   inside the brackets opens a zone. Any other host ends at its last ':',
//   which must be followed by digits only (or nothing).
// - A host holds letters, digits and -._~!$&'()*+,;=:[]<>" plainly and may
//   escape only bytes above 0x7f and '%'. A zone may also escape a space and
//   whatever it could hold plainly.
// - The path must hold well-formed percent escapes and is not kept.

namespace mqtt {

bool isIPLiteral(std::string_view text) {
  const std::string s(text);
  unsigned char address[16];
  return inet_pton(AF_INET, s.c_str(), address) == 1 ||
         inet_pton(AF_INET6, s.c_str(), address) == 1;
}
namespace {

enum class Part { kHost, kZone, kUserinfo, kPath };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Besides letters and digits, the ASCII characters that a host (with its
// port, brackets and zone) may hold as they are, and those of a userinfo.
constexpr std::string_view kHostPunctuation = "-._~!$&'()*+,;=:[]<>\"";
constexpr std::string_view kUserinfoPunctuation = "-._:~!$&'()*+,;=%@";

bool hostChar(unsigned char c) {
  return isAlnum(c) || kHostPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the escapes of `s` and the characters the part allows, and decodes.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      bool percent = v == '%';
      // A host may escape only non-ASCII bytes (and the '%' that opens an
      // IPv6 zone); a zone may escape what it could also hold plainly.
      if (part == Part::kHost && v < 0x80 && !percent) return std::nullopt;
      if (part == Part::kZone && !percent && v != ' ' && v < 0x80 && !hostChar(v)) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && !hostChar(c)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool digitsOnly(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "" or ':' followed by digits only.
bool validOptionalPort(std::string_view s) {
  return s.empty() || (s[0] == ':' && digitsOnly(s.substr(1)));
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(static_cast<unsigned char>(c)) &&
        kUserinfoPunctuation.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Splits "host[:port]" into the decoded host and the port digits.
bool parseHost(std::string_view text, BrokerURL& url) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view colonPort = text.substr(close + 1);
    if (!validOptionalPort(colonPort)) return false;
    host = text.substr(0, close + 1);
    if (!colonPort.empty()) port = colonPort.substr(1);
    size_t zone = host.find("%25");
    if (zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Part::kHost);
      auto zoneId = unescape(host.substr(zone, host.size() - 1 - zone), Part::kZone);
      if (!address || !zoneId) return false;
      url.host = *address + *zoneId + "]";
      url.port = port;
      return true;
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(text.substr(colon))) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto decoded = unescape(host, Part::kHost);
  if (!decoded) return false;
  url.host = std::move(*decoded);
  url.port = port;
  return true;
}

bool parseAuthority(std::string_view authority, BrokerURL& url) {
  size_t at = authority.rfind('@');
  if (!parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), url)) {
    return false;
  }
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return false;
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::kUserinfo);
  if (!user) return false;
  url.hasUser = true;
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::kUserinfo);
    if (!password) return false;
    url.hasPassword = true;
    url.password = std::move(*password);
  }
  return true;
}

// Splits off a leading "scheme:". Returns false for a text that starts with
// ':' (a missing scheme); a text with no scheme leaves `scheme` empty.
bool splitScheme(std::string_view& rest, std::string& scheme) {
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      for (size_t j = 0; j < i; ++j) {
        char l = rest[j];
        scheme.push_back(l >= 'A' && l <= 'Z' ? static_cast<char>(l - 'A' + 'a') : l);
      }
      rest.remove_prefix(i + 1);
    }
    return true;
  }
  return true;
}

}  // namespace

std::optional<BrokerURL> parseBrokerURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (hash != std::string_view::npos && !unescape(text.substr(hash + 1), Part::kPath)) {
    return std::nullopt;
  }

  BrokerURL url;
  if (!splitScheme(rest, url.scheme)) return std::nullopt;
  rest = rest.substr(0, rest.find('?'));  // the query stays unchecked

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // opaque, e.g. "tcp:broker"
    // A relative reference must not look like one with a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  bool authority = rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///");
  if (authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (!parseAuthority(rest.substr(0, slash), url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!unescape(rest, Part::kPath)) return std::nullopt;
  return url;
}

std::optional<Broker> brokerAt(std::string_view host, int64_t port, std::string_view username,
                               sys::Secret password) {
  // Built in place: a host with user information holds a password, and the
  // temporaries of a concatenation would leave it behind unwiped.
  const std::string portText = std::to_string(port);
  std::string text;
  text.reserve(7 + host.size() + portText.size());
  text.append("tcp://").append(host).append(":").append(portText);
  std::optional<BrokerURL> url = parseBrokerURL(text);
  sys::wipe(text);
  if (!url) return std::nullopt;
  Broker broker;
  broker.host = std::move(url->host);
  broker.port = std::move(url->port);
  broker.username = url->hasUser ? std::move(url->username) : std::string(username);
  broker.password = url->hasPassword ? sys::Secret(url->password) : std::move(password);
  sys::wipe(url->password);
  return broker;
}

}  // namespace mqtt
