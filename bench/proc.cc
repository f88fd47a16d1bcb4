/*
 * Starts and ends child processes and turns procfs text into numbers. The samplers read their
 * files afresh and keep nothing between calls, so a cost is the difference between two calls on
 * the same pid. The per-thread samplers walk /proc/<pid>/task, where an ended thread no longer
 * appears, while cpuTicks reads the process-wide stat file. Text that cannot be read or parsed
 * becomes -1 in the helpers, and each sampler decides what that means for its sum.
 */
#include "bench/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bench {

void die(const std::string& what) {
  std::fprintf(stderr, "heatloom_bench: %s\n", what.c_str());
  std::exit(1);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // Built before the fork, so that the child only makes system calls. The pointers borrow from
  // argv, and execv needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    if (!logPath.empty()) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      // _exit, not exit: the child must not run the parent's exit handlers or flush its copy of
      // the stdio buffers.
      if (fd < 0 || null < 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Returned even when the exec fails: the child then ends with 127, which only shows once it is
  // waited for.
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  // A pidfd becomes readable when the process ends: a wait with a limit.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // 0 means that the time ran out. An ended child keeps its pid until the waitpid below.
    if (::poll(&p, 1, 5000) == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  ::waitpid(pid, nullptr, 0);
}

namespace {
// Yields "" for a file that cannot be opened, such as that of a thread that has just ended.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// utime and stime are fields 14 and 15; the command name (field 2) may hold
// blanks, so counting starts after its closing parenthesis.
int64_t ticksOf(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ") ", so the first word read is field 3: in "812 (a b) S 1" that is "S".
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

int64_t fieldOf(const std::string& status, const char* field) {
  // At the start of a line: "voluntary_ctxt_switches" ends another name too.
  std::string key = "\n" + std::string(field) + ":";
  auto at = status.find(key);
  if (at == std::string::npos) return -1;
  // atoll skips the blanks after the colon and stops at the unit: "VmRSS:   5120 kB" gives 5120.
  return std::atoll(status.c_str() + at + key.size());
}
}  // namespace

int64_t cpuTicks(pid_t pid) { return ticksOf(slurp("/proc/" + std::to_string(pid) + "/stat")); }

double ticksToSeconds(int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int64_t statusKb(pid_t pid, const char* field) {
  return fieldOf(slurp("/proc/" + std::to_string(pid) + "/status"), field);
}

int64_t contextSwitches(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  int64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string status = slurp(tasks + "/" + e->d_name + "/status");
    // A thread that ended since readdir gives -1, which must not lower the sum.
    total += std::max<int64_t>(0, fieldOf(status, "voluntary_ctxt_switches"));
    total += std::max<int64_t>(0, fieldOf(status, "nonvoluntary_ctxt_switches"));
  }
  ::closedir(dir);
  return total;
}

std::map<std::string, int64_t> voluntarySwitches(pid_t pid) {
  std::map<std::string, int64_t> counts;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return counts;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string task = tasks + "/" + e->d_name;
    std::string name = slurp(task + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    int64_t n = fieldOf(slurp(task + "/status"), "voluntary_ctxt_switches");
    // Threads that share a name are added up in one entry. A new name changes the map as a higher
    // count does, so runLowRate can compare two maps to see whether the process was quiet.
    if (n >= 0) counts[name] += n;
  }
  ::closedir(dir);
  return counts;
}

int64_t cpuNanos(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  int64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // "<on-CPU ns> <waiting ns> <timeslices>"
    std::string stat = slurp(tasks + "/" + e->d_name + "/schedstat");
    // One unreadable thread voids the whole sum, since a partial one would look like a real
    // figure; runLowRate then falls back to cpuTicks.
    if (stat.empty()) {
      total = -1;
      break;
    }
    // Only the first number counts, as atoll stops at the blank after it.
    total += std::atoll(stat.c_str());
  }
  ::closedir(dir);
  return total;
}

std::map<std::string, int64_t> threadTicks(pid_t pid) {
  std::map<std::string, int64_t> ticks;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return ticks;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string task = tasks + "/" + e->d_name;
    std::string name = slurp(task + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    int64_t t = ticksOf(slurp(task + "/stat"));
    // A task's own stat file covers that thread alone, so these are not process totals.
    if (t >= 0) ticks[name] += t;
  }
  ::closedir(dir);
  return ticks;
}

std::string loadNow() {
  std::string avg = slurp("/proc/loadavg");
  std::istringstream in(avg);
  std::string a, b, c;
  in >> a >> b >> c;
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  return std::string(clock) + " load " + a + " " + b + " " + c;
}

}  // namespace bench
