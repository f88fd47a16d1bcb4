#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/log/log.h"

namespace testsupport {

using logging::setLogFd;

LogCapture::LogCapture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    std::perror("LogCapture: pipe");
    std::abort();
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  previousFd_ = logging::setLogFd(writeFd_);
  reader_ = std::thread([this] {
    for (bool open = true; open;) {
      pollfd p{readFd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
      std::lock_guard lock(mu_);
      open = drainLocked();
    }
  });
}

LogCapture::~LogCapture() {
  logging::setLogFd(previousFd_);
  close(writeFd_);  // the reader sees the end once the pipe is empty
  reader_.join();
  close(readFd_);
}

// Both the reader and text() read, always under mu_, so the bytes keep their
// order. Returns false at the end of the pipe.
bool LogCapture::drainLocked() {
  char buf[65536];
  while (true) {
    ssize_t n = read(readFd_, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    text_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = text_.find('\n', lineStart_)) != std::string::npos; lineStart_ = nl + 1) {
      lines_.add(logMessage(std::string_view(text_).substr(lineStart_, nl - lineStart_)));
    }
  }
}

std::string LogCapture::text() {
  std::lock_guard lock(mu_);
  drainLocked();
  return text_;
}

std::string LogCapture::messages() {
  {
    std::lock_guard lock(mu_);
    drainLocked();
  }
  std::string out;
  for (const std::string& m : lines_.all()) out.append(m).push_back('\n');
  return out;
}

}  // namespace testsupport
