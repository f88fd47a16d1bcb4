/*
 * The constructor swaps the log descriptor for a pipe's write end, and a thread splits the bytes
 * into recorded lines until the destructor restores the descriptor and ends the stream.
 */
#include "tests/service/log_capture.h"

#include <unistd.h>

#include "cmd/heatloom/log.h"

namespace servicetest {

namespace {
constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
}

LogCapture::LogCapture() {
  int fds[2];
  if (pipe(fds) != 0) abort();
  readFd_ = fds[0];
  writeFd_ = fds[1];
  previousFd_ = heatloom::setLogFd(writeFd_);
  reader_ = std::thread([this] {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = read(readFd_, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        // A line shorter than the stamp is recorded whole, since substr would throw past its end.
        lines_.add(line.size() >= kStampLen ? line.substr(kStampLen) : line);
      }
      // Keeps an unfinished line for the next read: "ab\ncd" leaves "cd".
      pending.erase(0, start);
    }
  });
}

LogCapture::~LogCapture() {
  heatloom::setLogFd(previousFd_);
  // Must precede the join: the reader's loop ends when read returns 0, which needs the write end
  // closed.
  close(writeFd_);
  reader_.join();
  close(readFd_);
}

}  // namespace servicetest
