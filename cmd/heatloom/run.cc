#include "cmd/heatloom/run.h"

#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/stale.h"
#include "cmd/heatloom/dirs.h"
#include "cmd/heatloom/host.h"
#include "lib/log/log.h"
#include "lib/sys/sys.h"
#include "mqtt/broker.h"

namespace heatloom {

using logging::fatalf;
using logging::logf;
using logging::logLine;
namespace {

// The service logs each setting except the password and the device.
void logSettings(const Settings& settings) {
  logLine("Starting heatloom");
  logf("MQTT Broker: %s:%" PRId64, redactHost(settings.mqttHost).c_str(), settings.mqttPort);
  logf("Temperature directory: %s", settings.tempDir.c_str());
  logf("MQTT Username: %s",
       settings.mqttUsername.empty() ? "(none)" : settings.mqttUsername.c_str());
}

void createTempDir(const Settings& settings) {
  if (std::string error = makeDirAll(settings.tempDir, 0755); !error.empty()) {
    fatalf("Failed to create temp directory %s: %s", settings.tempDir.c_str(), error.c_str());
  }
}

// The failsafe's watch when it is on, else null; it lives as long as the
// process, like the client whose handler it serves.
FileWatch* startStaleReadings(const StalePolicy& stale) {
  if (!stale.enabled()) return nullptr;
  std::string error;
  std::unique_ptr<StaleReadings> watch = StaleReadings::start(stale, &error);
  if (!watch) fatalf("Failed to start the stale readings watch: %s", error.c_str());
  const auto seconds = static_cast<long long>(stale.after.count() / 1000);
  if (stale.value) {
    logf("Stale readings: %" PRId64 " written after %lld s without a reading", *stale.value,
         seconds);
  } else {
    logf("Stale readings: files removed after %lld s without a reading", seconds);
  }
  return watch.release();
}

// The queue of stop signals: the handler only posts, which is
// async-signal-safe. A second signal raises the count, and nobody takes it.
sem_t quit;

void onStopSignal(int /*signo*/) {
  int saved = errno;
  sem_post(&quit);
  errno = saved;
}

// Caught process-wide: the client's threads exist by now, and a mask blocked
// in the main thread alone would leave them to take the default action.
void catchStopSignals() {
  sem_init(&quit, 0, 0);
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void waitForStopSignal() {
  while (sem_wait(&quit) != 0 && errno == EINTR) {
  }
}

// The stop takes at most 250 ms from the signal. "Shutting down..." goes out
// on a thread of its own while the client disconnects: a standard error that
// nobody reads (a journal that has stopped reading) would block the write,
// and must hold up neither the DISCONNECT nor the end of the process. The
// line is waited for until the same deadline, so that it is not lost when
// the log is only slow.
void stop(mqtt::Client& mqttClient) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(250);
  std::promise<void> logged;
  std::future<void> done = logged.get_future();
  try {
    std::thread([logged = std::move(logged)]() mutable {
      logLine("Shutting down...");
      logged.set_value();
    }).detach();
  } catch (const std::system_error&) {
    mqttClient.disconnect(milliseconds(250));
    logLine("Shutting down...");  // no thread to be had: DISCONNECT first
    return;
  }
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  mqttClient.disconnect(std::max(left, milliseconds(0)));
  done.wait_until(deadline);
}

}  // namespace

void run(Settings& settings, const ServiceConfig& config) {
  logSettings(settings);
  createTempDir(settings);
  // The bridge and the service's MQTT side are read by the client's threads
  // until the process ends, so they are never destroyed.
  auto* bridge = new TemperatureBridge(settings.tempDir, config.maxDevices);
  auto* service = new MQTTService{settings.mqttHost,
                                  settings.mqttPort,
                                  settings.mqttUsername,
                                  std::move(settings.mqttPassword),
                                  settings.deviceID,
                                  ServiceTimings{},
                                  bridge,
                                  startStaleReadings(config.stale)};
  sys::wipe(settings.mqttPassword);
  // Until the stop signals are caught below, SIGINT and SIGTERM end the
  // process at once, also while the first connection is still being tried.
  mqtt::Client& mqttClient = setupMQTTClient(*service);
  catchStopSignals();
  logLine("Monitoring GPU temperatures from Home Assistant...");
  logLine("Press Ctrl+C to stop");
  waitForStopSignal();
  stop(mqttClient);
}

}  // namespace heatloom
