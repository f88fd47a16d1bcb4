#include "service/broker_connection.h"

#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/repeat_filter.h"
#include "lib/log/guard.h"
#include "lib/log/log.h"
#include "lib/sys/sys.h"
#include "service/status.h"
#include "service/subscription.h"

namespace heatloom {

using logging::fatalf;
using logging::logf;
using logging::logLine;
using logging::Priority;

std::string clientIDFrom(const uint8_t* bytes, time_t now) {
  char id[48];
  if (bytes != nullptr) {
    snprintf(id, sizeof id, "heatloom-%02x%02x%02x", bytes[0], bytes[1], bytes[2]);
  } else {
    snprintf(id, sizeof id, "heatloom-%" PRId64, static_cast<int64_t>(now));
  }
  return id;
}

std::string newClientID() {
  uint8_t bytes[3];
  // Three bytes never come back short from getrandom once the pool is ready;
  // a short count is treated as a failure all the same.
  ssize_t n = getrandom(bytes, sizeof bytes, 0);
  bool ok = n == static_cast<ssize_t>(sizeof bytes);
  return clientIDFrom(ok ? bytes : nullptr, time(nullptr));
}

TlsFailureLog tlsFailureLog(const MQTTService& service) {
  struct Shared {
    explicit Shared(milliseconds quiet) : filter(quiet) {}
    std::mutex mu;
    RepeatFilter filter;
  };
  auto shared = std::make_shared<Shared>(service.timings.tlsFailureRepeat);
  TlsFailureLog log;
  log.failed = [shared, &service](const std::string& error) {
    if (service.status) service.status->attemptFailed(error);
    {
      std::lock_guard lock(shared->mu);
      if (!shared->filter.admit(error, RepeatFilter::Clock::now())) return;
    }
    logf(Priority::kWarning, "TLS connection to MQTT broker failed: %s", error.c_str());
  };
  log.connected = [shared] {
    std::lock_guard lock(shared->mu);
    shared->filter.forget();
  };
  return log;
}

mqtt::ClientOptions mqttClientOptions(const MQTTService& service) {
  mqtt::ClientOptions opts;
  // Built in place: a host with user information holds the password, and
  // temporaries of a concatenation would leave it behind unwiped.
  const std::string port = std::to_string(service.mqttPort);
  opts.broker.reserve(7 + service.mqttHost.size() + port.size());
  opts.broker.append("tcp://").append(service.mqttHost).append(":").append(port);
  opts.clientID = service.clientID.empty() ? newClientID() : service.clientID;
  opts.username = service.mqttUsername;
  opts.password = service.mqttPassword;
  opts.cleanSession = true;
  opts.keepAlive = milliseconds(60'000);
  opts.pingTimeout = milliseconds(10'000);
  opts.connectTimeout = milliseconds(30'000);
  opts.dialTimeout = milliseconds(30'000);
  opts.connectRetry = true;
  opts.connectRetryInterval = milliseconds(10'000);
  opts.autoReconnect = true;
  opts.maxReconnectInterval = milliseconds(600'000);
  // A reading is a few bytes; anything this large is read past, not held.
  opts.maxPacketSize = 64 * 1024;
  opts.tls = service.tls;
  // The watchdog watches the client's loop: busy from each wake-up to its
  // next sleep, so a handler, a write or the loop itself stuck past the
  // interval stops the pings, while a loop asleep (or no connection at all,
  // with the broker down) lets them go on. Two atomic stores and a clock
  // read per wake-up.
  if (notify::Watchdog* watchdog = service.watchdog) {
    opts.onLoopBusy = [watchdog](bool busy) {
      if (busy)
        watchdog->enter();
      else
        watchdog->leave();
    };
  }
  std::function<void()> tlsConnected;
  if (service.tls.enabled) {
    TlsFailureLog log = tlsFailureLog(service);
    opts.onTlsFailure = std::move(log.failed);
    tlsConnected = std::move(log.connected);
  }
  opts.onConnect = [&service, tlsConnected](mqtt::Client& client) {
    // A failure after this connection is news, however recent its text.
    if (tlsConnected) tlsConnected();
    onMQTTConnect(client, service);
  };
  opts.onConnectionLost = [&service](mqtt::Client& client, const std::string& error) {
    onMQTTConnectionLost(client, error);
    if (service.status) service.status->lost(error);
  };
  return opts;
}

StartedClient startMQTTClient(MQTTService& service) {
  mqtt::ClientOptions options = mqttClientOptions(service);
  sys::wipe(service.mqttPassword);
  if (service.mqttHost.find('@') != std::string::npos) sys::wipe(service.mqttHost);
  auto* client = new mqtt::Client(std::move(options));
  sys::wipe(options.password);
  mqtt::TokenPtr token = client->connect();
  if (token->done()) {
    if (std::string error = token->error(); !error.empty()) {
      fatalf("Failed to connect to MQTT broker: %s", error.c_str());
    }
  }
  return {*client, std::move(token)};
}

mqtt::Client& setupMQTTClient(MQTTService& service) {
  mqtt::ClientOptions options = mqttClientOptions(service);
  sys::wipe(service.mqttPassword);
  // A host with user information holds the password too; the client has
  // the address now.
  if (service.mqttHost.find('@') != std::string::npos) sys::wipe(service.mqttHost);
  // Threads of the client and the subscription tasks use it until the
  // process ends, so it is never destroyed.
  auto* client = new mqtt::Client(std::move(options));
  sys::wipe(options.password);  // what a short password's move leaves behind
  mqtt::TokenPtr token = client->connect();
  token->wait();
  if (std::string error = token->error(); !error.empty()) {
    fatalf("Failed to connect to MQTT broker: %s", error.c_str());
  }
  std::this_thread::sleep_for(service.timings.afterConnect);
  return *client;
}

void onMQTTConnect(mqtt::Client& client, const MQTTService& service) {
  logLine("Connected to MQTT broker");
  if (service.status) service.status->connected();
  std::thread([&client, &service] {
    logging::guarded("subscribe", [&] { stabilizeAndSubscribe(client, service); });
  }).detach();
}

void onMQTTConnectionLost(mqtt::Client& /*client*/, const std::string& error) {
  logf(Priority::kWarning, "Connection lost to MQTT broker: %s", error.c_str());
}

}  // namespace heatloom
