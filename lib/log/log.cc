#include "lib/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/sys/clock.h"

namespace logging {
namespace {

// Where the lines go and what has not gone there; under writeMutex().
struct Sink {
  int fd = STDERR_FILENO;   // the descriptor the log was given
  int out = -1;             // what is written to: `fd` or a private copy of it
  bool ready = false;       // `out` and the flags below are set for `fd`
  bool owned = false;       // `out` is the private copy, closed on a change of `fd`
  bool socket = false;      // written with send(), which is told not to block
  bool pollFirst = false;   // `out` may block: written to only once poll() says so
  bool midLine = false;     // part of a line went out, and not its end
  bool priorities = false;  // `fd` is the journal's stream: "<N>" in place of the stamp
  uint64_t dropped = 0;     // lines not written since the last that went out
};

// Serialises writes: a terminal or a socket may take part of a line, and the
// drop count is shared.
std::mutex& writeMutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may log during exit
  return *m;
}

Sink& sink() {
  static auto* s = new Sink;
  return *s;
}

// Finds a way to write to s.fd that never blocks. O_NONBLOCK must not be set
// on the descriptor itself: its open file description is shared with the
// parent and with every process that inherited it (a shell, a terminal, the
// journal's socket). A pipe or a terminal is opened once more, as a
// description of the log's own; a socket is sent to with MSG_DONTWAIT; a
// regular file does not block for long.
void prepare(Sink& s) {
  s.out = s.fd;
  s.ready = true;
  struct stat st;
  if (fstat(s.fd, &st) != 0) return;  // every write fails and counts as dropped
  if (S_ISSOCK(st.st_mode)) {
    s.socket = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", s.fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      s.out = own;
      s.owned = true;
    } else {
      // No /proc, or a pipe whose reader has gone (its writes fail at once).
      // A pipe with room for a page takes a line without blocking.
      const int flags = fcntl(s.fd, F_GETFL);
      s.pollFirst = flags < 0 || (flags & O_NONBLOCK) == 0;
    }
  }
}

using SteadyClock = sys::Clock;

// Waits until `fd` takes bytes or `deadline` passes (none: only looks);
// false when it does not.
bool waitWritable(int fd, std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    int ms = 0;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() > 0) ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, ms);
    if (r > 0) return true;  // also on POLLERR or POLLHUP, which the write then reports
    if (r == 0 || errno != EINTR) return false;
  }
}

// Writes `data` to the sink within kLogWait. Without `wait`, gives up at once
// when nothing can be written; a line begun is finished within the bound all
// the same. True when all of it went out.
bool put(Sink& s, std::string_view data, bool wait) {
  std::optional<SteadyClock::time_point> deadline;
  size_t done = 0;
  auto bound = [&]() -> std::optional<SteadyClock::time_point> {
    if (!wait && done == 0) return std::nullopt;
    if (!deadline) deadline = SteadyClock::now() + kLogWait;
    return deadline;
  };
  while (done < data.size()) {
    if (s.pollFirst && !waitWritable(s.out, bound())) break;
    const ssize_t n =
        s.socket ? send(s.out, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                 : ::write(s.out, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !s.pollFirst) {
      if ((!wait && done == 0) || !waitWritable(s.out, bound())) break;
    } else {
      break;  // closed (EPIPE), gone (EBADF), or no progress
    }
  }
  // A line cut short: the next one starts on a line of its own.
  if (done > 0 && done < data.size()) s.midLine = true;
  return done == data.size();
}

// One whole line, after the newline that a cut line still owes.
bool putLine(Sink& s, std::string_view line, bool wait) {
  if (s.midLine) {
    if (!put(s, "\n", wait)) return false;
    s.midLine = false;
  }
  return put(s, line, wait);
}

constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr size_t kPrefixLen = 3;  // "<N>"
// Room kept in front of every message for the larger of the two.
constexpr size_t kHeadRoom = kStampLen;
static_assert(kHeadRoom >= kPrefixLen);

// The stamp changes once a second; each thread keeps the last one it made.
void stamp(char out[kStampLen]) {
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
  __builtin_memcpy(out, cached, kStampLen);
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

// The `size` bytes at `message` with their head in front: the priority for
// the journal, which stamps each entry itself, the date and time otherwise.
// The kHeadRoom bytes before `message` are the caller's room for it.
std::string_view withHead(const Sink& s, char* message, size_t size, Priority priority) {
  if (s.priorities) {
    char* start = message - kPrefixLen;
    start[0] = '<';
    start[1] = static_cast<char>(priority);
    start[2] = '>';
    return std::string_view(start, kPrefixLen + size);
  }
  stamp(message - kStampLen);
  return std::string_view(message - kStampLen, kStampLen + size);
}

// Writes the `size` bytes at `message`, which has kHeadRoom bytes of room
// before it.
void writeLine(char* message, size_t size, Priority priority, bool force) {
  std::lock_guard<std::mutex> lock(writeMutex());
  Sink& s = sink();
  if (!s.ready) prepare(s);
  // While lines are being dropped, a line goes out only if standard error
  // takes it at once: a burst must not wait kLogWait for each of its lines.
  bool wait = force || s.dropped == 0;
  if (s.dropped > 0) {
    char buf[kHeadRoom + 96];
    char* note = buf + kHeadRoom;
    const int n =
        snprintf(note, sizeof buf - kHeadRoom,
                 "%" PRIu64 " log %s dropped: standard error did not take %s\n", s.dropped,
                 s.dropped == 1 ? "line" : "lines", s.dropped == 1 ? "it" : "them");
    if (!putLine(s, withHead(s, note, static_cast<size_t>(n), Priority::kWarning), wait)) {
      ++s.dropped;
      return;
    }
    s.dropped = 0;
    wait = true;
  }
  if (!putLine(s, withHead(s, message, size, priority), wait)) ++s.dropped;
}

// Writes the message made of `parts`, whose whole size is `size`, as one line
// of at most kMaxLogLine bytes. The parts may hold less than `size` bytes
// (the start of a formatted message that did not fit), but never less than
// a line has room for.
void emit(Priority priority, std::initializer_list<std::string_view> parts, size_t size,
          bool force = false) {
  char buf[kMaxLogLine];
  // The message and its newline; the cut is the same whichever head the line
  // gets.
  constexpr size_t kRoom = kMaxLogLine - kHeadRoom;
  char* const message = buf + kHeadRoom;
  const size_t copied = size < kRoom ? size : kRoom;
  copyParts(parts, copied, message);
  // A message that ends with its own newline gets no second one.
  const bool newline = copied == size && size > 0 && message[size - 1] == '\n';
  size_t used;
  if (size + (newline ? 0 : 1) <= kRoom) {
    used = size;
    if (!newline) message[used++] = '\n';
  } else {
    char marker[32];
    const auto markerLen =
        static_cast<size_t>(snprintf(marker, sizeof marker, "... (%zu bytes)\n", size));
    // The byte after the cut shows whether it splits a character: then the
    // cut moves back to the character's first byte.
    size_t keep = kRoom - markerLen;
    for (int i = 0; i < 3 && keep > 0 && continuationByte(message[keep]); ++i) --keep;
    __builtin_memcpy(message + keep, marker, markerLen);
    used = keep + markerLen;
  }
  writeLine(message, used, priority, force);
}

void vemit(Priority priority, const char* format, va_list args, bool force = false) {
  // A message longer than a line is cut anyway: what does not fit here is
  // only counted.
  char buf[kMaxLogLine];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return;
  size_t size = static_cast<size_t>(n);
  emit(priority, {std::string_view(buf, size < sizeof buf ? size : sizeof buf - 1)}, size, force);
}

size_t sizeOf(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  return size;
}

// "<device>:<inode>" in decimal, as systemd writes it.
bool parseDeviceInode(std::string_view text, uint64_t* device, uint64_t* inode) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto whole = [](std::string_view digits, uint64_t* out) {
    if (digits.empty()) return false;
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = value;
    return true;
  };
  return whole(text.substr(0, colon), device) && whole(text.substr(colon + 1), inode);
}

}  // namespace

void logLine(std::string_view message) { emit(Priority::kInfo, {message}, message.size()); }

void logLine(std::initializer_list<std::string_view> parts) {
  emit(Priority::kInfo, parts, sizeOf(parts));
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vemit(Priority::kInfo, format, args);
  va_end(args);
}

void logLine(Priority priority, std::string_view message) {
  emit(priority, {message}, message.size());
}

void logLine(Priority priority, std::initializer_list<std::string_view> parts) {
  emit(priority, parts, sizeOf(parts));
}

void logf(Priority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vemit(priority, format, args);
  va_end(args);
}

void fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vemit(Priority::kError, format, args, true);
  va_end(args);
  _exit(1);
}

void fatalExitf(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vemit(Priority::kError, format, args, true);
  va_end(args);
  _exit(status);
}

bool usePrioritiesIfJournal(const char* journalStream) {
  uint64_t device = 0, inode = 0;
  if (journalStream == nullptr || !parseDeviceInode(journalStream, &device, &inode)) return false;
  std::lock_guard<std::mutex> lock(writeMutex());
  Sink& s = sink();
  struct stat st;
  if (fstat(s.fd, &st) != 0) return false;
  s.priorities =
      static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
  return s.priorities;
}

bool toJournal() {
  std::lock_guard<std::mutex> lock(writeMutex());
  return sink().priorities;
}

int setLogFd(int fd) {
  std::lock_guard<std::mutex> lock(writeMutex());
  Sink& s = sink();
  if (s.owned) close(s.out);
  const int previous = s.fd;
  s = Sink{};
  s.fd = fd;
  return previous;
}

}  // namespace logging
