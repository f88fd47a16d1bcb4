#include "bridge/stale.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "bridge/repeat_filter.h"
#include "bridge/writer.h"
#include "lib/log/log.h"
#include "lib/sys/sys.h"
#include "lib/text/escape.h"

namespace heatloom {

using logging::logLine;
using logging::Priority;
namespace {

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The most bytes of a file that holds a reading: 20 digits, a sign and a
// newline, with room to spare.
constexpr ssize_t kMaxReadingFile = 24;

// Whether `text` is a reading as the writer writes it: an optional minus
// sign, 1 to 20 digits and, in the hwmon style, a newline.
bool isReading(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The reading that `text` holds (isReading), saturated to the 64-bit range
// as the writer's values are: 20 digits can hold more.
int64_t readingValue(std::string_view text) {
  const bool negative = text.starts_with('-');
  int64_t value = 0;
  for (char c : text.substr(negative ? 1 : 0)) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      return negative ? INT64_MIN : INT64_MAX;
    }
  }
  return value;
}

// Whether `name` in the directory `dir` is a file that the writer could
// have left: a regular file of the service's own (refusal()) that holds a
// reading, at most kMaxReadingFile bytes. Sets `st` and `value` then.
// Nothing else is opened: a FIFO, a device or a symbolic link is left as it
// is.
bool ownReading(int dir, const char* name, struct stat* st, int64_t* value) {
  if (fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st->st_mode) ||
      refusal(*st) != nullptr || st->st_size > kMaxReadingFile) {
    return false;
  }
  int fd;
  do {
    fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat opened;
  char text[kMaxReadingFile + 1];
  ssize_t n = -1;
  // The same file as the one looked at, not one put in its place since.
  if (fstat(fd, &opened) == 0 && opened.st_dev == st->st_dev && opened.st_ino == st->st_ino) {
    do {
      n = read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  if (n < 0 || n > kMaxReadingFile || !isReading({text, static_cast<size_t>(n)})) return false;
  *value = readingValue({text, static_cast<size_t>(n)});
  return true;
}

// "" when `path` was removed, else the line's reason. A regular file that is
// not the service's own stays (another link to it, or another owner); a
// symbolic link or other odd file that has taken the name is removed as a
// name, which changes nothing it points to.
std::string removeOwnFile(const std::string& path) {
  const std::string failed = "failed to remove file: ";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return failed + sys::systemError("remove", path, errno);
  if (const char* why = S_ISREG(st.st_mode) ? refusal(st) : nullptr) {
    return failed + "remove " + path + ": " + why;
  }
  if (unlink(path.c_str()) != 0) return failed + sys::systemError("remove", path, errno);
  return {};
}

// "" when the file at `path` was cut to nothing in place, else the line's
// reason: the same file (inode) stays, so that whoever holds it open reads
// no value from then on, and the next reading in it. Only a regular file of
// the service's own, through the descriptor that was checked.
std::string emptyOwnFile(const std::string& path) {
  const std::string failed = "failed to empty file: ";
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    struct stat st;
    if (errno == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return failed + "open " + path + ": is a symbolic link";
    }
    return failed + sys::systemError("open", path, errno);
  }
  struct stat st;
  const char* why = nullptr;
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if ((why = refusal(st)) == nullptr && ftruncate(fd, 0) != 0) {
    error = errno;
  }
  close(fd);
  if (why != nullptr) return failed + "open " + path + ": " + why;
  if (error != 0) return failed + sys::systemError("truncate", path, error);
  return {};
}

// `now - then`, saturated: a file adopted as written long ago has a time
// far back.
int64_t elapsed(int64_t now, int64_t then) {
  int64_t out;
  return __builtin_sub_overflow(now, then, &out) ? INT64_MAX : out;
}

}  // namespace

int64_t ageAt(const timespec& mtime, int64_t wall) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t wallSeconds = wall / kSecond, wallNanoseconds = wall % kSecond;
  const int64_t seconds = mtime.tv_sec, nanos = mtime.tv_nsec;
  if (seconds > wallSeconds || (seconds == wallSeconds && nanos >= wallNanoseconds)) return 0;
  int64_t age;
  if (__builtin_sub_overflow(wallSeconds, seconds, &age) ||
      __builtin_mul_overflow(age, kSecond, &age) ||
      __builtin_add_overflow(age, wallNanoseconds - nanos, &age)) {
    return INT64_MAX;
  }
  return age;
}

std::unique_ptr<BootClock> BootClock::create(std::string* error) {
  int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) {
    *error = sys::systemError("timerfd_create", "CLOCK_BOOTTIME", errno);
    return nullptr;
  }
  return std::unique_ptr<BootClock>(new BootClock(timer));
}

BootClock::~BootClock() { close(timer_); }

int64_t BootClock::now() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return nanoseconds(t);
}

int64_t BootClock::wallNow() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

void BootClock::arm(int64_t deadline) {
  itimerspec when{};
  when.it_value.tv_sec = deadline / 1'000'000'000;
  when.it_value.tv_nsec = deadline % 1'000'000'000;
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void BootClock::clear() {
  uint64_t expirations;
  [[maybe_unused]] const ssize_t n = read(timer_, &expirations, sizeof expirations);
}

StaleReadings::StaleReadings(StalePolicy policy, std::unique_ptr<StaleClock> clock,
                             OnAction onAction)
    : policy_(policy),
      afterNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(policy.after).count()),
      clock_(std::move(clock)),
      onAction_(std::move(onAction)) {}

void StaleReadings::unlock() {
  // Taken out under the lock, logged after it: the handler's thread is the
  // one that unlocks after a reading, and the log may wait.
  if (deferred_.empty()) {
    mu_.unlock();
    return;
  }
  Lines lines = std::move(deferred_);
  deferred_.clear();
  mu_.unlock();
  log(lines);
}

void StaleReadings::log(const Lines& lines) {
  for (const auto& [priority, line] : lines) logLine(priority, line);
}

void StaleReadings::written(std::string_view device, std::string_view path, int64_t millidegrees) {
  const int64_t now = clock_->now();
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(std::string(path), File{std::string(device)}).first;
  File& file = it->second;
  if (file.tripped || file.warned) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  static_cast<double>(elapsed(now, file.lastWrite)) / 1e9);
    std::string line = showDevice(file, "");
    if (file.tripped) {
      line.append(" reports again: ").append(seconds).append(" s after its last reading");
    } else {
      line.append(" reports: its first reading, ").append(seconds).append(" s after the start");
    }
    deferred_.emplace_back(Priority::kInfo, std::move(line));
    file.tripped = file.warned = false;
  }
  file.lastWrite = now;
  file.reported = true;
  count(file, millidegrees);
  syncHottest(&deferred_);
  if (!policy_.enabled()) return;
  file.pending = true;
  // With one `after` for all, a pending deadline always comes before this one.
  if (armedFor_ == 0) arm(now + afterNs_);
}

std::vector<std::string> StaleReadings::adopt(
    std::string_view dir, const std::function<void(std::string_view device)>& onAdopted) {
  std::vector<std::string> devices;
  const std::string prefix = joinPrefix(dir);
  DIR* d = opendir(std::string(dir).c_str());
  if (d == nullptr) return devices;
  struct stat self;
  // Whoever else may write there could have left a file of any content under
  // the service's own user only through a link, which refusal() catches, but
  // a name (temp_<id>) is theirs to choose: nothing there is taken on.
  if (fstat(dirfd(d), &self) != 0 || (self.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    closedir(d);
    logLine(Priority::kWarning, {"Stale readings: no file of an earlier run taken on in ", dir,
                                 ": other users may write there"});
    return devices;
  }
  std::lock_guard lock(mu_);
  const int64_t now = clock_->now();
  const int64_t wall = clock_->wallNow();
  int64_t earliest = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kFilePrefix) || !isDeviceID(name.substr(kFilePrefix.size()))) continue;
    struct stat st;
    int64_t value = 0;
    if (!ownReading(dirfd(d), entry->d_name, &st, &value)) continue;
    std::string path = prefix + std::string(name);
    if (files_.find(path) != files_.end()) continue;  // written meanwhile: fresher
    const int64_t age = ageAt(st.st_mtim, wall);
    std::string device(name.substr(kFilePrefix.size()));
    // Neither end can overflow: `now` is a time since boot, `age` at most
    // INT64_MAX, `afterNs_` at most 10^18.
    File& file = files_.emplace(std::move(path), File{device, now - age}).first->second;
    count(file, value);
    if (onAdopted) onAdopted(device);
    devices.push_back(std::move(device));
    if (!policy_.enabled()) continue;
    file.pending = true;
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

int64_t StaleReadings::nextDeadline() {
  std::lock_guard lock(mu_);
  return armedFor_;
}

void StaleReadings::onTimer(int64_t now) {
  Lines lines;
  {
    std::lock_guard lock(mu_);
    armedFor_ = 0;
    int64_t next = 0;
    auto later = [&next](int64_t deadline) {
      if (next == 0 || deadline < next) next = deadline;
    };
    for (auto& [path, file] : files_) {
      if (!file.pending) continue;
      const int64_t deadline = file.lastWrite + afterNs_;
      if (deadline <= now) {
        // A warning, whatever came of it: the fans just went to full speed,
        // or should have.
        lines.emplace_back(Priority::kWarning, actOn(path, file, now));
        file.pending = false;
        file.tripped = true;
        count(file, policy_.value);
        if (!policy_.value && unknownCause_ == nullptr) unknownCause_ = &file;
      } else {
        later(deadline);
      }
    }
    if (expectedBy_ != 0 && expectedBy_ <= now) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(afterNs_) / 1e9);
      for (auto& [path, file] : files_) {
        if (!file.expected || file.reported) continue;
        lines.emplace_back(Priority::kWarning, showDevice(file, " has not reported in the ") +
                                                   seconds + " s since the start");
        file.warned = true;
      }
      expectedBy_ = 0;
    } else if (expectedBy_ != 0) {
      later(expectedBy_);
    }
    if (next != 0) arm(next);
    syncHottest(&lines);
  }
  // The lines are logged after the lock is released: the handler takes it
  // for every reading, and the log may wait.
  log(lines);
}

void StaleReadings::expect(std::string_view dir, const std::vector<std::string>& devices) {
  if (!policy_.enabled()) return;  // no time to expect them in
  Lines lines;
  {
    std::lock_guard lock(mu_);
    const int64_t now = clock_->now();
    const std::string prefix = joinPrefix(dir);
    for (const std::string& device : devices) {
      std::string path = prefix + std::string(kFilePrefix) + device;
      auto it = files_.find(path);
      if (it != files_.end()) {
        // Adopted: a fresh file stays until its time, a stale one is acted
        // on at the first wake-up.
        it->second.expected = true;
        continue;
      }
      it = files_.emplace(std::move(path), File{device, now}).first;
      File& file = it->second;
      file.expected = true;
      // Until it reports, it counts as stale for the hottest card.
      count(file, policy_.value);
      if (!policy_.value) {
        if (unknownCause_ == nullptr) unknownCause_ = &file;
        continue;  // nothing to write in advance
      }
      bool removed = false, failed = false;
      std::string line =
          showDevice(file, " has no reading yet: ") + act(it->first, file, &removed, &failed);
      if (onAction_) onAction_(file.device, removed, line);
      lines.emplace_back(failed ? Priority::kWarning : Priority::kInfo, std::move(line));
    }
    expectedBy_ = now + afterNs_;
    if (armedFor_ == 0 || expectedBy_ < armedFor_) arm(expectedBy_);
  }
  log(lines);
}

void StaleReadings::keepHottest(std::string_view dir) {
  std::lock_guard lock(mu_);
  hottestPath_ = joinPrefix(dir) + std::string(kHottestFile);
}

void StaleReadings::count(File& file, std::optional<int64_t> value) {
  if (hottestPath_.empty()) return;
  const std::optional<int64_t> was = file.counted;
  if (file.counts && !was) --unknown_;
  file.counts = true;
  file.counted = value;
  if (!value) ++unknown_;
  if (value && (!top_ || *value > *top_)) {
    top_ = value;
  } else if (was && top_ && *was == *top_ && (!value || *value < *was)) {
    // The top may have gone down: it is found anew among the known values.
    top_.reset();
    for (const auto& [path, other] : files_) {
      if (other.counts && other.counted && (!top_ || *other.counted > *top_)) top_ = other.counted;
    }
  }
}

void StaleReadings::syncHottest(Lines* lines) {
  if (hottestPath_.empty()) return;
  if (unknown_ > 0) {
    const File* cause = unknownCause_;
    unknownCause_ = nullptr;
    if (hottestTripped_) return;
    hottestTripped_ = true;
    hottestWritten_.reset();
    struct stat st;
    if (lstat(hottestPath_.c_str(), &st) != 0 && errno == ENOENT) return;  // none to act on
    const bool hwmon = policy_.style == FileStyle::kHwmon;
    std::string error = hwmon ? emptyOwnFile(hottestPath_) : removeOwnFile(hottestPath_);
    std::string line = "The hottest card is unknown while device ";
    line.append(cause != nullptr ? text::LogField(cause->device).view() : "?")
        .append(" has no reading: ");
    if (error.empty()) {
      line.append(hwmon ? "emptied " : "removed ").append(hottestPath_);
    } else {
      line += error;
    }
    lines->emplace_back(Priority::kWarning, std::move(line));
    return;
  }
  unknownCause_ = nullptr;
  if (!top_ || (hottestWritten_ == top_ && !hottestTripped_)) return;
  std::string error = writeTemperatureFile(hottestPath_, *top_, policy_.style);
  if (error.empty()) {
    hottestWritten_ = top_;
    hottestTripped_ = false;
    return;
  }
  // Refused for a file that is not its own, it fails at every change.
  if (hottestFailures_.admit(error, sys::Clock::now())) {
    lines->emplace_back(Priority::kError,
                        "Failed to write temperature file " + hottestPath_ + ": " + error);
  }
}

std::string StaleReadings::showDevice(const File& file, std::string_view head) {
  return std::string("Device ").append(text::LogField(file.device).view()).append(head);
}

std::string StaleReadings::act(const std::string& path, const File& file, bool* removed,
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
  std::string error;
  if (policy_.value) {
    error = writeTemperatureFile(path, *policy_.value, policy_.style);
    if (error.empty()) {
      char number[24];
      char* end = std::to_chars(number, number + sizeof number, *policy_.value).ptr;
      return std::string("wrote ").append(number, end).append(" to ").append(shown);
    }
  } else if (policy_.style == FileStyle::kHwmon) {
    error = emptyOwnFile(path);
    if (error.empty()) return "emptied " + shown;
  } else {
    error = removeOwnFile(path);
    if (error.empty()) {
      *removed = true;
      return "removed " + shown;
    }
  }
  *failed = true;
  return showPath(error);
}

std::string StaleReadings::actOn(const std::string& path, const File& file, int64_t now) {
  char head[64];  // up to 9223372036.9 s
  std::snprintf(head, sizeof head, " has had no reading for %.1f s: ",
                static_cast<double>(elapsed(now, file.lastWrite)) / 1e9);
  bool removed = false, failed = false;
  std::string line = showDevice(file, head) + act(path, file, &removed, &failed);
  if (onAction_) onAction_(file.device, removed, line);
  return line;
}

}  // namespace heatloom
