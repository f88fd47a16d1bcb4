/*
 * Measures the bare log and file work in a forked child, so that the CPU time wait4 reports
 * belongs to that work alone. The child handles all readings and leaves through _exit, while the
 * parent blocks until it ends and then fills the result. Wall time is taken in the parent, from
 * before the fork until the child is reaped.
 */
#include "bench/floor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "bench/proc.h"

namespace bench {

// 7 and 600 share no factor, so all 600 values come up before one repeats: i = 0 gives 30.0, i = 1
// gives 30.7, i = 86 gives 30.2.
double readingValue(long i) { return 30.0 + static_cast<double>((i * 7) % 600) / 10.0; }

namespace {

// "YYYY/MM/DD HH:MM:SS " for the current second, remade when it changes.
const char* stamp() {
  static time_t second = -1;
  static char text[32];
  time_t now = ::time(nullptr);
  if (now != second) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    second = now;
  }
  return text;
}

void floorWork(const std::string& dir, long n, int devices) {
  char line[512], path[512], content[24];
  for (long i = 0; i < n; ++i) {
    const int device = static_cast<int>(i % devices);
    const double value = readingValue(i);
    int len = std::snprintf(line, sizeof line, "%sReceived temperature for device gpu%d: %.1f°C\n",
                            stamp(), device, value);
    [[maybe_unused]] auto w1 = ::write(2, line, static_cast<size_t>(len));
    std::snprintf(path, sizeof path, "%s/temp_gpu%d", dir.c_str(), device);
    // Rounding keeps a product a hair below a whole number from losing one: 30.7 gives 30700.
    const long long milli = std::llround(value * 1000);
    int clen = std::snprintf(content, sizeof content, "%lld", milli);
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      [[maybe_unused]] auto w2 = ::write(fd, content, static_cast<size_t>(clen));
      ::close(fd);
    }
    len = std::snprintf(line, sizeof line, "%sUpdated %s: %lld (%.1f°C)\n", stamp(), path, milli,
                        value);
    [[maybe_unused]] auto w3 = ::write(2, line, static_cast<size_t>(len));
  }
}

}  // namespace

FloorResult runFloor(const std::string& dir, const std::string& logPath, long n, int devices) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // _exit leaves stdio buffers copied from the parent unflushed; otherwise their text could
    // appear twice.
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(1);
    floorWork(dir, n, devices);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("floor run failed");
  FloorResult r;
  r.messages = n;
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.maxRssKb = usage.ru_maxrss;
  return r;
}

}  // namespace bench
