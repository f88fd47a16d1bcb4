#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "lib/sys/sys.h"

namespace logging {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

// Serialises writes. A line of at most PIPE_BUF bytes is written whole by one
// write to a pipe, but a terminal or a socket may take part of it and block.
std::mutex& writeMutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may log during exit
  return *m;
}

constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "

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

// Copies the first `count` bytes of the parts to `out`.
void copyParts(std::initializer_list<std::string_view> parts, size_t count, char* out) {
  for (std::string_view p : parts) {
    if (count == 0) return;
    size_t n = p.size() < count ? p.size() : count;
    __builtin_memcpy(out, p.data(), n);
    out += n;
    count -= n;
  }
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Writes the message made of `parts`, whose whole size is `size`, as one line
// of at most kMaxLogLine bytes. The parts may hold less than `size` bytes
// (the start of a formatted message that did not fit), but never less than
// a line has room for.
void emit(std::initializer_list<std::string_view> parts, size_t size) {
  char line[kMaxLogLine];
  constexpr size_t kRoom = sizeof line - kStampLen;  // for the message and its newline
  stamp(line);
  char* message = line + kStampLen;
  const size_t copied = size < kRoom ? size : kRoom;
  copyParts(parts, copied, message);
  // A message that ends with its own newline gets no second one.
  const bool newline = copied == size && size > 0 && message[size - 1] == '\n';
  size_t used;
  if (size + (newline ? 0 : 1) <= kRoom) {
    used = kStampLen + size;
    if (!newline) line[used++] = '\n';
  } else {
    char marker[32];
    const auto markerLen =
        static_cast<size_t>(snprintf(marker, sizeof marker, "... (%zu bytes)\n", size));
    // The byte after the cut shows whether it splits a character: then the
    // cut moves back to the character's first byte.
    size_t keep = kRoom - markerLen;
    for (int i = 0; i < 3 && keep > 0 && continuationByte(message[keep]); ++i) --keep;
    __builtin_memcpy(message + keep, marker, markerLen);
    used = kStampLen + keep + markerLen;
  }
  std::lock_guard<std::mutex> lock(writeMutex());
  // Nowhere is left to report a failing log.
  sys::writeAll(logFd.load(std::memory_order_relaxed), std::string_view(line, used));
}

void vemit(const char* format, va_list args) {
  // A message longer than a line is cut anyway: what does not fit here is
  // only counted.
  char buf[kMaxLogLine];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return;
  size_t size = static_cast<size_t>(n);
  emit({std::string_view(buf, size < sizeof buf ? size : sizeof buf - 1)}, size);
}

}  // namespace

void logLine(std::string_view message) { emit({message}, message.size()); }

void logLine(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  emit(parts, size);
}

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

}  // namespace logging
