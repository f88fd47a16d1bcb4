// The process-wide settings. Written only while the command line is parsed,
// before any other thread exists; read-only afterwards, so readers take no lock.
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

/// The one instance. Its fields hold the option defaults once the options are
/// registered (see cli.h).
extern Settings settings;

}  // namespace heatloom
