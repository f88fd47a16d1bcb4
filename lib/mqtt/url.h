// The broker address: a URL of the form scheme://[userinfo@]host[:port][/path],
// read strictly by the rules written at the top of url.cc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct BrokerURL {
  std::string scheme;  ///< lower-cased, e.g. "tcp"
  std::string host;    ///< as written, percent escapes decoded; "[::1]" keeps its brackets
  std::string port;    ///< the text after the host's last ':', possibly empty
  bool hasUser = false;
  std::string username;  ///< decoded
  bool hasPassword = false;
  std::string password;  ///< decoded
};

/// Whether `text` is an IPv4 or IPv6 address as inet_pton(3) reads it:
/// without brackets or an IPv6 zone ("%eth0").
bool isIPLiteral(std::string_view text);

/// Parses `text` as a URL. Returns nullopt when it is no valid URL (a port that
/// is not all digits, a character that a host may not hold, a malformed percent
/// escape, a control character, ...); the client then has no broker to dial.
/// Syntactically valid but undialable hosts (a bare IPv6 literal, a second
/// scheme, a second port) are accepted here and fail when dialled.
std::optional<BrokerURL> parseBrokerURL(std::string_view text);

}  // namespace mqtt
