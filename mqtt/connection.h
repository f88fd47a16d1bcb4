// The service's one connection to the broker: the client's configuration,
// the first connection, and the two callbacks that report connection changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "bridge/bridge.h"
#include "lib/mqtt/client.h"

namespace heatloom {

using std::chrono::milliseconds;

/// The service's own waits. The defaults are the real values; tests shorten
/// them before anything starts, after which they are only read. The client's
/// timings are options of the client (mqttClientOptions).
struct ServiceTimings {
  milliseconds afterConnect{2'000};    ///< pause after the first connection
  milliseconds settle{1'000};          ///< before a new connection is subscribed
  milliseconds subscribeWait{10'000};  ///< longest wait for the SUBACK
};

/// The one instance, read by everything in this directory.
extern ServiceTimings timings;

/// "heatloom-" and the 3 bytes as six lowercase hex digits, high nibble
/// first; when `bytes` is null (the random source failed), "heatloom-" and
/// `now` in decimal.
std::string clientIDFrom(const uint8_t* bytes, time_t now);

/// A fresh client identifier: 3 bytes of getrandom(2), or the time when it
/// fails.
std::string newClientID();

/// The client configuration from `settings`: the broker
/// "tcp://<mqttHost>:<mqttPort>" verbatim, a new identifier, the credentials,
/// keep-alive 60 s, ping timeout 10 s, connect timeout 30 s, retry of the
/// first connection every 10 s, automatic reconnection with waits up to
/// 10 min, and both callbacks; `watch` goes to the message handler.
mqtt::ClientOptions mqttClientOptions(FileWatch* watch = nullptr);

/// Creates the process's one client (never freed), connects and waits until
/// the first connection is up, then `timings.afterConnect` more. A connect
/// that completes with an error (the broker address is no usable URL) ends
/// the process: "Failed to connect to MQTT broker: <error>", status 1.
/// Unreachable brokers and refused handshakes are retried without end.
/// `watch`, if any, is told of every temperature file written.
mqtt::Client& setupMQTTClient(FileWatch* watch = nullptr);

/// On-connect callback: logs "Connected to MQTT broker" and starts
/// stabilizeAndSubscribe on a detached thread of its own.
void onMQTTConnect(mqtt::Client& client, FileWatch* watch = nullptr);

/// Connection-lost callback: logs "Connection lost to MQTT broker: <error>".
void onMQTTConnectionLost(mqtt::Client& client, const std::string& error);

}  // namespace heatloom
