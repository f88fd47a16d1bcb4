/*
 * Reads small files and turns inotify into a wait with a time limit. waitForText checks the file
 * before each sleep, so a write that landed before the call is found without any event. The Watch
 * has to exist before that check, or a write just after it would wake nobody.
 */
#include "bench/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/proc.h"

namespace bench {

std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // A text longer than 63 bytes never matches in waitForText, as the rest is cut off here.
  char buf[64];
  auto n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

Watch::Watch(const std::string& path, uint32_t mask)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), mask) < 0)
    die("inotify on " + path + ": " + std::strerror(errno));
}

Watch::~Watch() { ::close(fd_); }

bool Watch::wait(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return false;
  // Events carry names; the caller looks at the file itself, so they are
  // only drained here.
  alignas(inotify_event) char buf[16 * 1024];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
  return true;
}

bool waitForText(Watch& watch, const std::string& path, std::string_view text,
                 std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (readSmall(path) == text) return true;
    // Rounded up, so 0.4 ms left still waits 1 ms instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    watch.wait(left);
  }
}

}  // namespace bench
