/*
 * Ties each command-line option to a field of the caller's Settings, which must stay alive while
 * the command is used, because parsing writes through the stored pointers. The parser also reports
 * where each value lay in the arguments, and the scrubbing uses those positions to overwrite
 * passwords in place.
 */
#include "cmd/heatloom/cli.h"

#include <memory>
#include <string>
#include <tuple>

#include "cmd/heatloom/host.h"
#include "cmd/heatloom/settings.h"

namespace heatloom {
namespace {

constexpr char kLongDescription[] =
    "Monitor GPU temperatures from Home Assistant MQTT and write to sysfs format files for "
    "Fenmoor integration";

}  // namespace

std::unique_ptr<flags::Command> newRootCmd(Settings& settings) {
  auto cmd = std::make_unique<flags::Command>("heatloom", kLongDescription);
  cmd->addText("mqtt-host", '\0', &settings.mqttHost, "localhost", "MQTT broker host");
  cmd->addInt("mqtt-port", '\0', &settings.mqttPort, 1883, "MQTT broker port");
  cmd->addText("mqtt-username", '\0', &settings.mqttUsername, "", "MQTT username");
  cmd->addText("mqtt-password", '\0', &settings.mqttPassword, "", "MQTT password");
  cmd->addText("temp-dir", '\0', &settings.tempDir, "/tmp", "Directory to write temperature files");
  cmd->addText("device-id", '\0', &settings.deviceID, "",
               "Specific GPU device ID to monitor (leave empty to monitor all devices)");
  return cmd;
}

void scrubPassword(const flags::Command::Result& parsed, char** args) {
  for (const flags::Command::ValueSpan& v : parsed.values) {
    // The offset is 0 for a value that is its own argument and 16 for one after
    // "--mqtt-password=".
    char* value = args[v.arg] + v.offset;
    size_t from = 0, length = 0;
    if (v.name == "mqtt-password") {
      length = v.length;
    } else if (v.name == "mqtt-host") {
      // A host with user information carries the password too.
      auto password = hostPassword({value, v.length});
      if (!password) continue;
      std::tie(from, length) = *password;
    } else {
      continue;
    }
    // Keeps the length, so the ending NUL stays put: u:pw3@broker becomes u:xxx@broker.
    for (size_t i = from; i < from + length; ++i) value[i] = 'x';
  }
}

}  // namespace heatloom
