#include "service/broker_connection.h"

#include <pthread.h>
#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/repeat_filter.h"
#include "lib/log/guard.h"
#include "lib/log/log.h"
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

AttemptLog attemptLog(const MQTTService& service) {
  // Both run on the client's loop, one at a time; the lock is for form.
  struct Shared {
    explicit Shared(milliseconds quiet) : filter(quiet) {}
    std::mutex mu;
    RepeatFilter filter;
  };
  auto shared = std::make_shared<Shared>(service.timings.tlsFailureRepeat);
  AttemptLog log;
  log.failed = [shared, &service](const mqtt::AttemptFailure& failure) {
    if (service.status) service.status->attemptFailed(failure);
    if (!mqtt::isTls(failure.end.reason)) return;
    {
      std::lock_guard lock(shared->mu);
      if (!shared->filter.admit(failure.end.text, RepeatFilter::Clock::now())) return;
    }
    logf(Priority::kWarning, "TLS connection to MQTT broker failed: %s", failure.end.text.c_str());
  };
  log.connected = [shared] {
    std::lock_guard lock(shared->mu);
    shared->filter.forget();
  };
  return log;
}

mqtt::ClientOptions mqttClientOptions(MQTTService& service) {
  mqtt::ClientOptions opts;
  opts.broker = std::move(service.broker);
  service.broker.reset();
  opts.clientID = service.clientID.empty() ? newClientID() : service.clientID;
  opts.cleanSession = true;
  opts.keepAlive = milliseconds(60'000);
  opts.pingTimeout = milliseconds(10'000);
  opts.connectTimeout = milliseconds(30'000);
  opts.dialTimeout = milliseconds(30'000);
  opts.connectRetry = true;
  opts.connectRetryInterval = milliseconds(10'000);
  opts.autoReconnect = true;
  opts.maxReconnectInterval = milliseconds(600'000);
  // A subscription that the broker refuses (an ACL) is asked for again on
  // the same connection, so that a fixed ACL takes effect without one.
  opts.resubscribeRefused = true;
  // A reading is a few bytes; anything this large is read past, not held.
  opts.maxPacketSize = 64 * 1024;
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
  AttemptLog log = attemptLog(service);
  opts.onAttemptFailed = std::move(log.failed);
  opts.onConnect = [&service, connected = std::move(log.connected)](mqtt::Client& client) {
    // A failure after this connection is news, however recent its text.
    connected();
    onMQTTConnect(client, service);
  };
  opts.onConnectionLost = [&service](mqtt::Client& client, const std::string& error) {
    onMQTTConnectionLost(client, error);
    if (service.status) service.status->lost(error);
  };
  opts.onResubscribed = [&service](std::string_view filter) {
    logLine({"Successfully subscribed to: ", filter});
    if (service.status) service.status->subscribed(filter);
  };
  return opts;
}

StartedClient startMQTTClient(MQTTService& service) {
  mqtt::Client* client = nullptr;
  try {
    // Threads of the client and the subscription tasks use it until the
    // process ends, so it is never destroyed.
    client = new mqtt::Client(mqttClientOptions(service));
  } catch (const std::system_error& e) {
    logging::fatalExitf(logging::kTemporaryFailure, "Failed to start the MQTT client: %s",
                        e.what());
  }
  mqtt::TokenPtr token = client->connect();
  if (token->done()) {
    if (std::string error = token->error(); !error.empty())
      fatalf("Failed to connect to MQTT broker: %s", error.c_str());
  }
  return {*client, std::move(token)};
}

mqtt::Client& setupMQTTClient(MQTTService& service) {
  StartedClient start = startMQTTClient(service);
  start.connected->wait();
  if (std::string error = start.connected->error(); !error.empty())
    fatalf("Failed to connect to MQTT broker: %s", error.c_str());
  mqtt::TimeSource& time = start.client.time();
  mqtt::sleepUntil(time, time.now() + service.timings.afterConnect);
  return start.client;
}

void onMQTTConnect(mqtt::Client& client, const MQTTService& service) {
  logLine("Connected to MQTT broker");
  if (service.status) service.status->connected();
  try {
    std::thread([&client, &service] {
      pthread_setname_np(pthread_self(), "subscribe");
      logging::guarded("subscribe", [&] { stabilizeAndSubscribe(client, service); });
    }).detach();
  } catch (const std::system_error& e) {
    // Without the task nothing would ever subscribe: a new start will.
    logging::fatalExitf(logging::kTemporaryFailure, "Failed to start the subscription task: %s",
                        e.what());
  }
}

void onMQTTConnectionLost(mqtt::Client& /*client*/, const std::string& error) {
  logf(Priority::kWarning, "Connection lost to MQTT broker: %s", error.c_str());
}

}  // namespace heatloom
