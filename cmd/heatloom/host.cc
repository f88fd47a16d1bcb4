#include "cmd/heatloom/host.h"

namespace heatloom {

std::optional<std::pair<size_t, size_t>> hostPassword(std::string_view host) {
  // Read as the broker address reads it: the authority ends at the first of
  // "/?#", the user information is the authority up to its last "@", and the
  // password follows the first ":" of the user information.
  std::string_view authority = host.substr(0, host.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{colon + 1, at - colon - 1};
}

std::string redactHost(std::string_view host) {
  auto password = hostPassword(host);
  if (!password) return std::string(host);
  std::string out(host.substr(0, password->first));
  out += "xxxxx";
  out += host.substr(password->first + password->second);
  return out;
}

}  // namespace heatloom
