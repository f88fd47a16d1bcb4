/*
 * Builds the service's one status line from two sources and sends it whole through the notifier.
 * Connection events each become a text that setConnection stores and sends if it differs from the
 * last. DeviceCount turns readings and failsafe actions into counts, which report() hands to
 * ServiceStatus::devices. Two locks are involved: the watch lock around DeviceCount's map and
 * counters, and mu_ around the parts of the line. They are taken in that order, and ServiceStatus
 * never calls back into DeviceCount.
 */
#include "service/status.h"

#include <utility>

namespace heatloom {

ServiceStatus::ServiceStatus(const notify::Notifier& notifier, std::string broker)
    : notifier_(notifier), broker_(std::move(broker)) {}

void ServiceStatus::connecting() { setConnection("Connecting to " + broker_); }

void ServiceStatus::connected() {
  {
    // Released before setConnection, which locks mu_ itself; the mutex is not recursive.
    std::lock_guard lock(mu_);
    everConnected_ = true;
  }
  setConnection("Connected to " + broker_);
}

void ServiceStatus::subscribed(std::string_view filter) {
  setConnection("Subscribed to " + std::string(filter) + " at " + broker_);
}

void ServiceStatus::lost(std::string_view error) {
  setConnection("Connection to " + broker_ + " lost (" + std::string(error) + "), reconnecting");
}

void ServiceStatus::subscribeRefused(std::string_view error) {
  setConnection("Connected to " + broker_ + ", not subscribed: " + std::string(error));
}

void ServiceStatus::attemptFailed(const mqtt::AttemptFailure& failure) {
  bool again;
  {
    std::lock_guard lock(mu_);
    again = everConnected_;
  }
  std::string text = (again ? "Reconnecting to " : "Connecting to ") + broker_ + ": " +
                     std::string(mqtt::describe(failure.end.reason)) + " (attempt " +
                     std::to_string(failure.attempt);
  if (failure.next) {
    // Whole seconds, rounded up: the shortest wait is one.
    const auto seconds = (failure.next->count() + 999) / 1000;
    // A wait of 1500 ms gives (1500 + 999) / 1000 = 2.
    text += ", next in " + std::to_string(seconds) + " s)";
  } else {
    text += ", no more)";
  }
  setConnection(std::move(text));
}

void ServiceStatus::expect(size_t devices) {
  std::lock_guard lock(mu_);
  expected_ = devices;
}

// Sends without comparing, so the caller decides what counts as a change.
void ServiceStatus::devices(size_t withFiles, size_t stale, std::string_view lastAction,
                            size_t reporting) {
  std::lock_guard lock(mu_);
  withFiles_ = withFiles;
  stale_ = stale;
  lastAction_ = lastAction;
  reporting_ = reporting;
  sendLocked();
}

void ServiceStatus::setConnection(std::string text) {
  std::lock_guard lock(mu_);
  // Failed attempts repeat the same text every few seconds.
  if (connection_ == text) return;
  connection_ = std::move(text);
  sendLocked();
}

// The caller holds mu_, also during the send, so lines leave in the order of their changes.
void ServiceStatus::sendLocked() {
  std::string line = "STATUS=" + connection_ + "; " + std::to_string(withFiles_) +
                     (withFiles_ == 1 ? " device" : " devices") + " with files";
  if (expected_ > 0) {
    line += "; " + std::to_string(reporting_) + " of " + std::to_string(expected_) +
            " expected devices reporting";
  }
  if (stale_ > 0) {
    line += "; failsafe: " + std::to_string(stale_) + (stale_ == 1 ? " device" : " devices") +
            " without readings (last: " + lastAction_ + ")";
  }
  // One line: a newline would start another variable.
  for (size_t i = 7; i < line.size(); ++i) {
    // Starts after the 7 characters of "STATUS=". Without the cast, UTF-8 bytes would be negative
    // where char is signed and turn into spaces.
    if (static_cast<unsigned char>(line[i]) < 0x20) line[i] = ' ';
  }
  notifier_.send(line);
}

DeviceCount::DeviceCount(ServiceStatus& status, const std::vector<std::string>& expected)
    : status_(status), expected_(expected.size()) {
  for (const std::string& device : expected) devices_[device].expected = true;
  status_.expect(expected_);
}

void DeviceCount::lock() {
  // inner_ must not change between lock and unlock, or the wrong mutex would be released.
  if (inner_ != nullptr)
    inner_->lock();
  else
    mu_.lock();
}

void DeviceCount::unlock() {
  if (inner_ != nullptr)
    inner_->unlock();
  else
    mu_.unlock();
}

void DeviceCount::written(std::string_view device, std::string_view path, int64_t millidegrees) {
  // Comes before the early return below, so the inner watch gets every reading.
  if (inner_ != nullptr) inner_->written(device, path, millidegrees);
  auto it = devices_.find(device);
  if (it == devices_.end()) it = devices_.emplace(std::string(device), Device{}).first;
  Device& d = it->second;
  // Every reading but the first of a device, and the first after an action
  // on it, ends here.
  if (d.hasFile && !d.stale && d.reporting) return;
  const bool nowReporting = d.expected && !d.reporting;
  // False for the first reading of an adopted device that is not expected: only its reporting flag
  // changes, which the line does not show.
  const bool changed = !d.hasFile || d.stale || nowReporting;
  if (!d.hasFile) ++withFiles_;
  if (d.stale) --stale_;
  if (nowReporting) ++reporting_;
  d.hasFile = true;
  d.stale = false;
  d.reporting = true;
  if (changed) report();
}

void DeviceCount::adopted(std::string_view device) {
  auto it = devices_.find(device);
  if (it == devices_.end()) it = devices_.emplace(std::string(device), Device{}).first;
  if (it->second.hasFile) return;
  it->second.hasFile = true;
  ++withFiles_;
  report();
}

void DeviceCount::acted(std::string_view device, bool removed, std::string_view line) {
  auto it = devices_.find(device);
  if (it == devices_.end()) it = devices_.emplace(std::string(device), Device{}).first;
  Device& d = it->second;
  // Testing hasFile keeps a repeated removal from counting the same file twice and wrapping
  // withFiles_ below zero.
  if (removed && d.hasFile) {
    d.hasFile = false;
    --withFiles_;
  } else if (!removed && !d.hasFile) {  // a file made with the stale value
    d.hasFile = true;
    ++withFiles_;
  }
  // The counters go by the old flags, so they are adjusted before the flags are set.
  if (!d.stale) ++stale_;
  if (d.reporting && d.expected) --reporting_;
  d.stale = true;
  d.reporting = false;
  d.actedAt = ++actions_;
  d.action = line;
  report();
}

// Runs only when a count changes: the walk over the devices is rare.
void DeviceCount::report() {
  const Device* latest = nullptr;
  for (const auto& [id, d] : devices_) {
    // A reading clears stale but leaves action and actedAt. With device 0 acted on first (1) and
    // device 1 next (2), device 1's line shows; once device 1 reports again, device 0's does.
    if (d.stale && (latest == nullptr || d.actedAt > latest->actedAt)) latest = &d;
  }
  status_.devices(withFiles_, stale_, latest != nullptr ? latest->action : "", reporting_);
}

}  // namespace heatloom
