// The service's main line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/heatloom/environment.h"
#include "lib/flags/flags.h"

namespace heatloom {

/// The run action of the root command; reads neither `cmd` nor `args`. Logs
/// the settings and creates the output directory with its missing parents;
/// when that fails, a fatal log ends the process with status 1. Starts the
/// stale-readings watch when `config` turns it on. Then connects to
/// the broker (setupMQTTClient), catches SIGINT and SIGTERM, logs that it is
/// monitoring and waits for the first of them; then logs "Shutting down..."
/// while it disconnects, and returns within 250 ms of the signal, also when
/// standard error does not take the line. The client's threads (and perhaps
/// the one writing that line) are still running then: the caller ends the
/// process without destroying anything.
void run(flags::Command& cmd, const std::vector<std::string>& args, const ServiceConfig& config);

/// Where the password of the user information is in `host` (its offset and
/// length) when the broker address "tcp://<host>:<port>" would take one from
/// it, as in "user:secret@host".
std::optional<std::pair<size_t, size_t>> hostPassword(std::string_view host);

/// `host` as the log shows it: when the broker address "tcp://<host>:<port>"
/// would take user information with a password from it, the password is
/// replaced by "xxxxx" ("user:secret@host" gives "user:xxxxx@host").
std::string redactHost(std::string_view host);

}  // namespace heatloom
