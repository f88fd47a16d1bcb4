#include "lib/sys/sys.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/sys/secret.h"

namespace sys {

std::string systemReason(int err) {
  char buf[128];
  // The GNU strerror_r returns its text, in buf or a static string; unlike
  // strerror it shares no buffer between threads.
  std::string reason = strerror_r(err, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  return out.append(" ").append(path).append(": ").append(systemReason(err));
}

std::string systemError(std::string_view op, int err) {
  std::string out(op);
  return out.append(": ").append(systemReason(err));
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void wipe(std::string& secret) {
  // Writing through data() is defined up to size(): grow to the capacity,
  // which never reallocates, then overwrite.
  secret.resize(secret.capacity());
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

Secret::Secret(std::string& text) {
  if (!text.empty()) {
    bytes_ = std::make_unique<char[]>(text.size());
    std::memcpy(bytes_.get(), text.data(), text.size());
    size_ = text.size();
  }
  wipe(text);
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void Secret::clear() {
  if (bytes_) explicit_bzero(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

}  // namespace sys
