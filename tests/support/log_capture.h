// Captures the process log in tests. The log goes into a pipe that a thread
// of its own reads, so a test can wait for a line that another thread logs;
// text() and messages() also take what is still in the pipe, so they hold
// every line logged before the call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/log_line.h"
#include "tests/support/recorder.h"

namespace testsupport {

class LogCapture {
 public:
  /// Points the log at the pipe.
  LogCapture();
  /// Points the log back where it was and waits for the reader.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged so far, as written: date-time stamps and newlines.
  std::string text();
  /// The messages logged so far, each without its stamp and with a newline.
  std::string messages();
  /// The messages so far and the ones to come, one event each, to wait on.
  Recorder& lines() { return lines_; }

 private:
  // Reads what the pipe holds now; under mu_.
  bool drainLocked();

  int readFd_ = -1, writeFd_ = -1, previousFd_ = -1;
  std::mutex mu_;
  std::string text_;      // guarded by mu_
  size_t lineStart_ = 0;  // where the line not yet ended begins in text_; under mu_
  Recorder lines_;
  std::thread reader_;
};

}  // namespace testsupport
