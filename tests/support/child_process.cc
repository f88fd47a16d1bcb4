#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace testsupport {

namespace {

// The argument vector for execv, made before the fork so that the child
// only has to call exec().
std::vector<char*> argvOf(const std::string& bin, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

[[noreturn]] void exec(const std::vector<char*>& argv) {
  execvp(argv[0], argv.data());
  _exit(127);
}

std::string readFrom(int fd, off_t offset) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, offset)) > 0; offset += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void setOutcome(int status, ChildOutcome& o) {
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
}

}  // namespace

ChildOutcome runChild(const std::function<void()>& body) {
  ChildOutcome o;
  int out = memfd_create("child-stdout", MFD_CLOEXEC);
  int err[2];
  if (out < 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("runChild: memfd or pipe");
    std::abort();
  }
  std::fflush(nullptr);  // or the child would write the parent's buffered output again
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  close(err[1]);
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    o.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  setOutcome(status, o);
  o.out = readFrom(out, 0);
  close(out);
  return o;
}

ChildOutcome runProgram(const std::string& bin, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  std::vector<char*> argv = argvOf(bin, args);
  return runChild([&] {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    exec(argv);
  });
}

std::string runUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  ChildOutcome o = runChild([&] {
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

ChildProcess::ChildProcess(const std::string& bin, const std::vector<std::string>& args,
                           OnLine onLine, Output output, std::string logPath,
                           const std::optional<std::vector<std::string>>& env)
    : onLine_(std::move(onLine)) {
  std::vector<char*> argv = argvOf(bin, args);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  pid_ = fork();
  if (pid_ == 0) {
    if (output == Output::kStdoutAndStderr) dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    if (env) {
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    exec(argv);
  }
  close(fds[1]);
  reader_ =
      std::thread([this, fd = fds[0], logPath = std::move(logPath)] { readLoop(fd, logPath); });
}

ChildProcess::~ChildProcess() {
  signal(SIGKILL);
  reader_.join();
}

// Reads until the process has closed its end, which it does by ending; then
// reaps it. Reaping happens under the lock that signal() takes, so a signal
// never reaches a reused pid.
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
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      onLine_(line, now);
    }
    pending.erase(0, start);
    cv_.notify_all();
  }
  if (log.is_open()) log.flush();
  close(fd);
  std::lock_guard lock(mu_);
  int status = 0;
  waitpid(pid_, &status, 0);
  Exit e;
  e.at = Clock::now();
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  exit_ = e;
  cv_.notify_all();
}

std::optional<ChildProcess::Clock::time_point> ChildProcess::arrival(const std::vector<Line>& lines,
                                                                     std::string_view message,
                                                                     size_t n) {
  size_t seen = 0;
  for (const Line& l : lines) {
    if (l.message == message && ++seen == n) return l.arrived;
  }
  return std::nullopt;
}

bool ChildProcess::waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return done() || exit_.has_value(); });
  return done();
}

void ChildProcess::signal(int signo) {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, signo);
}

std::optional<ChildProcess::Exit> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return exit_.has_value(); });
  return exit_;
}

}  // namespace testsupport
