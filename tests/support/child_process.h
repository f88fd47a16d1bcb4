// A child process whose standard error is read on a thread of its own and
// handed over line by line, each line with the time it arrived. What is kept
// of the lines is the owner's choice: all of them, or an index of a long run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  /// A line of the log as an owner may keep it.
  struct Line {
    std::string message;  ///< without the date and time
    Clock::time_point arrived;
  };
  /// When the `n`th line holding exactly `message` arrived, if it did.
  static std::optional<Clock::time_point> arrival(const std::vector<Line>& lines,
                                                  std::string_view message, size_t n);
  struct Exit {
    int status = -1;  ///< exit status, -1 when ended by a signal
    int signal = 0;   ///< the signal that ended it
    Clock::time_point at;
  };
  /// Gets each complete line without its newline and without the log's
  /// "YYYY/MM/DD HH:MM:SS " stamp. Runs on the reader thread under the lock
  /// that waitUntil() and locked() take, so what it stores needs no lock of
  /// its own.
  using OnLine = std::function<void(std::string_view message, Clock::time_point arrived)>;

  /// Starts `bin` with `args`, its standard error going to `onLine` and, as
  /// it comes, to the file `logPath` unless that is empty. Its environment is
  /// `env` ("NAME=value" entries) when given, else this process's. Aborts
  /// when it cannot make the pipe.
  ChildProcess(const std::string& bin, const std::vector<std::string>& args, OnLine onLine,
               std::string logPath = "",
               const std::optional<std::vector<std::string>>& env = std::nullopt);
  /// Kills the process if it still runs, and waits for it and the reader.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Waits until `done()` holds or the process has ended, at most `limit`;
  /// returns done(). Every line the process wrote has been handed over by the
  /// time its end is seen, so a line logged just before it ended counts.
  /// `done` runs under the lock.
  bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);
  /// Runs `f` under the lock, for reading what onLine stored.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(mu_);
    return f();
  }

  /// Sends `signo` unless the process has already been reaped.
  void signal(int signo);
  /// Waits until the process has ended; nullopt after `limit`.
  std::optional<Exit> waitExit(std::chrono::milliseconds limit);

 private:
  void readLoop(int fd, const std::string& logPath);

  OnLine onLine_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Exit> exit_;
  std::thread reader_;
};

}  // namespace testsupport
