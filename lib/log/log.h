// The process log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n", written whole so that lines of concurrent
// threads never mix, and never longer than kMaxLogLine bytes.
//
// Standard error never holds a thread for long: a line that it does not take
// within kLogWait is dropped and counted, and so is every line after it that
// it does not take at once (no wait while lines are being dropped, so a
// burst of lines costs no more than the first wait). The first line that
// goes out after that is preceded by "<n> log lines dropped: standard error
// did not take them". A closed standard error (a pipe without reader) drops
// lines the same way, provided that SIGPIPE is ignored, as the service does.
//
// When standard error is the journal, each line is "<N>message\n" instead:
// its syslog priority ("<4>"), which journald takes off and stores as the
// entry's priority, and no date and time, which the journal puts on every
// entry itself. A long message is cut at the same place either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace logging {

/// The most bytes that one line takes, its date, time and newline included.
/// A longer message is cut after its last whole UTF-8 character that leaves
/// room for "... (<message size> bytes)", and the line ends there.
constexpr size_t kMaxLogLine = 4096;

/// The longest that a line waits for standard error to take it.
constexpr std::chrono::milliseconds kLogWait{100};

/// How much a line matters, as syslog numbers it.
enum class Priority : char {
  kError = '3',    ///< the fatal line, a reading that could not be written
  kWarning = '4',  ///< a lost connection, a refusal, lines the log dropped
  kInfo = '6',     ///< everything else
  kDebug = '7',    ///< a line per reading, which the journal may leave out (LogLevelMax=)
};

/// Writes one log line with the current local date and time. A newline is
/// added unless `message` already ends with one. Allocates nothing; costs
/// one write(2) (send(2) for a socket) when standard error takes the line.
void logLine(std::string_view message);

/// logLine of the parts put together, without copying them first.
void logLine(std::initializer_list<std::string_view> parts);

/// printf-style form of logLine, formatted on the stack.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The three above at `priority`; without a priority, a line is kInfo.
void logLine(Priority priority, std::string_view message);
void logLine(Priority priority, std::initializer_list<std::string_view> parts);
void logf(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Writes the line like logf at kError, waiting up to kLogWait for it even while lines
/// are being dropped, and ends the process at once with status 1: no
/// destructors, no atexit handlers, nothing else runs.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The exit status of a failure that a new start may mend (no thread to be
/// had): EX_TEMPFAIL, which a service manager restarts, unlike 1, which
/// says that the configuration is wrong.
constexpr int kTemporaryFailure = 75;

/// fatalf that ends the process with `status`.
[[noreturn]] void fatalExitf(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/// Redirects the log to `fd` (tests); returns the previous descriptor. The
/// count of dropped lines starts again from zero, and lines are stamped with
/// the date and time until usePrioritiesIfJournal says otherwise.
int setLogFd(int fd);

/// Whether `journalStream`, the variable JOURNAL_STREAM that systemd sets to
/// "<device>:<inode>" of the journal's stream, names the log's descriptor
/// (fstat(2)); from then on, when it does, lines start with their priority
/// in place of the date and time.
/// A descriptor inherited by a child keeps the variable but is no longer the
/// journal's once the child redirects it, hence the comparison. Call once at
/// start, before the first line.
bool usePrioritiesIfJournal(const char* journalStream);

/// Whether the lines go to the journal, as usePrioritiesIfJournal found.
bool toJournal();

}  // namespace logging
