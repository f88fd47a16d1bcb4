// The heatloom binary (HEATLOOM_BIN) as a child process, its log read line
// by line as it comes, each line with the time it arrived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class HeatloomProcess {
 public:
  struct Line {
    std::string message;  ///< without the date and time
    Clock::time_point arrived;
  };
  struct Exit {
    int status = -1;  ///< exit status, -1 when ended by a signal
    int signal = 0;   ///< the signal that ended it
    Clock::time_point at;
  };

  /// Starts the binary with `args`.
  explicit HeatloomProcess(const std::vector<std::string>& args);
  /// Kills the process if it still runs and waits for it.
  ~HeatloomProcess();
  HeatloomProcess(const HeatloomProcess&) = delete;
  HeatloomProcess& operator=(const HeatloomProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Waits until the log holds `message` `count` times; the arrival of that
  /// line, or nullopt after `limit`.
  std::optional<Clock::time_point> waitLine(const std::string& message, milliseconds limit,
                                            size_t count = 1);
  /// Waits until the log holds `count` lines.
  bool waitLines(size_t count, milliseconds limit);
  std::vector<Line> lines() const;
  /// The messages joined by newlines, for failure output.
  std::string text() const;

  /// Sends `signo` unless the process has already been reaped.
  void signal(int signo);
  /// Waits until the process has ended; nullopt after `limit`.
  std::optional<Exit> waitExit(milliseconds limit);

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::optional<Exit> exit_;
};

/// The output directory under a fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  /// The names in the directory, sorted.
  std::vector<std::string> names() const;
  /// The whole content of `name` in it; nullopt if it is missing.
  std::optional<std::string> read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace servicetest
