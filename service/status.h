// What the service tells the service manager about itself (systemd's
// STATUS=, one line that `systemctl status` shows): the broker connection,
// how many devices have files, and what the stale-readings failsafe did.
// Only changes are sent, never a datagram per reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "lib/mqtt/client.h"
#include "lib/notify/notify.h"

namespace heatloom {

/// The status line, kept in parts and sent whole on every change:
///   "Subscribed to <filter> at <broker>; 2 devices with files"
///   "Connection to <broker> lost (EOF), reconnecting; 2 devices with files"
///   "Connected to <broker>, not subscribed: failed to subscribe to <filter>:
///   subscription refused by the broker (return code 0x80); 0 devices with files"
///   "Connecting to <broker>: name not resolved (attempt 3, next in 10 s); 0 devices with files"
///   "Reconnecting to <broker>: connection refused (attempt 2, next in 2 s); ..."
///   "...; 1 device with files; failsafe: 1 device without readings (last:
///   Device 0 has had no reading for 30.0 s: removed /run/heatloom/temp_0)"
///   "...; 2 devices with files; 1 of 2 expected devices reporting; failsafe: ..."
/// Thread-safe.
class ServiceStatus {
 public:
  /// `broker` is "host:port" as the log shows it (no password).
  ServiceStatus(const notify::Notifier& notifier, std::string broker);

  /// How many devices are expected to report, from the start: the next
  /// line, and every one after, counts them. Sends nothing.
  void expect(size_t devices);
  void connecting();
  void connected();
  void subscribed(std::string_view filter);
  void lost(std::string_view error);
  /// The broker refused the subscription (`error` as logged); it is asked
  /// again at the next connection.
  void subscribeRefused(std::string_view error);
  /// A connection attempt failed: its reason, its number and when the next
  /// one comes.
  void attemptFailed(const mqtt::AttemptFailure& failure);
  /// The number of devices with files, and of devices the failsafe has acted
  /// on that have had no reading since, with the line of the latest of those
  /// actions; and of the expected devices (none: the part is left out), how
  /// many are `reporting`.
  void devices(size_t withFiles, size_t stale, std::string_view lastAction, size_t reporting = 0);

 private:
  void setConnection(std::string text);
  void sendLocked();

  const notify::Notifier& notifier_;
  const std::string broker_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string connection_;
  bool everConnected_ = false;
  size_t withFiles_ = 0, stale_ = 0, reporting_ = 0, expected_ = 0;
  std::string lastAction_;
};

/// The bridge's FileWatch when the status is sent: counts the devices with
/// files, and the expected ones that report (a reading since the start and
/// none of the failsafe's actions since), and passes everything on to the
/// failsafe's watch, if there is one.
/// Its state is guarded by the watch lock: the inner watch's lock when there
/// is one (under which the failsafe acts, too), else a mutex of its own.
/// A reading of a device it has seen costs a map lookup, no allocation; the
/// status is sent only when a count changes.
class DeviceCount final : public FileWatch {
 public:
  /// `expected`: the devices expected to report (HEATLOOM_DEVICES).
  explicit DeviceCount(ServiceStatus& status, const std::vector<std::string>& expected = {});
  /// The failsafe's watch, set before the first message.
  void wrap(FileWatch* inner) { inner_ = inner; }

  void lock() override;
  void unlock() override;
  void written(std::string_view device, std::string_view path, int64_t millidegrees) override;
  /// `device` has a file from an earlier run, which the failsafe has taken
  /// on; it counts as a device with a file. Called under the watch lock,
  /// before the first message.
  void adopted(std::string_view device);
  /// The failsafe has acted on `device`'s file (removed it, emptied it, or
  /// written its value, also into a file it made for an expected device)
  /// and logged `line`. Called under the watch lock.
  void acted(std::string_view device, bool removed, std::string_view line);

 private:
  struct Device {
    bool hasFile = false;
    bool stale = false;      // acted on, no reading since
    bool expected = false;   // one of the constructor's
    bool reporting = false;  // a reading since the start, no action since
    uint64_t actedAt = 0;    // the number of the failsafe's last action on it
    std::string action;      // and its line
  };
  void report();

  ServiceStatus& status_;
  FileWatch* inner_ = nullptr;
  std::mutex mu_;  // the watch lock when there is no inner watch
  // Guarded by the watch lock.
  std::map<std::string, Device, std::less<>> devices_;
  size_t withFiles_ = 0, stale_ = 0, reporting_ = 0;
  const size_t expected_;
  uint64_t actions_ = 0;
};

}  // namespace heatloom
