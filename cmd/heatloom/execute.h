// The entry point's work: the command line parsed, the password and the
// HEATLOOM_* settings read from the environment, then the service run.
#pragma once

#include <cstdint>

#include "cmd/heatloom/settings.h"
#include "lib/flags/flags.h"

namespace heatloom {

/// The broker's port for MQTT over TLS when --mqtt-port is not given.
inline constexpr int64_t kTlsPort = 8883;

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
/// process with a fatal log. With TLS on and no --mqtt-port given, the port
/// is kTlsPort.
int execute(flags::Command& cmd, Settings& settings, int argc, char** argv);

}  // namespace heatloom
