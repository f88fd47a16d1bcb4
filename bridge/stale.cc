#include "bridge/stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "bridge/path.h"
#include "bridge/writer.h"
#include "lib/log/guard.h"
#include "lib/log/log.h"
#include "lib/sys/sys.h"
#include "lib/text/escape.h"

namespace heatloom {

using logging::logLine;
using logging::Priority;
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

  int64_t wallNow() override {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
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

// "" when `path` was removed, else the line's reason. A regular file that is
// not the service's own stays (another link to it, or another owner); a
// symbolic link or other odd file that has taken the name is removed as a
// name, which changes nothing it points to. With `emptyFirst` the file is
// cut to nothing through the descriptor that was checked before its name
// goes: whoever holds it open reads no value from then on.
std::string removeOwnFile(const std::string& path, bool emptyFirst) {
  const std::string failed = "failed to remove file: ";
  int fd = -1;
  if (emptyFirst) {
    do {
      fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : lstat(path.c_str(), &st)) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return failed + sys::systemError("remove", path, error);
  }
  const char* why = S_ISREG(st.st_mode) ? refusal(st) : nullptr;
  if (fd >= 0) {
    // Should the cut fail, the name still goes: a reader that opens it anew
    // finds it gone.
    if (why == nullptr && S_ISREG(st.st_mode)) {
      [[maybe_unused]] const int cut = ftruncate(fd, 0);
    }
    close(fd);
  }
  if (why != nullptr) return failed + "remove " + path + ": " + why;
  if (unlink(path.c_str()) != 0) return failed + sys::systemError("remove", path, errno);
  return {};
}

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

std::vector<std::string> StaleReadings::adopt(
    std::string_view dir, const std::function<void(std::string_view device)>& onAdopted) {
  std::vector<std::string> devices;
  const std::string prefix = joinPrefix(dir);
  DIR* d = opendir(std::string(dir).c_str());
  if (d == nullptr) return devices;
  std::lock_guard lock(mu_);
  const int64_t now = clock_->now();
  const int64_t wall = clock_->wallNow();
  int64_t earliest = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kFilePrefix.size()) != kFilePrefix) continue;
    struct stat st;
    if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || refusal(st) != nullptr) continue;
    std::string path = prefix + std::string(name);
    if (files_.find(path) != files_.end()) continue;  // written meanwhile: fresher
    const int64_t mtime =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A modification time in the future (a clock set back) counts as now.
    const int64_t age = wall > mtime ? wall - mtime : 0;
    std::string device(name.substr(kFilePrefix.size()));
    File file{device, now - age, true};
    files_.emplace(std::move(path), std::move(file));
    if (onAdopted) onAdopted(device);
    devices.push_back(std::move(device));
    // At least 1: 0 is "no alarm", and the boot clock may not yet have run
    // as long as the file has waited.
    const int64_t deadline = std::max<int64_t>(now - age + afterNs_, 1);
    if (earliest == 0 || deadline < earliest) earliest = deadline;
  }
  closedir(d);
  // An alarm already set is for a file written since the start, which is
  // never due before an adopted one.
  if (earliest != 0 && (armedFor_ == 0 || earliest < armedFor_)) arm(earliest);
  return devices;
}

void StaleReadings::arm(int64_t deadline) {
  clock_->arm(deadline);
  armedFor_ = deadline;
}

void StaleReadings::loop() {
  for (;;) {
    if (std::string error = clock_->wait(); !error.empty()) {
      // Cannot happen with a valid timer; looping on the error would spin.
      logLine(Priority::kWarning, "Stale readings are no longer watched: " + error);
      return;
    }
    // The lines are logged after the lock is released: the handler takes it
    // for every reading, and the log may wait.
    std::vector<std::pair<Priority, std::string>> lines;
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
          bool failed = false;
          std::string line = actOn(path, file, now, &failed);
          lines.emplace_back(failed ? Priority::kWarning : Priority::kInfo, std::move(line));
          file.pending = false;
        } else if (next == 0 || deadline < next) {
          next = deadline;
        }
      }
      if (next != 0) arm(next);
    }
    for (const auto& [priority, line] : lines) logLine(priority, line);
  }
}

std::string StaleReadings::actOn(const std::string& path, const File& file, int64_t now,
                                 bool* failed) {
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
      *failed = true;
      line += showPath(error);
    }
  } else if (std::string error = removeOwnFile(path, policy_.style == FileStyle::kHwmon);
             error.empty()) {
    removed = true;
    line += "removed " + shown;
  } else {
    *failed = true;
    line += showPath(error);
  }
  if (onAction_) onAction_(file.device, removed, line);
  return line;
}

}  // namespace heatloom
