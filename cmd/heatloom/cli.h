// The command line of heatloom: the root command with its six options, and
// the entry point that parses the process arguments into `settings`.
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

/// Parses argv[1..argc) into `settings` (which `cmd` was made with) and ends in one of three ways:
/// on a parse error, "Error: <text>", the usage text and an empty line go to standard error and a
/// fatal log of the text ends the process with status 1; when help was asked for, the help text
/// goes to standard output and 0 is returned; otherwise `run` is called and 0 returned when it
/// returns. Before it parses, HEATLOOM_MQTT_PASSWORD is taken out of the environment
/// (environment.h). Before `run`, a password not given on the command line
/// comes from the credential mqtt-password or else that variable, moved
/// into `settings`; every other copy read (the variable's when it does not
/// win) is wiped at once. The rest of the ServiceConfig comes from the
/// environment; a credential that cannot be read or a bad value ends the
/// process with a fatal log.
int execute(flags::Command& cmd, Settings& settings, int argc, char** argv);

}  // namespace heatloom
