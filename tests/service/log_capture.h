// Captures the process log in tests: the log goes into a pipe, a thread
// reads it, strips each line's date and time and records the message.
#pragma once

#include <string>
#include <thread>

#include "tests/support/recorder.h"

namespace servicetest {

class LogCapture {
 public:
  LogCapture();
  /// Restores the previous log descriptor and waits for the reader.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages so far and the ones to come, one event per line.
  testsupport::Recorder& lines() { return lines_; }

 private:
  int readFd_ = -1, writeFd_ = -1, previousFd_ = -1;
  std::thread reader_;
  testsupport::Recorder lines_;
};

}  // namespace servicetest
