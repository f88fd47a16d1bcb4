// What the client's tests set up alike: options with test timings whose
// callbacks record into a Recorder, and a connection through the scripted
// broker. Header only, as it reports with gtest and test_support has no
// gtest in it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/mqtt/client.h"
#include "tests/support/fake_broker.h"
#include "tests/support/recorder.h"

namespace testsupport {

/// The broker of a URL such as "tcp://u:p@127.0.0.1:1883"; none when it is
/// no valid URL.
inline std::optional<mqtt::Broker> brokerOf(const std::string& url) {
  auto parsed = mqtt::parseBrokerURL(url);
  if (!parsed) return std::nullopt;
  mqtt::Broker b;
  b.host = parsed->host;
  b.port = parsed->port;
  b.username = parsed->username;
  b.password = sys::Secret(parsed->password);
  return b;
}

/// Options for the broker at `url` with test timings: keep-alive 60 s,
/// connection retries on, 50 ms between attempts and as the reconnection
/// base. onConnect records "connected", onConnectionLost "lost: <text>".
inline mqtt::ClientOptions fastOptions(const std::string& url, const std::string& clientID,
                                       Recorder& events) {
  using namespace std::chrono_literals;
  mqtt::ClientOptions o;
  o.broker = brokerOf(url);
  o.clientID = clientID;
  o.keepAlive = 60s;
  o.connectRetry = true;
  o.connectRetryInterval = 50ms;
  o.reconnectBase = 50ms;
  o.onConnect = [&events](mqtt::Client&) { events.add("connected"); };
  o.onConnectionLost = [&events](mqtt::Client&, const std::string& e) { events.add("lost: " + e); };
  return o;
}

/// The same for the scripted `broker`, as heatloom's client "heatloom-0aff31",
/// with 2 s to dial and 2 s for the CONNACK.
inline mqtt::ClientOptions fastOptions(const FakeBroker& broker, Recorder& events) {
  using namespace std::chrono_literals;
  mqtt::ClientOptions o = fastOptions(broker.url(), "heatloom-0aff31", events);
  o.connectTimeout = 2s;
  o.dialTimeout = 2s;
  return o;
}

/// Connects `client` through `broker`, which accepts it with CONNACK 0;
/// returns the broker's side. A step that fails is a test failure.
inline std::unique_ptr<Peer> connectThrough(FakeBroker& broker, mqtt::Client& client) {
  using namespace std::chrono_literals;
  auto token = client.connect();
  auto peer = broker.accept();
  EXPECT_TRUE(peer && peer->handshake(0));
  EXPECT_TRUE(token->waitFor(2s));
  EXPECT_EQ(token->error(), "");
  return peer;
}

}  // namespace testsupport
