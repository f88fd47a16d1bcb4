// One phase of the benchmark: a private mosquitto and a fresh heatloom, fed
// by the project's own publisher, and what /proc says the phase cost heatloom.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bench/latency.h"
#include "bench/publisher.h"

namespace bench {

struct ServiceOptions {
  std::string binary;    ///< heatloom, or a peer that takes the same options
  std::string dir;       ///< the phase's folder (on tmpfs); made here
  bool nodelay = false;  ///< mosquitto's set_tcp_nodelay, as for latency
  int brokerInflight = 20;
};

/// mosquitto and heatloom running, heatloom subscribed (a probe reading has
/// reached its file), and a publisher connected.
class Service {
 public:
  /// Dies when something does not come up within 30 s.
  explicit Service(const ServiceOptions& options);
  /// Stops heatloom, then mosquitto.
  ~Service();

  pid_t pid() const { return heatloom_; }
  Publisher& publisher() { return *pub_; }
  const std::string& tempDir() const { return tempDir_; }
  const std::string& logPath() const { return log_; }

 private:
  pid_t broker_ = -1, heatloom_ = -1;
  std::string tempDir_, log_;
  std::unique_ptr<Publisher> pub_;
};

struct ThroughputResult {
  long published = 0, handled = 0;
  bool filesOk = false;
  double wallSeconds = 0, cpuSeconds = 0;
  std::map<std::string, double> threadSeconds;  ///< CPU by thread name, threads alive throughout
  int64_t wakes = 0;  ///< context switches of heatloom's threads during the load
  int64_t peakRssKb = 0, earlyRssKb = 0, endRssKb = 0;  ///< early: after a tenth of the readings
  double msgsPerSecond() const { return wallSeconds > 0 ? handled / wallSeconds : 0; }
  double cpuMicrosPerMessage() const { return handled > 0 ? cpuSeconds * 1e6 / handled : 0; }
};

/// Publishes `n` readings round-robin over `devices` (gpu0, gpu1, ...) at
/// `qos`, at most `window` unacknowledged at QoS 1, then one sentinel per
/// device, and waits until every file holds its sentinel (60 s at most).
ThroughputResult runThroughput(Service& service, uint8_t qos, long n, int devices, size_t window);

struct LowRateResult {
  long published = 0, handled = 0;
  bool fileOk = false;  ///< the last reading reached its file
  long late = 0;        ///< sends that came a whole period after their deadline
  double seconds = 0;   ///< the window counted: whole periods, unless the last reading was late
  double cpuSeconds = 0;
  int64_t wakes = 0;  ///< voluntary context switches of all heatloom's threads
  std::map<std::string, int64_t> threadWakes;  ///< the same by thread name
  double wakesPerReading() const {
    return published > 0 ? static_cast<double>(wakes) / static_cast<double>(published) : 0;
  }
  double cpuMicrosPerReading() const {
    return published > 0 ? cpuSeconds * 1e6 / static_cast<double>(published) : 0;
  }
};

/// Publishes rate × seconds readings (at least one) to one device at `qos`,
/// each in the middle of its own period of 1/rate s, and counts what
/// heatloom spent over those periods alone (longer only if the last reading
/// reaches its file after them): where the service lives, a few readings a
/// second, each reading should cost one wake-up.
LowRateResult runLowRate(Service& service, uint8_t qos, double rate, double seconds);

/// Context switches of heatloom's threads over `seconds` without traffic,
/// counted from half a second after the last reading.
int64_t idleWakes(Service& service, int seconds);

}  // namespace bench
