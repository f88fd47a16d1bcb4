/*
 * Forks child processes, wires up their standard streams and collects how they end. Both Child
 * constructors go through start(), which forks and opens a process descriptor that waitExit()
 * polls, and the exit is stored once, under a lock shared with signal(). runChild() and
 * runProgram() drain the child's error pipe before waiting for it, then read its output from a
 * memfd. ChildProcess instead gives the pipe to a reader thread, which hands over lines under its
 * own lock and publishes the exit only after the last of them.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

extern char** environ;

namespace testsupport {

namespace {

// The child writes through a duplicate of this descriptor, so both share one file position, which
// its writes leave at the end. pread takes its own offset and so still reads from the start.
std::string readFrom(int fd, off_t offset) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, offset)) > 0; offset += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// This process's environment with the entries of `env` added or replacing
// theirs.
std::vector<std::string> environmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The name keeps its "=", so that an added "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=y" alone.
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(env.begin(), env.end(),
                                [&](const std::string& mine) { return mine.rfind(name, 0) == 0; });
    if (!replaced) out.emplace_back(entry);
  }
  return out;
}

}  // namespace

// ---- Child ----

Child::Child(const std::string& bin, const std::vector<std::string>& args,
             const ChildOptions& options) {
  // The vectors are made before the fork, so that the child only has to
  // call exec().
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = environmentWith(options.env);
  std::vector<char*> envp;
  // These pointers borrow from `environment`, which therefore has to outlive the call to start().
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  start(
      [&] {
        // Returns only on failure. _exit then keeps the forked copy from running the parent's
        // atexit handlers.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
      },
      options);
}

Child::Child(const std::function<void()>& body, const ChildOptions& options) {
  start(
      [&] {
        // putenv stores the pointer itself, not a copy; the strings stay valid because the body
        // runs while this call is still on the child's stack.
        for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
        body();
        // _exit does not flush stdio, so whatever the body printed would be lost without this.
        std::fflush(nullptr);
        _exit(0);
      },
      options);
}

void Child::start(const std::function<void()>& inChild, const ChildOptions& options) {
  std::fflush(nullptr);  // or the child would write the parent's buffered output again
  pid_ = fork();
  if (pid_ < 0) {
    std::perror("Child: fork");
    std::abort();
  }
  if (pid_ == 0) {
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
      // The duplicate does not inherit close-on-exec, so a pipe end made with O_CLOEXEC survives
      // exec as a standard stream while its original number is closed.
      if (sources[i] >= 0) dup2(sources[i], targets[i]);
    }
    inChild();
    _exit(0);
  }
  // The child cannot have been reaped yet, so the pid still names it even if it has already ended.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    std::perror("Child: pidfd_open");
    std::abort();
  }
}

Child::~Child() {
  signal(SIGKILL);
  waitExit(kForever);
  close(pidfd_);
}

void Child::signal(int signo) {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, signo);
}

std::optional<ChildExit> Child::waitExit(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    if (exit_) return exit_;
  }
  // The process descriptor becomes readable when the process ends.
  const int timeout =
      limit == kForever ? -1 : static_cast<int>(std::min<int64_t>(limit.count(), INT_MAX));
  pollfd p{pidfd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
  }
  // Taken before the lock, so that waiting for the lock does not count towards the time of the
  // end.
  const auto at = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Two waiters can both wake from poll. The first reaps, and the second finds exit_ set and must
  // not call waitpid on a pid that may be reused.
  if (!exit_ && ready > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    ChildExit e;
    e.at = at;
    // An exit with 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
    if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    exit_ = e;
  }
  return exit_;
}

// ---- runChild, runProgram, runUnprivileged ----

namespace {

// Runs `child` to its end with its standard output in `out` (a memfd) and
// its standard error on the pipe `err`, both made by the caller.
ChildOutcome collect(Child& child, int out, const int err[2]) {
  ChildOutcome o;
  // While this process held a write end, the read below would never see the end of the pipe.
  close(err[1]);
  char buf[4096];
  // Drained before the wait: a child that fills the pipe blocks in write and would never end. Its
  // standard output needs no such care, since a memfd does not fill up like a pipe.
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    o.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  std::optional<ChildExit> e = child.waitExit(Child::kForever);
  o.status = e->status;
  o.signal = e->signal;
  o.out = readFrom(out, 0);
  close(out);
  return o;
}

// The output memfd and the error pipe of runChild() and runProgram().
void makeOutputs(int& out, int err[2]) {
  out = memfd_create("child-stdout", MFD_CLOEXEC);
  if (out < 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("runChild: memfd or pipe");
    std::abort();
  }
}

}  // namespace

ChildOutcome runChild(const std::function<void()>& body) {
  int out, err[2];
  makeOutputs(out, err);
  ChildOptions options;
  options.out = out;
  options.err = err[1];
  Child child(body, options);
  return collect(child, out, err);
}

ChildOutcome runProgram(const std::string& bin, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  int out, err[2];
  makeOutputs(out, err);
  ChildOptions options;
  options.env = env;
  options.out = out;
  options.err = err[1];
  Child child(bin, args, options);
  return collect(child, out, err);
}

std::string runUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  ChildOutcome o = runChild([&] {
    // The order matters: after setuid the process no longer has the privilege to change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      std::fputs("could not drop to nobody", stdout);
      return;
    }
    std::string result = fn();
    std::fwrite(result.data(), 1, result.size(), stdout);
  });
  if (o.status != 0) {
    o.out += " (the unprivileged child ended with status " + std::to_string(o.status) +
             ", signal " + std::to_string(o.signal) + "; its standard error: " + o.err + ")";
  }
  return o.out;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::string& bin, const std::vector<std::string>& args,
                           OnLine onLine, Output output, std::string logPath,
                           const std::vector<std::string>& env)
    : onLine_(std::move(onLine)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  ChildOptions options;
  options.env = env;
  if (output == Output::kStdoutAndStderr) options.out = fds[1];
  options.err = fds[1];
  child_.emplace(bin, args, options);
  close(fds[1]);
  // Started last, because the thread uses child_ and onLine_ at once. It takes over the read end
  // and closes it.
  reader_ =
      std::thread([this, fd = fds[0], logPath = std::move(logPath)] { readLoop(fd, logPath); });
}

ChildProcess::~ChildProcess() {
  child_->signal(SIGKILL);
  reader_.join();
}

// Reads until the process has closed its end, which it does by ending; then
// reaps it.
void ChildProcess::readLoop(int fd, const std::string& logPath) {
  std::ofstream log;
  if (!logPath.empty()) log.open(logPath);
  std::string pending;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    auto now = Clock::now();
    if (log.is_open()) log.write(buf, n);
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    size_t start = 0;
    // A read may stop inside a line: "ab\ncd" hands over "ab" and keeps "cd" until its newline
    // arrives.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      onLine_(line, now);
    }
    pending.erase(0, start);
    cv_.notify_all();
  }
  if (log.is_open()) log.flush();
  close(fd);
  // Waited for without mu_, so that other threads can still look at the stored lines meanwhile.
  std::optional<Exit> e = child_->waitExit(Child::kForever);
  std::lock_guard lock(mu_);
  exit_ = e;
  cv_.notify_all();
}

std::optional<ChildProcess::Clock::time_point> ChildProcess::arrival(const std::vector<Line>& lines,
                                                                     std::string_view message,
                                                                     size_t n) {
  size_t seen = 0;
  for (const Line& l : lines) {
    // Counts from 1: with messages A, B, A, asking for the second A gives the third line's time.
    if (l.message == message && ++seen == n) return l.arrived;
  }
  return std::nullopt;
}

bool ChildProcess::waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return done() || exit_.has_value(); });
  return done();
}

void ChildProcess::signal(int signo) { child_->signal(signo); }

// Waits for the reader's exit_, not for the Child directly, so a result also means that every
// complete line has been handed over.
std::optional<ChildProcess::Exit> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return exit_.has_value(); });
  return exit_;
}

}  // namespace testsupport
