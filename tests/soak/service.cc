#include "tests/soak/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace soak {

namespace {

constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr std::string_view kReceived = "Received temperature for device ";

std::string key(std::string_view device, std::string_view value) {
  std::string k(device);
  k += ':';
  k += value;
  return k;
}

}  // namespace

Service::Service(const std::string& bin, const std::vector<std::string>& args,
                 const std::string& logPath, const std::string& outDir)
    : updatedPrefix_("Updated " + outDir + "/temp_") {
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0], logPath] { readLoop(fd, logPath); });
}

Service::~Service() {
  signal(SIGKILL);
  reader_.join();
}

// Reads until the process has closed its end by ending, then reaps it under
// the lock that signal() takes, so no signal reaches a reused pid.
void Service::readLoop(int fd, const std::string& logPath) {
  std::ofstream log(logPath);
  std::string pending;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    auto now = Clock::now();
    log.write(buf, n);
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      index(line.size() >= kStampLen ? line.substr(kStampLen) : line, now);
    }
    pending.erase(0, start);
    cv_.notify_all();
  }
  log.flush();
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

// "Received temperature for device D: X°C" is kept as D:X, "Updated
// <dir>/temp_D: M (X°C)" as D:M.
void Service::index(std::string_view m, Clock::time_point at) {
  if (m.starts_with(kReceived)) {
    m.remove_prefix(kReceived.size());
    size_t colon = m.find(": "), degree = m.rfind("°C");
    if (colon != std::string_view::npos && degree != std::string_view::npos && degree > colon) {
      received_.insert(key(m.substr(0, colon), m.substr(colon + 2, degree - colon - 2)));
      ++readingLines_;
      return;
    }
  } else if (m.starts_with(updatedPrefix_)) {
    m.remove_prefix(updatedPrefix_.size());
    size_t colon = m.find(": "), paren = m.find(" (");
    if (colon != std::string_view::npos && paren != std::string_view::npos && paren > colon) {
      updated_.insert(key(m.substr(0, colon), m.substr(colon + 2, paren - colon - 2)));
      ++readingLines_;
      return;
    }
  }
  events_.push_back({std::string(m), at});
  ++counts_[events_.back().message];
}

std::vector<Service::Line> Service::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

size_t Service::count(const std::string& message) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(message);
  return it == counts_.end() ? 0 : it->second;
}

bool Service::waitCount(const std::string& message, size_t n, milliseconds limit) {
  std::unique_lock lock(mu_);
  auto reached = [&] {
    auto it = counts_.find(message);
    return it != counts_.end() && it->second >= n;
  };
  // An exit ends the wait early, but a line the process wrote before it ended
  // still counts.
  cv_.wait_for(lock, limit, [&] { return reached() || exit_.has_value(); });
  return reached();
}

std::optional<Clock::time_point> Service::timeOf(const std::string& message, size_t n) const {
  std::lock_guard lock(mu_);
  size_t seen = 0;
  for (const Line& l : events_) {
    if (l.message == message && ++seen == n) return l.at;
  }
  return std::nullopt;
}

bool Service::received(const std::string& device, int64_t millidegrees) const {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f", static_cast<double>(millidegrees) / 1000);
  std::lock_guard lock(mu_);
  return received_.count(key(device, shown)) > 0;
}

bool Service::updated(const std::string& device, int64_t millidegrees) const {
  std::lock_guard lock(mu_);
  return updated_.count(key(device, std::to_string(millidegrees))) > 0;
}

bool Service::waitUpdated(const std::string& device, int64_t millidegrees, milliseconds limit) {
  std::string k = key(device, std::to_string(millidegrees));
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return updated_.count(k) > 0 || exit_.has_value(); }) &&
         updated_.count(k) > 0;
}

uint64_t Service::readingLines() const {
  std::lock_guard lock(mu_);
  return readingLines_;
}

void Service::signal(int signo) {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, signo);
}

std::optional<Service::Exit> Service::waitExit(milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return exit_.has_value(); });
  return exit_;
}

Resources sample(pid_t pid) {
  namespace fs = std::filesystem;
  std::string proc = "/proc/" + std::to_string(pid);
  Resources r;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++r.fds;
  }
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++r.threads;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rssKiB = std::atol(line.c_str() + 6);
  }
  return r;
}

Resources settle(pid_t pid, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Resources last = sample(pid);
  int steady = 0;
  while (steady < 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    Resources now = sample(pid);
    steady = now.fds == last.fds && now.threads == last.threads ? steady + 1 : 0;
    last = now;
  }
  return last;
}

std::string listFds(pid_t pid) {
  namespace fs = std::filesystem;
  std::string out;
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code ec2;
    out += "  " + it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec2).string() + "\n";
  }
  return out;
}

}  // namespace soak
