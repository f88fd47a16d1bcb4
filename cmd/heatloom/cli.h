// The command line of heatloom: the root command with its six options, and
// the scrubbing of the password from the arguments once they are parsed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/heatloom/settings.h"
#include "lib/flags/flags.h"

namespace heatloom {

/// Creates the root command "heatloom" and registers its six options in
/// order (mqtt-host, mqtt-port, mqtt-username, mqtt-password, temp-dir,
/// device-id), which stores their defaults in `settings`; parsing fills it.
std::unique_ptr<flags::Command> newRootCmd(Settings& settings);

/// Overwrites with 'x' every character of each mqtt-password value that
/// `parsed` took from `args`, the argument vector that was parsed (without
/// the program name), and of the password in each mqtt-host value with user
/// information, so the process's own argument memory no longer holds them.
void scrubPassword(const flags::Command::Result& parsed, char** args);

}  // namespace heatloom
