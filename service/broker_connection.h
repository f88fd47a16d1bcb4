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

/// What the service makes of a failed connection attempt: `status` shows its
/// reason, attempt and next try; a TLS failure (files, verification,
/// handshake, the broker's alert) is logged as "TLS connection to MQTT broker
/// failed: <error>", but not a text that was logged less than
/// service.timings.tlsFailureRepeat ago; `connected`, called on every
/// connection, makes each text news again. Other failed attempts are not
/// logged.
struct AttemptLog {
  std::function<void(const mqtt::AttemptFailure&)> failed;
  std::function<void()> connected;
};
AttemptLog attemptLog(const MQTTService& service);

/// The client configuration for `service`, which gives up its broker (and
/// the password with it) to it: service.clientID or else a new identifier,
/// the real timings of the connection, refused subscriptions asked again,
/// and the callbacks.
mqtt::ClientOptions mqttClientOptions(MQTTService& service);

/// The process's one client, connecting, and the token of its first
/// connection.
struct StartedClient {
  mqtt::Client& client;
  mqtt::TokenPtr connected;
};

/// Creates the process's one client (never freed) with `service`'s broker
/// and calls connect. A connect that has completed with an error already
/// (the broker address is no usable URL) ends the process: "Failed to
/// connect to MQTT broker: <error>", status 1. A client whose loop cannot
/// be started ends it too, with one line and a status that the service
/// manager restarts (logging::kTemporaryFailure).
StartedClient startMQTTClient(MQTTService& service);

/// startMQTTClient, then waits (on the client's clock) until the first
/// connection is up, and `service.timings.afterConnect` more. Unreachable
/// brokers and refused handshakes are retried without end.
mqtt::Client& setupMQTTClient(MQTTService& service);

/// On-connect callback, on the client's loop: logs "Connected to MQTT
/// broker" and starts stabilizeAndSubscribe on a detached thread of its
/// own; a thread that cannot be started ends the process with one line and
/// logging::kTemporaryFailure.
void onMQTTConnect(mqtt::Client& client, const MQTTService& service);

/// Connection-lost callback: logs "Connection lost to MQTT broker: <error>".
void onMQTTConnectionLost(mqtt::Client& client, const std::string& error);

}  // namespace heatloom
