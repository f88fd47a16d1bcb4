// The heatloom binary (HEATLOOM_BIN) as a child process, its log read line
// by line as it comes, each line with the time it arrived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace servicetest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class HeatloomProcess {
 public:
  using Line = testsupport::ChildProcess::Line;
  using Exit = testsupport::ChildProcess::Exit;

  /// Starts the binary with `args`, in this process's environment with the
  /// "NAME=value" entries of `env` added or replacing theirs.
  explicit HeatloomProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});
  /// The same, started through `launcher` (a program and its arguments, to
  /// which the binary and `args` are added), such as setpriv(1).
  HeatloomProcess(const std::vector<std::string>& launcher, const std::vector<std::string>& args,
                  const std::vector<std::string>& env);
  /// Kills the process if it still runs and waits for it.
  ~HeatloomProcess() = default;
  HeatloomProcess(const HeatloomProcess&) = delete;
  HeatloomProcess& operator=(const HeatloomProcess&) = delete;

  pid_t pid() const { return process_.pid(); }

  /// Waits until the log holds `message` `count` times; the arrival of that
  /// line, or nullopt after `limit` or once the process has ended without it.
  std::optional<Clock::time_point> waitLine(const std::string& message, milliseconds limit,
                                            size_t count = 1);
  /// Waits until `count` lines begin with `prefix`; the last of them, or
  /// nullopt after `limit` or once the process has ended without it.
  std::optional<Line> waitLineStarting(const std::string& prefix, milliseconds limit,
                                       size_t count = 1);
  /// Waits until the log holds `count` lines.
  bool waitLines(size_t count, milliseconds limit);
  std::vector<Line> lines() const;
  /// The messages joined by newlines, for failure output.
  std::string text() const;

  /// Sends `signo` unless the process has already been reaped.
  void signal(int signo) { process_.signal(signo); }
  /// Waits until the process has ended; nullopt after `limit`.
  std::optional<Exit> waitExit(milliseconds limit) { return process_.waitExit(limit); }

 private:
  std::vector<Line> lines_;            // guarded by process_'s lock
  testsupport::ChildProcess process_;  // last: its reader stores into lines_
};

/// The service's output directory: "out" in a fresh temporary directory, not
/// made yet, so that the service makes it.
class OutputDir {
 public:
  explicit OutputDir(testsupport::TempDir::Place place = testsupport::TempDir::Place::kDisk)
      : parent_(place) {}
  const std::string& path() const { return path_; }
  /// The names in the directory, sorted.
  std::vector<std::string> names() const { return testsupport::listDir(path_); }
  /// The whole content of `name` in it; nullopt if it is missing.
  std::optional<std::string> read(const std::string& name) const {
    return testsupport::readFile(path_ + "/" + name);
  }

 private:
  testsupport::TempDir parent_;
  std::string path_ = parent_ / "out";
};

/// heatloom's options for the broker on 127.0.0.1:`port` and the output
/// directory `dir`, then `more`.
std::vector<std::string> serviceArgs(int port, const OutputDir& dir,
                                     const std::vector<std::string>& more = {});

/// Publishes `payload` as the reading of `device` on `node` at QoS 1 with
/// mosquitto_pub; once it returns with status 0 the broker has taken it.
testsupport::ChildOutcome publishReading(int port, const std::string& device,
                                         const std::string& payload,
                                         const std::string& node = "cardvane");

}  // namespace servicetest
