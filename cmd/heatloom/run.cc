#include "cmd/heatloom/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/path.h"
#include "bridge/stale.h"
#include "cmd/heatloom/dirs.h"
#include "cmd/heatloom/host.h"
#include "cmd/heatloom/wait.h"
#include "lib/log/guard.h"
#include "lib/log/log.h"
#include "lib/notify/notify.h"
#include "lib/sys/clock.h"
#include "lib/sys/secret.h"
#include "lib/sys/sys.h"
#include "lib/text/escape.h"
#include "service/broker_connection.h"
#include "service/status.h"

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

// The settings of the environment that change what the broker sees, each
// when it is not the default.
void logNodeAndClient(const ServiceConfig& config) {
  if (config.nodeID != kDefaultNodeID) logf("Node ID: %s", config.nodeID.c_str());
  if (config.clientID.empty()) return;
  logf("MQTT Client ID: %s", config.clientID.c_str());
  if (!portableClientID(config.clientID)) {
    logLine(
        "The MQTT client ID is not 1 to 23 letters and digits, which every broker accepts: some "
        "brokers refuse it");
  }
}

// Only when TLS is asked for: the default output stays as it was.
void logTls(const ServiceConfig& config) {
  if (!config.tlsIgnored.empty()) {
    std::string names;
    for (const std::string& name : config.tlsIgnored) names += (names.empty() ? "" : ", ") + name;
    logf("MQTT TLS: off (HEATLOOM_TLS=0); not used: %s", names.c_str());
  }
  const mqtt::TlsOptions& tls = config.tls;
  if (!tls.enabled) return;
  std::string line = "MQTT TLS: on";
  if (tls.verify) {
    line += ", the broker's certificate checked against ";
    line += tls.caFile.empty() ? "the system's trust store" : tls.caFile;
    if (!tls.serverName.empty()) line += " for the name " + tls.serverName;
  }
  if (!tls.certFile.empty()) {
    line += ", client certificate " + tls.certFile + " (key: " +
            (config.tlsKeyFromCredential ? std::string("credential ") + kTlsKeyCredential
                                         : tls.keyFile) +
            ")";
  }
  logLine(line);
  if (!tls.verify) logLine("TLS: the broker's identity is not checked (HEATLOOM_TLS_INSECURE=1)");
}

// The devices expected to report: those of HEATLOOM_DEVICES, logged, else
// the one of --device-id when it is one whose file the bridge could write.
std::vector<std::string> expectedDevices(const Settings& settings, const ServiceConfig& config) {
  if (!config.devices.empty()) {
    std::string names;
    for (const std::string& device : config.devices) {
      names.append(names.empty() ? "" : " ").append(text::LogField(device).view());
    }
    logLine({"Expected devices: ", names});
    return config.devices;
  }
  if (!settings.deviceID.empty() && isDeviceID(settings.deviceID)) return {settings.deviceID};
  return {};
}

void createTempDir(const Settings& settings) {
  if (std::string error = makeDirAll(settings.tempDir, 0755); !error.empty()) {
    fatalf("Failed to create temp directory %s: %s", settings.tempDir.c_str(), error.c_str());
  }
}

// The failsafe: its watch over the files, and the clock whose alarm the
// main thread's wait sleeps on.
struct Failsafe {
  StaleReadings* watch = nullptr;
  BootClock* clock = nullptr;
};

// The watch over the files when the failsafe or the hottest-card file is
// on, else none; it lives as long as the process, like the client whose
// handler it serves. It takes on the files that `dir` holds from an earlier
// run (kept across a restart), which count as devices with files, gives the
// `expected` devices theirs, acts on those that are due already and writes
// the hottest-card file: all before the service says that it is ready.
Failsafe startStaleReadings(const ServiceConfig& config, const std::string& dir,
                            const std::vector<std::string>& expected, DeviceCount* count) {
  StalePolicy stale = config.stale;
  if (!stale.enabled() && !config.hottest) return {};
  stale.style = config.fileStyle;
  std::string error;
  StaleReadings::OnAction onAction;
  if (count != nullptr) {
    onAction = [count](std::string_view device, bool removed, std::string_view line) {
      count->acted(device, removed, line);
    };
  }
  std::unique_ptr<BootClock> clock = BootClock::create(&error);
  if (!clock) fatalf("Failed to start the stale readings watch: %s", error.c_str());
  Failsafe failsafe;
  failsafe.clock = clock.get();
  failsafe.watch = new StaleReadings(stale, std::move(clock), std::move(onAction));
  const auto seconds = static_cast<long long>(stale.after.count() / 1000);
  if (!stale.enabled()) {
    // The hottest-card file alone.
  } else if (stale.value) {
    logf("Stale readings: %" PRId64 " written after %lld s without a reading", *stale.value,
         seconds);
  } else {
    logf("Stale readings: files removed after %lld s without a reading", seconds);
  }
  if (config.hottest) {
    failsafe.watch->keepHottest(dir);
    logLine({"Hottest card: ", joinPath(dir, kHottestFile)});
  }
  std::function<void(std::string_view)> onAdopted;
  if (count != nullptr) onAdopted = [count](std::string_view device) { count->adopted(device); };
  failsafe.watch->adopt(dir, onAdopted);
  if (stale.enabled() && !expected.empty()) failsafe.watch->expect(dir, expected);
  failsafe.watch->onTimer(failsafe.clock->now());
  return failsafe;
}

// The stop takes at most 250 ms from the signal. "Shutting down..." goes out
// on a thread of its own while the client disconnects: a standard error that
// nobody reads (a journal that has stopped reading) would block the write,
// and must hold up neither the DISCONNECT nor the end of the process. The
// line is waited for until the same deadline, so that it is not lost when
// the log is only slow.
void stop(mqtt::Client& mqttClient) {
  using std::chrono::milliseconds;
  const auto deadline = sys::Clock::now() + milliseconds(250);
  std::promise<void> logged;
  std::future<void> done = logged.get_future();
  try {
    std::thread([logged = std::move(logged)]() mutable {
      logging::guarded("shutdown", [&] {
        logLine("Shutting down...");
        logged.set_value();
      });
    }).detach();
  } catch (const std::system_error&) {
    mqttClient.disconnect(milliseconds(250));
    logLine("Shutting down...");  // no thread to be had: DISCONNECT first
    return;
  }
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - sys::Clock::now());
  mqttClient.disconnect(std::max(left, milliseconds(0)));
  done.wait_until(deadline);
}

// What the service manager is told, when it listens ($NOTIFY_SOCKET): the
// status, through the parts that see each change, and the watchdog's pings
// when it asks for them ($WATCHDOG_USEC). Without the socket there is none
// of it: no timer, nothing on the path of a message.
struct Notification {
  const notify::Notifier* notifier = nullptr;
  ServiceStatus* status = nullptr;
  DeviceCount* count = nullptr;
  notify::Watchdog* watchdog = nullptr;
};

// Like the client, they live as long as the process.
Notification startNotification(const Settings& settings, const std::vector<std::string>& expected) {
  Notification n;
  n.notifier = notify::Notifier::open(getenv("NOTIFY_SOCKET")).release();
  if (n.notifier == nullptr) return n;
  n.status = new ServiceStatus(
      *n.notifier, redactHost(settings.mqttHost) + ":" + std::to_string(settings.mqttPort));
  n.count = new DeviceCount(*n.status, expected);
  const auto interval =
      notify::watchdogInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
  if (interval.count() > 0) {
    const notify::Notifier* notifier = n.notifier;
    n.watchdog = new notify::Watchdog(interval, [notifier] { notifier->send("WATCHDOG=1"); });
  }
  return n;
}

// The main thread's timers, each when it is on.
struct Timers {
  Failsafe failsafe;
  notify::Watchdog* watchdog = nullptr;
};

// The main thread's wait, with its timers run as they fall due, until a
// stop signal (returned), `done()` or `until` (0 returned).
int serve(MainWait& wait, const Timers& timers, const std::function<bool()>& done,
          sys::TimePoint until = sys::TimePoint::max()) {
  for (;;) {
    if (done && done()) return 0;
    if (until != sys::TimePoint::max() && sys::Clock::now() >= until) return 0;
    sys::TimePoint deadline = until;
    if (timers.watchdog != nullptr) deadline = std::min(deadline, timers.watchdog->nextPing());
    BootClock* clock = timers.failsafe.clock;
    const MainWait::Event event = wait.wait(clock != nullptr ? clock->fd() : -1, deadline);
    if (event.signal != 0) return event.signal;
    if (event.alarm) {
      clock->clear();
      timers.failsafe.watch->onTimer(clock->now());
    }
    if (timers.watchdog != nullptr) timers.watchdog->onTimer(sys::Clock::now());
  }
}

}  // namespace

void run(Settings& settings, const ServiceConfig& config) {
  logSettings(settings);
  logNodeAndClient(config);
  logTls(config);
  createTempDir(settings);
  const std::vector<std::string> expected = expectedDevices(settings, config);
  const Notification notification = startNotification(settings, expected);
  // First, so that the counts of the files adopted below go out with it.
  if (notification.status != nullptr) notification.status->connecting();
  // The bridge and the service's MQTT side are read by the client's threads
  // until the process ends, so they are never destroyed.
  auto* bridge = new TemperatureBridge(settings.tempDir, config.fileStyle, config.maxDevices,
                                       kDefaultRefusalLogInterval, config.logReadings);
  bridge->reserve(expected);
  const Failsafe failsafe =
      startStaleReadings(config, settings.tempDir, expected, notification.count);
  FileWatch* watch = failsafe.watch;
  if (notification.count != nullptr) {
    notification.count->wrap(watch);
    watch = notification.count;
  }
  // The broker, read as the URL "tcp://<host>:<port>", takes the password:
  // from here on its one copy is the broker's, which the client takes.
  std::optional<mqtt::Broker> broker =
      mqtt::brokerAt(settings.mqttHost, settings.mqttPort, settings.mqttUsername,
                     sys::Secret(settings.mqttPassword));
  if (broker) broker->tls = config.tls;
  auto* service = new MQTTService{.broker = std::move(broker),
                                  .deviceID = settings.deviceID,
                                  .timings = ServiceTimings{},
                                  .bridge = bridge,
                                  .watch = watch,
                                  .nodeID = config.nodeID,
                                  .clientID = config.clientID,
                                  .status = notification.status,
                                  .watchdog = notification.watchdog};
  // The password of a host with user information, as on the command line.
  if (auto password = hostPassword(settings.mqttHost))
    settings.mqttHost.replace(password->first, password->second, password->second, 'x');
  // Ready once it runs, not once the broker answers: the directory is there
  // and the failsafe watches the files it holds, so a broker that is down
  // holds up neither the units ordered after this one nor a start-up
  // timeout. The status says that it is connecting until it is.
  if (notification.notifier != nullptr) notification.notifier->send("READY=1");
  // The stop signals wait for the main thread from here on, in every thread
  // that the client starts, too.
  std::string error;
  std::unique_ptr<MainWait> wait = MainWait::open(&error);
  if (!wait) fatalf("Failed to wait for signals: %s", error.c_str());
  const Timers timers{.failsafe = failsafe, .watchdog = notification.watchdog};
  StartedClient started = startMQTTClient(*service);
  MainWait* waiting = wait.get();
  started.connected->onComplete([waiting] { waiting->wake(); });
  // Until the service runs, a stop signal ends the process by that signal,
  // as it would if it were not caught: while the first connection is being
  // tried, and in the pause after it.
  if (int signo = serve(*wait, timers, [&] { return started.connected->done(); })) {
    MainWait::endBy(signo);
  }
  if (std::string failed = started.connected->error(); !failed.empty()) {
    fatalf("Failed to connect to MQTT broker: %s", failed.c_str());
  }
  if (int signo =
          serve(*wait, timers, nullptr, sys::Clock::now() + service->timings.afterConnect)) {
    MainWait::endBy(signo);
  }
  logLine("Monitoring GPU temperatures from Home Assistant...");
  // The journal's reader has no Ctrl+C to press.
  if (!logging::toJournal()) logLine("Press Ctrl+C to stop");
  serve(*wait, timers, nullptr);
  if (notification.notifier != nullptr) notification.notifier->send("STOPPING=1");
  stop(started.client);
}

}  // namespace heatloom
