// The floor: the per-message work of the service with no MQTT at all, as
// plainly as C can do it, so that the service's cost can be read against it.
#pragma once

#include <string>

namespace bench {

/// Payload of reading `i` in throughput runs: 30.0 to 89.9 in steps of 0.1.
double readingValue(long i);

struct FloorResult {
  long messages = 0;
  double cpuSeconds = 0;  ///< user + system, from the child's rusage
  double wallSeconds = 0;
  long maxRssKb = 0;
};

/// In a child process whose standard error goes to `logPath`: `n` times the
/// two log lines of a reading (date stamp cached per second, "%.1f" formatted,
/// one write each) and the open(O_RDWR|O_CREAT|O_TRUNC), write and close of
/// "<dir>/temp_gpu<i % devices>".
FloorResult runFloor(const std::string& dir, const std::string& logPath, long n, int devices);

}  // namespace bench
