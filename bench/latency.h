// Publish-to-file latency: readings sent at a steady rate, each with a value
// of its own, and an inotify watcher that times when each value first shows
// in its device's file.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class Publisher;

struct LatencyResult {
  long count = 0;
  long seen = 0;       ///< readings found in their file
  long overtaken = 0;  ///< never seen, but a later reading of the device was
  long lost = 0;       ///< neither
  long slips = 0;      ///< sends that came a whole period late; the schedule moved back
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;  ///< milliseconds, nearest rank
};

/// Sends reading i (payload 30 + i/8 as "%.3f", so its file must read
/// 30000 + 125 i) to device gpu<i % devices> every 1/rate s through `pub` at
/// `qos`. With `pub` null it writes the files itself instead (open with
/// O_TRUNC, one write, close): the watcher's own floor. Waits for the last
/// reading of every device, at most `drainMs` after the last send.
LatencyResult runLatency(Publisher* pub, const std::string& dir, long count, int rate, int devices,
                         uint8_t qos, int drainMs);

}  // namespace bench
