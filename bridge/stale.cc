#include "bridge/stale.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "bridge/writer.h"
#include "lib/log/guard.h"
#include "lib/log/log.h"
#include "lib/sys/sys.h"
#include "lib/text/escape.h"

namespace heatloom {

using logging::logLine;
namespace {

// CLOCK_BOOTTIME and a one-shot timerfd on it set to absolute deadlines.
class BootClock final : public StaleClock {
 public:
  explicit BootClock(int timer) : timer_(timer) {}
  ~BootClock() override { close(timer_); }

  int64_t now() override {
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  void arm(int64_t deadline) override {
    itimerspec when{};
    when.it_value.tv_sec = deadline / 1'000'000'000;
    when.it_value.tv_nsec = deadline % 1'000'000'000;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  std::string wait() override {
    for (;;) {
      uint64_t expirations;
      if (read(timer_, &expirations, sizeof expirations) >= 0) return {};
      if (errno != EINTR) return sys::systemError("read", "timerfd", errno);
    }
  }

 private:
  const int timer_;
};

}  // namespace

std::unique_ptr<StaleReadings> StaleReadings::start(StalePolicy policy, std::string* error,
                                                    OnAction onAction) {
  int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  if (timer < 0) {
    *error = sys::systemError("timerfd_create", "CLOCK_BOOTTIME", errno);
    return nullptr;
  }
  return start(policy, std::make_unique<BootClock>(timer), std::move(onAction));
}

std::unique_ptr<StaleReadings> StaleReadings::start(StalePolicy policy,
                                                    std::unique_ptr<StaleClock> clock,
                                                    OnAction onAction) {
  return std::unique_ptr<StaleReadings>(
      new StaleReadings(policy, std::move(clock), std::move(onAction)));
}

StaleReadings::StaleReadings(StalePolicy policy, std::unique_ptr<StaleClock> clock,
                             OnAction onAction)
    : policy_(policy),
      afterNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(policy.after).count()),
      clock_(std::move(clock)),
      onAction_(std::move(onAction)),
      thread_([this] { logging::guarded("stale-readings", [this] { loop(); }); }) {
  pthread_setname_np(thread_.native_handle(), "stale-readings");
}

StaleReadings::~StaleReadings() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    arm(1);  // long past: fires at once
  }
  thread_.join();
}

void StaleReadings::written(std::string_view device, std::string_view path) {
  const int64_t now = clock_->now();
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(std::string(path), File{std::string(device)}).first;
  it->second.lastWrite = now;
  it->second.pending = true;
  // With one `after` for all, a pending deadline always comes before this one.
  if (armedFor_ == 0) arm(now + afterNs_);
}

void StaleReadings::arm(int64_t deadline) {
  clock_->arm(deadline);
  armedFor_ = deadline;
}

void StaleReadings::loop() {
  for (;;) {
    if (std::string error = clock_->wait(); !error.empty()) {
      // Cannot happen with a valid timer; looping on the error would spin.
      logLine("Stale readings are no longer watched: " + error);
      return;
    }
    // The lines are logged after the lock is released: the handler takes it
    // for every reading, and the log may wait.
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      armedFor_ = 0;  // an alarm that has fired is disarmed
      const int64_t now = clock_->now();
      int64_t next = 0;
      for (auto& [path, file] : files_) {
        if (!file.pending) continue;
        const int64_t deadline = file.lastWrite + afterNs_;
        if (deadline <= now) {
          lines.push_back(actOn(path, file, now));
          file.pending = false;
        } else if (next == 0 || deadline < next) {
          next = deadline;
        }
      }
      if (next != 0) arm(next);
    }
    for (const std::string& line : lines) logLine(line);
  }
}

std::string StaleReadings::actOn(const std::string& path, const File& file, int64_t now) {
  // The device came from a topic: the line shows it, also inside the path,
  // as the log shows every text from the broker. The path ends in it.
  const text::LogField device(file.device);
  std::string shown = path.substr(0, path.size() - file.device.size());
  shown.append(device.view());
  auto showPath = [&](std::string text) {
    for (size_t at = 0; (at = text.find(path, at)) != std::string::npos; at += shown.size())
      text.replace(at, path.size(), shown);
    return text;
  };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(now - file.lastWrite) / 1e9);
  bool removed = false;
  std::string line = "Device ";
  line.append(device.view()).append(" has had no reading for ").append(seconds).append(" s: ");
  if (policy_.value) {
    std::string error = writeTemperatureFile(path, *policy_.value, policy_.style);
    if (error.empty()) {
      char number[24];
      char* end = std::to_chars(number, number + sizeof number, *policy_.value).ptr;
      line.append("wrote ").append(number, end).append(" to ").append(shown);
    } else {
      line += showPath(error);
    }
  } else if (unlink(path.c_str()) == 0) {
    removed = true;
    line += "removed " + shown;
  } else {
    line += showPath("failed to remove file: " + sys::systemError("remove", path, errno));
  }
  if (onAction_) onAction_(file.device, removed, line);
  return line;
}

}  // namespace heatloom
