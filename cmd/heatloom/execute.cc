#include "cmd/heatloom/execute.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/heatloom/cli.h"
#include "cmd/heatloom/environment.h"
#include "cmd/heatloom/run.h"
#include "lib/log/log.h"
#include "lib/sys/sys.h"

namespace heatloom {

using logging::fatalf;

int execute(flags::Command& cmd, Settings& settings, int argc, char** argv) {
  // First of all, before anything else reads the environment: the
  // variable's bytes go from the environment block that
  // /proc/<pid>/environ shows.
  std::optional<std::string> passwordVariable = takePasswordVariable();
  // Before the first line, the fatal ones included: under systemd each line
  // then carries its priority to the journal.
  logging::usePrioritiesIfJournal(getenv("JOURNAL_STREAM"));

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  flags::Command::Result parsed = cmd.parse(args);
  // The password now lives in settings. Its copy in the argument memory is
  // what ps and /proc/<pid>/cmdline show to every local user.
  scrubPassword(parsed, argv + 1);

  if (!parsed.error.empty()) {
    sys::writeAll(STDERR_FILENO, "Error: " + parsed.error + "\n" + cmd.usageText() + "\n");
    fatalf("%s", parsed.error.c_str());
  }
  if (parsed.help) {
    sys::writeAll(STDOUT_FILENO, cmd.helpText());
    return 0;
  }

  auto given = [&parsed](std::string_view option) {
    return std::any_of(parsed.values.begin(), parsed.values.end(),
                       [option](const flags::Command::ValueSpan& v) { return v.name == option; });
  };
  // The password of the command line wins; else the credential, else the
  // variable. One copy lives on, in settings; the others are wiped.
  if (!given("mqtt-password")) {
    std::string error;
    if (auto credential = readPasswordCredential(getenv("CREDENTIALS_DIRECTORY"), &error)) {
      settings.mqttPassword = std::move(*credential);
      sys::wipe(*credential);
    } else if (!error.empty()) {
      fatalf("Failed to read credential mqtt-password: %s", error.c_str());
    } else if (passwordVariable) {
      settings.mqttPassword = std::move(*passwordVariable);
    }
  }
  if (passwordVariable) sys::wipe(*passwordVariable);
  ServiceConfig config;
  std::string error = readServiceConfig(getenv, &config);
  // The port of MQTT over TLS, unless one is asked for.
  if (config.tls.enabled && !given("mqtt-port")) settings.mqttPort = kTlsPort;
  if (error.empty()) error = checkTlsName(settings.mqttHost, settings.mqttPort, config);
  if (!error.empty()) fatalf("%s", error.c_str());

  run(settings, config);
  return 0;
}

}  // namespace heatloom
