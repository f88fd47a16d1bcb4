// Processes for the benchmark: starting and stopping them, and what /proc
// tells about one of them (CPU, memory, context switches).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

/// Prints "heatloom_bench: <what>" to standard error and exits with status 1.
[[noreturn]] void die(const std::string& what);

/// Starts argv[0] (a path) with standard output and standard error appended
/// to `logPath` ("" keeps the caller's). Dies when fork fails.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath);

/// SIGTERM, then SIGKILL when the process has not ended within 5 s; reaps it.
void stop(pid_t pid);

/// utime + stime of the whole process, in clock ticks (sysconf(_SC_CLK_TCK)).
int64_t cpuTicks(pid_t pid);
double ticksToSeconds(int64_t ticks);

/// A "Vm...:" field of /proc/<pid>/status in kB (VmHWM, VmRSS); -1 if absent.
int64_t statusKb(pid_t pid, const char* field);

/// Voluntary and involuntary context switches of all the process's threads
/// that are alive now.
int64_t contextSwitches(pid_t pid);

/// Voluntary context switches (the thread blocked and was woken again) per
/// thread name, of the threads alive now.
std::map<std::string, int64_t> voluntarySwitches(pid_t pid);

/// CPU time of all the process's threads alive now, in nanoseconds, from
/// /proc/<pid>/task/*/schedstat: exact where utime and stime count whole
/// ticks. -1 when the kernel keeps no schedstat.
int64_t cpuNanos(pid_t pid);

/// utime + stime per thread name (/proc/<pid>/task/*/comm) of the threads
/// alive now, in clock ticks.
std::map<std::string, int64_t> threadTicks(pid_t pid);

/// "14:31:07 load 1.02 0.88 0.75" from /proc/loadavg.
std::string loadNow();

}  // namespace bench
