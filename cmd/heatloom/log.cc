#include "cmd/heatloom/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace heatloom {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

// Serialises writes: one writev per line is atomic for short lines on pipes,
// but not for long ones (a payload can be large), so a lock keeps them whole.
std::mutex& writeMutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may log during exit
  return *m;
}

constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr size_t kLineBuffer = 1024;

// The stamp changes once a second; each thread keeps the last one it made.
void stamp(char out[kStampLen + 1]) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[kStampLen + 1];
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm tm;
    localtime_r(&now, &tm);
    // strftime cannot overflow here the way a printf of ints could in theory.
    strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  __builtin_memcpy(out, cached, kStampLen + 1);
}

void writeAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = count == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
}

void emit(std::string_view message) {
  const bool newline = message.empty() || message.back() != '\n';
  // An ordinary line goes out as one buffer: a single write costs the kernel
  // less than the same bytes gathered from three pieces.
  char line[kLineBuffer];
  const size_t total = kStampLen + message.size() + (newline ? 1 : 0);
  if (total <= sizeof line) {
    stamp(line);
    __builtin_memcpy(line + kStampLen, message.data(), message.size());
    if (newline) line[total - 1] = '\n';
    struct iovec iov = {line, total};
    std::lock_guard<std::mutex> lock(writeMutex());
    writeAll(logFd.load(std::memory_order_relaxed), &iov, 1);
    return;
  }
  char ts[kStampLen + 1];
  stamp(ts);
  char nl = '\n';
  struct iovec iov[3] = {
      {ts, kStampLen},
      {const_cast<char*>(message.data()), message.size()},
      {&nl, newline ? 1u : 0u},
  };
  std::lock_guard<std::mutex> lock(writeMutex());
  writeAll(logFd.load(std::memory_order_relaxed), iov, newline ? 3 : 2);
}

void vemit(const char* format, va_list args) {
  char buf[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    emit(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  std::unique_ptr<char[]> big(new char[static_cast<size_t>(n) + 1]);
  vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, args);
  emit(std::string_view(big.get(), static_cast<size_t>(n)));
}

}  // namespace

void logLine(std::string_view message) { emit(message); }

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vemit(format, args);
  va_end(args);
}

void fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vemit(format, args);
  va_end(args);
  _exit(1);
}

int setLogFd(int fd) { return logFd.exchange(fd); }

}  // namespace heatloom
