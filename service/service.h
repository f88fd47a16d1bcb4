// What the service's MQTT side is given from above: the broker, as the
// command line and the environment give it, the device filter, its own waits
// and the handler of the readings. One value, made before the client and kept
// as long as the process, since the client's tasks read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "lib/mqtt/url.h"
#include "lib/notify/notify.h"

namespace heatloom {

using std::chrono::milliseconds;

/// The service's own waits. The defaults are the real values; tests pass
/// shorter ones. The client's timings are options of the client.
struct ServiceTimings {
  milliseconds afterConnect{2'000};    ///< pause after the first connection
  milliseconds settle{1'000};          ///< before a new connection is subscribed
  milliseconds subscribeWait{10'000};  ///< longest wait for the SUBACK
  /// How long the same TLS failure is not logged again.
  milliseconds tlsFailureRepeat{600'000};
};

class ServiceStatus;

/// The node level of the topics when none is configured.
inline constexpr const char* kDefaultNodeID = "cardvane";

struct MQTTService {
  /// The broker (its password, its TLS): the client takes it. None when the
  /// address is no valid URL, which the first connect reports.
  std::optional<mqtt::Broker> broker;
  std::string deviceID;  ///< empty: every device
  ServiceTimings timings;
  const TemperatureBridge* bridge = nullptr;  ///< handles every message
  FileWatch* watch = nullptr;                 ///< told of every file written, if any
  std::string nodeID = kDefaultNodeID;        ///< the third topic level
  std::string clientID{};                     ///< empty: a random one
  ServiceStatus* status = nullptr;            ///< told of connection changes, if any
  notify::Watchdog* watchdog = nullptr;       ///< told of the client loop's work and sleep, if any
};

}  // namespace heatloom
