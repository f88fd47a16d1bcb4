// heatloom as a child process for the soak: its log goes to a file whole and
// is indexed as it comes, without keeping the reading lines in memory, so a
// run of hours stays cheap to wait on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tests/support/child_process.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Service {
 public:
  using Line = testsupport::ChildProcess::Line;
  using Exit = testsupport::ChildProcess::Exit;

  /// Starts `bin` with `args`; its log is written to `logPath`. `outDir` is
  /// the --temp-dir it gets, for reading its "Updated" lines.
  Service(const std::string& bin, const std::vector<std::string>& args, const std::string& logPath,
          const std::string& outDir);
  /// Kills it if it still runs.
  ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return process_.pid(); }

  /// Lines other than the readings' "Received ..." and "Updated ..." ones.
  std::vector<Line> events() const;
  /// How often `message` has been logged (not for the readings' lines).
  size_t count(const std::string& message) const;
  /// Waits until `message` has been logged `n` times; false after `limit` or
  /// when the process has ended without logging it that often.
  bool waitCount(const std::string& message, size_t n, milliseconds limit);
  /// The arrival of the `n`th `message`, if it came.
  std::optional<Clock::time_point> timeOf(const std::string& message, size_t n) const;

  /// Whether "Received temperature for device D: X°C" with X = millidegrees /
  /// 1000 shown with one decimal, and "Updated <dir>/temp_D: M (...)", came.
  bool received(const std::string& device, int64_t millidegrees) const;
  bool updated(const std::string& device, int64_t millidegrees) const;
  /// Waits until "Updated" has come for the reading.
  bool waitUpdated(const std::string& device, int64_t millidegrees, milliseconds limit);
  uint64_t readingLines() const;

  void signal(int signo) { process_.signal(signo); }
  std::optional<Exit> waitExit(milliseconds limit) { return process_.waitExit(limit); }

 private:
  void index(std::string_view message, Clock::time_point at);

  std::string updatedPrefix_;
  // Guarded by process_'s lock: index() runs under it.
  std::vector<Line> events_;
  std::map<std::string, size_t> counts_;
  std::unordered_set<std::string> received_, updated_;
  uint64_t readingLines_ = 0;
  testsupport::ChildProcess process_;  // last: its reader indexes into the above
};

/// What a process holds: open descriptors, threads and resident memory.
struct Resources {
  size_t fds = 0;
  size_t threads = 0;
  long rssKiB = 0;
};

/// Reads them from /proc/<pid>.
Resources sample(pid_t pid);
/// Samples until descriptors and threads have stayed the same for half a
/// second (a connection's short-lived tasks end by then), at most `limit`.
/// Nothing reports the end of another process's thread, hence the sampling.
Resources settle(pid_t pid, milliseconds limit);
/// The targets of the open descriptors, one per line, for a report.
std::string listFds(pid_t pid);

}  // namespace soak
