#include "tests/service/heatloom_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace servicetest {

namespace {
constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
}

HeatloomProcess::HeatloomProcess(const std::vector<std::string>& args) {
  const char* bin = getenv("HEATLOOM_BIN");
  if (bin == nullptr) abort();
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);
    execv(bin, argv.data());
    _exit(127);
  }
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

HeatloomProcess::~HeatloomProcess() {
  signal(SIGKILL);
  reader_.join();
}

// Reads until the process has closed its end, which it does by ending; then
// reaps it. Reaping happens under the lock that signal() takes, so a signal
// never reaches a reused pid.
void HeatloomProcess::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    auto now = Clock::now();
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      lines_.push_back({line.size() >= kStampLen ? line.substr(kStampLen) : line, now});
    }
    pending.erase(0, start);
    cv_.notify_all();
  }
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

std::optional<Clock::time_point> HeatloomProcess::waitLine(const std::string& message,
                                                           milliseconds limit, size_t count) {
  std::unique_lock lock(mu_);
  std::optional<Clock::time_point> at;
  cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const Line& l : lines_) {
      if (l.message == message && ++seen == count) {
        at = l.arrived;
        return true;
      }
    }
    return exit_.has_value();
  });
  return at;
}

bool HeatloomProcess::waitLines(size_t count, milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
}

std::vector<HeatloomProcess::Line> HeatloomProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string HeatloomProcess::text() const {
  std::string out;
  for (const Line& l : lines()) out += l.message + "\n";
  return out;
}

void HeatloomProcess::signal(int signo) {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, signo);
}

std::optional<HeatloomProcess::Exit> HeatloomProcess::waitExit(milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return exit_.has_value(); });
  return exit_;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/heatloom-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  path_ = std::string(tmpl) + "/out";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> TempDir::read(const std::string& name) const {
  std::ifstream in(path_ + "/" + name);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace servicetest
