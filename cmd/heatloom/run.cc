#include "cmd/heatloom/run.h"

#include <cinttypes>

#include "cmd/heatloom/dirs.h"
#include "cmd/heatloom/log.h"
#include "cmd/heatloom/settings.h"

namespace heatloom {
namespace {

// The service logs each setting except the password and the device.
void logSettings() {
  logLine("Starting heatloom");
  logf("MQTT Broker: %s:%" PRId64, redactHost(settings.mqttHost).c_str(), settings.mqttPort);
  logf("Temperature directory: %s", settings.tempDir.c_str());
  logf("MQTT Username: %s",
       settings.mqttUsername.empty() ? "(none)" : settings.mqttUsername.c_str());
}

void createTempDir() {
  if (std::string error = makeDirAll(settings.tempDir, 0755); !error.empty()) {
    fatalf("Failed to create temp directory %s: %s", settings.tempDir.c_str(), error.c_str());
  }
}

}  // namespace

std::string redactHost(std::string_view host) {
  // Read as the broker address reads it: the authority ends at the first of
  // "/?#", the user information is the authority up to its last "@", and the
  // password follows the first ":" of the user information.
  std::string_view authority = host.substr(0, host.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(host);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(host);
  std::string out(host.substr(0, colon + 1));
  out += "xxxxx";
  out += host.substr(at);
  return out;
}

void run(flags::Command& /*cmd*/, const std::vector<std::string>& /*args*/) {
  logSettings();
  createTempDir();
}

}  // namespace heatloom
