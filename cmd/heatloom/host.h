// The broker host as the command line gives it may carry a password in its
// user information ("user:secret@broker.lan"): where it is, and the host as
// the log may show it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace heatloom {

/// Where the password of the user information is in `host` (its offset and
/// length) when the broker address "tcp://<host>:<port>" would take one from
/// it, as in "user:secret@host".
std::optional<std::pair<size_t, size_t>> hostPassword(std::string_view host);

/// `host` as the log shows it: when the broker address "tcp://<host>:<port>"
/// would take user information with a password from it, the password is
/// replaced by "xxxxx" ("user:secret@host" gives "user:xxxxx@host").
std::string redactHost(std::string_view host);

}  // namespace heatloom
