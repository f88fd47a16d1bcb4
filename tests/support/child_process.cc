#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace testsupport {

namespace {
constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
}

ChildProcess::ChildProcess(const std::string& bin, const std::vector<std::string>& args,
                           OnLine onLine, std::string logPath,
                           const std::optional<std::vector<std::string>>& env)
    : onLine_(std::move(onLine)) {
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);
    execve(bin.c_str(), argv.data(), env ? envp.data() : environ);
    _exit(127);
  }
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0], logPath = std::move(logPath)] { readLoop(fd, logPath); });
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
      onLine_(line.size() >= kStampLen ? line.substr(kStampLen) : line, now);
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

std::optional<ChildProcess::Clock::time_point> ChildProcess::arrival(
    const std::vector<Line>& lines, std::string_view message, size_t n) {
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
