// Child processes for tests, all started by Child: a program or a body run
// in a fork, with added variables and its standard streams where the test
// wants them, waited for with a limit and killed if it outlives its owner.
// runChild() and runProgram() run one to its end and hand back what it
// wrote; ChildProcess keeps one that stays up (the service, a broker) and
// hands its output over line by line as it comes, each line with the time it
// arrived. What is kept of those lines is the owner's choice: all of them,
// or an index of a long run.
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

/// How a child process ended.
struct ChildExit {
  int status = -1;                           ///< exit status, -1 when ended by a signal
  int signal = 0;                            ///< the signal that ended it
  std::chrono::steady_clock::time_point at;  ///< when its end was seen
};

/// What a child starts with besides its program and arguments.
struct ChildOptions {
  /// "NAME=value" entries added to this process's environment, each
  /// replacing the variable of its name.
  std::vector<std::string> env;
  /// Descriptors that become its standard input, output and error; -1 leaves
  /// this process's own.
  int in = -1, out = -1, err = -1;
};

/// One child process. It is killed (SIGKILL) and reaped when the Child goes,
/// unless it has ended and been reaped before. signal() and waitExit() may
/// be called from different threads: the process is reaped under the lock
/// that signal() takes, so a signal never reaches a reused pid.
class Child {
 public:
  /// Starts `bin` (a path, or a name looked up in PATH) with `args`; a
  /// program that cannot be started ends with status 127.
  Child(const std::string& bin, const std::vector<std::string>& args,
        const ChildOptions& options = {});
  /// Runs `body` in a forked child. A body that returns ends the child with
  /// status 0, running no atexit handler. Only what the body does itself
  /// happens in the child: the parent's threads are not there.
  explicit Child(const std::function<void()>& body, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends `signo` unless the process has already been reaped.
  void signal(int signo);
  /// Waits until the process has ended and reaps it; nullopt after `limit`
  /// (0: only looks). kForever waits without a limit.
  std::optional<ChildExit> waitExit(std::chrono::milliseconds limit);
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

 private:
  void start(const std::function<void()>& inChild, const ChildOptions& options);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the process has ended
  std::mutex mu_;
  std::optional<ChildExit> exit_;
};

/// How a child process ended and what it wrote.
struct ChildOutcome {
  int status = -1;  ///< exit status, -1 when it did not exit
  int signal = 0;   ///< the signal that ended it, if one did
  std::string out, err;
};

/// Runs `body` in a forked child, its standard output going to a file and
/// its standard error to a pipe, and returns once the child has ended. A
/// body that returns ends the child with status 0, running no atexit
/// handler. Only what the body does itself happens in the child: the
/// parent's threads are not there.
ChildOutcome runChild(const std::function<void()>& body);
/// runChild() for a program: `bin` (a path, or a name looked up in PATH)
/// started with `args`; status 127 when it cannot be started.
/// `env` holds "NAME=value" entries added to its environment.
ChildOutcome runProgram(const std::string& bin, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {});

/// The uid and gid of the user "nobody", the tests' unprivileged actor.
constexpr uid_t kNobody = 65534;
/// Runs `fn` without the privilege to override file permissions and returns
/// its result: in a child that drops to nobody when the tests run as root,
/// else in this process. A child that fails to drop or ends abnormally gives
/// a text saying so, which no expected result equals.
std::string runUnprivileged(const std::function<std::string()>& fn);

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  /// A line of output as an owner may keep it.
  struct Line {
    std::string message;  ///< for a log, without the date and time
    Clock::time_point arrived;
  };
  /// When the `n`th line holding exactly `message` arrived, if it did.
  static std::optional<Clock::time_point> arrival(const std::vector<Line>& lines,
                                                  std::string_view message, size_t n);
  using Exit = ChildExit;
  /// Gets each complete line without its newline. Runs on the reader thread
  /// under the lock that waitUntil() and locked() take, so what it stores
  /// needs no lock of its own.
  using OnLine = std::function<void(std::string_view line, Clock::time_point arrived)>;
  /// The output that goes to onLine; any other stays this process's.
  enum class Output { kStderr, kStdoutAndStderr };

  /// Starts `bin` (a path, or a name looked up in PATH) with `args`, its
  /// `output` going to `onLine` and, as it comes, to the file `logPath`
  /// unless that is empty. `env` is as in ChildOptions. Aborts when it
  /// cannot make the pipe.
  ChildProcess(const std::string& bin, const std::vector<std::string>& args, OnLine onLine,
               Output output = Output::kStderr, std::string logPath = "",
               const std::vector<std::string>& env = {});
  /// Kills the process if it still runs, and waits for it and the reader.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child_->pid(); }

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
  std::optional<Child> child_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Exit> exit_;
  std::thread reader_;
};

}  // namespace testsupport
