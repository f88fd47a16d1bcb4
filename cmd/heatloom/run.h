// The service's main line.
#pragma once

#include "cmd/heatloom/environment.h"
#include "cmd/heatloom/settings.h"

namespace heatloom {

/// The run action of the root command. Takes the password out of `settings`
/// (moved, and what is left wiped) and hands it to the client. Logs
/// the settings (with TLS on, what it verifies against, and that it does not
/// when HEATLOOM_TLS_INSECURE=1) and creates the output directory with its
/// missing parents;
/// when that fails, a fatal log ends the process with status 1. Starts the
/// stale-readings watch when `config` turns it on; gives the bridge
/// `config.maxDevices`. Then connects to the broker (startMQTTClient) and
/// waits on the main thread, which runs the failsafe's deadlines and the
/// watchdog's pings meanwhile, for the first connection and the pause after
/// it; a SIGINT or SIGTERM until then ends the process by that signal. Then
/// logs that it is monitoring and waits, the same way, for the first of
/// them; then logs "Shutting down..." while it disconnects, and returns
/// within 250 ms of the signal, also when standard error does not take the
/// line. The client's threads (and perhaps the one writing that line) are
/// still running then: the caller ends the process without destroying
/// anything.
void run(Settings& settings, const ServiceConfig& config);

}  // namespace heatloom
