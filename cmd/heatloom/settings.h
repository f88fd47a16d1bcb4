// The settings of the command line: filled while it is parsed, then handed
// down as a value.
#pragma once

#include <cstdint>
#include <string>

namespace heatloom {

struct Settings {
  std::string mqttHost;
  int64_t mqttPort = 0;
  std::string mqttUsername;
  std::string mqttPassword;
  std::string tempDir;
  std::string deviceID;  // empty: all devices
};

}  // namespace heatloom
