/*
 * Builds the topic filter for temperature readings and subscribes an MQTT client to it after a
 * settling delay. stabilizeAndSubscribe drives the sequence: it sleeps, checks the connection,
 * then calls subscribeToTemperatureTopics, which blocks until the request completes or its wait
 * runs out. Arriving messages pass from the client's handler to the service's bridge. Failure
 * comes back as text, and the request token tells the caller which kind it was.
 */
#include "service/subscription.h"

#include "bridge/bridge.h"
#include "lib/log/log.h"
#include "service/status.h"

namespace heatloom {

using logging::logf;
using logging::logLine;
using logging::Priority;

std::string temperatureTopicFilter(std::string_view deviceID, std::string_view nodeID) {
  std::string filter = "homeassistant/sensor/";
  filter += nodeID;
  filter += '/';
  if (deviceID.empty()) {
    filter += '#';
  } else {
    filter += deviceID;
    filter += "_temperature/state";
  }
  return filter;
}

std::string subscribeToTemperatureTopics(mqtt::Client& client, const MQTTService& service,
                                         mqtt::TokenPtr* request) {
  std::string topic = temperatureTopicFilter(service.deviceID, service.nodeID);
  // The handler holds a reference to service, not a copy, so service must outlive every call the
  // client makes to it, even after a failed subscribe. The bridge must be set, whereas status may
  // be null.
  mqtt::TokenPtr token = client.subscribe(topic, 1, [&service](const mqtt::Message& message) {
    if (message.oversized)
      onOversizedMessage(message.topic, message.payloadSize);
    else
      service.bridge->onTemperatureMessage(message.topic, message.payload, service.watch);
  });
  // Handed over before the wait, so the caller has the token on the timeout and error returns too.
  if (request != nullptr) *request = token;
  if (!token->waitFor(service.timings.subscribeWait)) {
    return "timeout waiting for subscription to " + topic;
  }
  if (std::string error = token->error(); !error.empty()) {
    return "failed to subscribe to " + topic + ": " + error;
  }
  logf("Successfully subscribed to: %s", topic.c_str());
  if (service.status) service.status->subscribed(topic);
  return {};
}

void stabilizeAndSubscribe(mqtt::Client& client, const MQTTService& service) {
  mqtt::TimeSource& time = client.time();
  mqtt::sleepUntil(time, time.now() + service.timings.settle);
  if (!client.isConnected()) {
    logLine(Priority::kWarning, "Connection lost during stabilization");
    return;
  }
  mqtt::TokenPtr request;
  std::string error = subscribeToTemperatureTopics(client, service, &request);
  if (error.empty()) return;
  logf(Priority::kWarning, "Failed to subscribe to temperature topics: %s", error.c_str());
  if (!request) return;
  if (!request->done()) {
    // No answer in time: a connection without the subscription would stay
    // up and bring nothing. Ending it makes the reconnection subscribe anew;
    // the loss is logged and shown like any other.
    client.dropConnection(*request, error);
  } else if (request->returnCode() >= 0x80 && service.status) {
    // A return code of 0x80 or more is a refusal by the broker; a request that finished with a
    // lower code leaves the status untouched.
    service.status->subscribeRefused(error);
  }
}

}  // namespace heatloom
