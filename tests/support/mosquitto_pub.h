// Publishing to a real broker with Debian's mosquitto_pub, a client that
// shares no code with ours.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

/// The arguments of mosquitto_pub that publish on `topic` at `qos` to the
/// broker on 127.0.0.1:`port`; the message options (-m, -f, -s, -l, -r,
/// --repeat) follow them.
std::vector<std::string> mosquittoPubArgs(int port, const std::string& topic, int qos);

/// Publishes `payload`, which may hold any byte and be of any size, on
/// `topic` at `qos` with the options `more` added (-r, --repeat N), and
/// returns once mosquitto_pub has ended: at QoS 1 and 2 the broker has then
/// taken the message. Status 0 when it was sent; the error text in `err`.
ChildOutcome mosquittoPub(int port, const std::string& topic, const std::string& payload, int qos,
                          const std::vector<std::string>& more = {});

}  // namespace testsupport
