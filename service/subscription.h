// The temperature subscription, renewed on every connection.
#pragma once

#include <string>
#include <string_view>

#include "lib/mqtt/client.h"
#include "service/service.h"

namespace heatloom {

/// "homeassistant/sensor/<nodeID>/#" for an empty `deviceID`, else
/// "homeassistant/sensor/<nodeID>/<deviceID>_temperature/state" with the
/// texts put in unchanged.
std::string temperatureTopicFilter(std::string_view deviceID,
                                   std::string_view nodeID = kDefaultNodeID);

/// Subscribes the filter of service.deviceID and service.nodeID at QoS 1 with the service's
/// bridge as handler (oversized messages to onOversizedMessage), and waits up
/// to service.timings.subscribeWait.
/// Logs "Successfully subscribed to: <filter>" and returns an empty text on
/// completion without error (a SUBACK that grants a QoS). Otherwise returns,
/// logging nothing, "timeout waiting for subscription to <filter>" or
/// "failed to subscribe to <filter>: <client's error>", a SUBACK that refuses
/// included. The handler stays registered either way. `request`, when
/// given, receives the subscribe's handle.
std::string subscribeToTemperatureTopics(mqtt::Client& client, const MQTTService& service,
                                         mqtt::TokenPtr* request = nullptr);

/// The task of one connection: sleeps service.timings.settle; then logs "Connection
/// lost during stabilization" when the client no longer counts as connected,
/// else subscribes and logs "Failed to subscribe to temperature topics:
/// <error>" on failure. Makes no second attempt on the same connection: a
/// subscribe that the broker does not answer in time ends the connection
/// it went out on, with the timeout's text as the reason of the loss, so
/// that the reconnection subscribes anew; one that it refuses is shown in
/// the status, and the client asks for it again on the same connection
/// (ClientOptions::resubscribeRefused). The settling delay keeps the
/// client's clock.
void stabilizeAndSubscribe(mqtt::Client& client, const MQTTService& service);

}  // namespace heatloom
