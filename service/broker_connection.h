// The service's one connection to the broker: the client's configuration,
// the first connection, and the two callbacks that report connection changes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "lib/mqtt/client.h"
#include "service/service.h"

namespace heatloom {

/// "heatloom-" and the 3 bytes as six lowercase hex digits, high nibble
/// first; when `bytes` is null (the random source failed), "heatloom-" and
/// `now` in decimal.
std::string clientIDFrom(const uint8_t* bytes, time_t now);

/// A fresh client identifier: 3 bytes of getrandom(2), or the time when it
/// fails.
std::string newClientID();

/// The log of TLS failures for `service`. `failed`, the client's
/// onTlsFailure, puts the error into the status and logs "TLS connection to
/// MQTT broker failed: <error>", but not a text that it logged less than
/// service.timings.tlsFailureRepeat ago; `connected`, called on every
/// connection, makes each text news again.
struct TlsFailureLog {
  std::function<void(const std::string& error)> failed;
  std::function<void()> connected;
};
TlsFailureLog tlsFailureLog(const MQTTService& service);

/// The client configuration for `service`: the broker
/// "tcp://<mqttHost>:<mqttPort>" verbatim, service.clientID or else a new
/// identifier, the credentials, the TLS options,
/// the real timings of the connection, and the callbacks (onTlsFailure
/// from tlsFailureLog, with TLS on).
mqtt::ClientOptions mqttClientOptions(const MQTTService& service);

/// The process's one client and the token of its first connection.
struct StartedClient {
  mqtt::Client& client;
  mqtt::TokenPtr connected;
};

/// setupMQTTClient without its waits: creates the client, hands it the
/// password and wipes the service's copies as setupMQTTClient does, starts
/// connecting and returns at once with the token that completes at the
/// first connection; the caller waits for it, and for
/// `service.timings.afterConnect` after it. A connect that has completed with
/// an error already (the broker address is no usable URL) ends the process:
/// "Failed to connect to MQTT broker: <error>", status 1.
StartedClient startMQTTClient(MQTTService& service);

/// Creates the process's one client (never freed), hands it the password
/// and wipes `service.mqttPassword` (the client keeps its own copy, for
/// reconnections), and `service.mqttHost` too when it holds user
/// information, which may carry the password; connects and waits until
/// the first connection is up, then `service.timings.afterConnect` more. A connect
/// that completes with an error (the broker address is no usable URL) ends
/// the process: "Failed to connect to MQTT broker: <error>", status 1.
/// Unreachable brokers and refused handshakes are retried without end.
mqtt::Client& setupMQTTClient(MQTTService& service);

/// On-connect callback: logs "Connected to MQTT broker" and starts
/// stabilizeAndSubscribe on a detached thread of its own.
void onMQTTConnect(mqtt::Client& client, const MQTTService& service);

/// Connection-lost callback: logs "Connection lost to MQTT broker: <error>".
void onMQTTConnectionLost(mqtt::Client& client, const std::string& error);

}  // namespace heatloom
