/*
 * Sends state datagrams to a Unix socket and, separately, decides when a watchdog ping is due. The
 * two parts share no state: the owner supplies the ping as a callback, and a zero from
 * watchdogInterval() means that no Watchdog is to be built.
 */
#include "lib/notify/notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace notify {

std::unique_ptr<Notifier> Notifier::open(const char* socket) {
  if (socket == nullptr) return nullptr;
  const std::string_view name(socket);
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs its terminating NUL in sun_path; an abstract name is
  // counted by the length alone and needs none.
  const size_t room = sizeof address.sun_path - (name[0] == '/' ? 1 : 0);
  if (name.size() > room) return nullptr;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // "/run/n" counts 6 bytes and its NUL, "@n" just 2: a trailing zero would become part of an
  // abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (name[0] == '/' ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Notifier>(new Notifier(fd, address, length));
}

Notifier::Notifier(int fd, const sockaddr_un& address, socklen_t length)
    : fd_(fd), address_(address), length_(length) {}

Notifier::~Notifier() { ::close(fd_); }

void Notifier::send(std::string_view state) const {
  ssize_t n;
  // Only an interrupted call is repeated; a full queue (EAGAIN) drops the datagram.
  do {
    n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), length_);
  } while (n < 0 && errno == EINTR);
}

std::chrono::microseconds watchdogInterval(const char* usec, const char* pid, pid_t self) {
  using std::chrono::microseconds;
  if (usec == nullptr || *usec == '\0') return microseconds(0);
  auto whole = [](std::string_view text, int64_t* out) {
    // from_chars would accept a minus sign, hence the digit test; the end test below refuses "5s".
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  int64_t interval = 0;
  if (!whole(usec, &interval) || interval <= 0) return microseconds(0);
  if (pid != nullptr && *pid != '\0') {
    int64_t owner = 0;
    if (!whole(pid, &owner) || owner != self) return microseconds(0);
  }
  return microseconds(interval);
}

Watchdog::Watchdog(std::chrono::microseconds interval, std::function<void()> ping,
                   Clock::time_point start)
    : interval_(std::chrono::duration_cast<Clock::duration>(interval)),
      half_(interval_ / 2),
      ping_(std::move(ping)),
      next_(start + half_) {}

void Watchdog::onTimer(Clock::time_point now) {
  if (now < next_) return;
  // With a half of 5 s and a ping due at 5, a call at 7 keeps the rhythm (next at 10), while one
  // at 12 is 7 s late and restarts it (next at 17).
  if (now - next_ > half_) next_ = now;
  if (healthy(busySince_.load(std::memory_order_relaxed), ticks(now), interval_.count())) ping_();
  // Advances even when the ping was withheld, so a stuck piece of work is looked at again half an
  // interval later.
  next_ += half_;
}

}  // namespace notify
