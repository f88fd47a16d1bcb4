// The process log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n", written whole so that lines of concurrent
// threads never mix.
#pragma once

#include <string_view>

namespace heatloom {

/// Writes one log line with the current local date and time. A newline is
/// added unless `message` already ends with one.
void logLine(std::string_view message);

/// printf-style form of logLine. Short lines are formatted on the stack.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes the line like logf and ends the process at once with status 1:
/// no destructors, no atexit handlers, nothing else runs.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Redirects the log to `fd` (tests); returns the previous descriptor.
int setLogFd(int fd);

}  // namespace heatloom
