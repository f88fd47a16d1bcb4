// The process log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n", written whole so that lines of concurrent
// threads never mix, and never longer than kMaxLogLine bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace logging {

/// The most bytes that one line takes, its date, time and newline included.
/// A longer message is cut after its last whole UTF-8 character that leaves
/// room for "... (<message size> bytes)", and the line ends there.
constexpr size_t kMaxLogLine = 4096;

/// Writes one log line with the current local date and time, in one write(2).
/// A newline is added unless `message` already ends with one. Allocates
/// nothing.
void logLine(std::string_view message);

/// logLine of the parts put together, without copying them first.
void logLine(std::initializer_list<std::string_view> parts);

/// printf-style form of logLine, formatted on the stack.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes the line like logf and ends the process at once with status 1:
/// no destructors, no atexit handlers, nothing else runs.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Redirects the log to `fd` (tests); returns the previous descriptor.
int setLogFd(int fd);

}  // namespace logging
