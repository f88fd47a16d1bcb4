// The broker address: a URL of the form scheme://[userinfo@]host[:port][/path],
// read strictly by the rules written at the top of url.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mqtt/tls_context.h"
#include "lib/sys/secret.h"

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

/// The broker a client connects to, as a structured address.
struct Broker {
  std::string host;      ///< as a URL holds it: a name, an IPv4 literal, or "[IPv6]"
  std::string port;      ///< decimal digits; one above 65535 fails every dial
  std::string username;  ///< sent when non-empty
  sys::Secret password;  ///< sent when it and the user name are non-empty
  TlsOptions tls;        ///< TLS on every connection when tls.enabled
};

/// The broker of the URL "tcp://<host>:<port>" that a command line gives
/// as a host and a port: nullopt when that is no valid URL (a negative port,
/// a character that a host may not hold, a malformed percent escape). User
/// information in `host` ("user:secret@broker") replaces `username` and
/// `password`; the text is wiped once read, so that the password stays in
/// the Broker alone.
std::optional<Broker> brokerAt(std::string_view host, int64_t port, std::string_view username,
                               sys::Secret password);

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
