// The temperature file: one reading in thousandths of a degree Celsius, as
// decimal text with no newline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace heatloom {

/// Rewrites `filename` in place with the decimal text of `tempMillidegrees`:
/// opened for reading and writing, created with the bits 0666 less the umask
/// if absent (an existing file keeps its owner and bits), truncated, written
/// whole in one write, closed (the result of closing is ignored). Nothing is
/// flushed, renamed or locked, and the directory is not created. Only a
/// regular file is written: a symbolic link is not followed and anything else
/// (a FIFO, a device) is opened without blocking and left as it was.
///
/// Returns "" on success, otherwise one line:
///   "failed to create file: open <filename>: <reason>" when it cannot be opened
///   (a `filename` holding a NUL byte gives "invalid argument", a symbolic
///   link "is a symbolic link", another kind of file "not a regular file"), or
///   "failed to write temperature: write <filename>: <reason>",
/// where <reason> is the system's description of the error with its first
/// letter in lower case. Allocates only for an error or a path longer than PATH_MAX.
std::string writeTemperatureFile(std::string_view filename, int64_t tempMillidegrees);

/// "<prefix><op> <path>: <reason>", the reason being the system's description
/// of `error` with its first letter in lower case, as in the texts above.
std::string systemError(std::string_view prefix, std::string_view op, std::string_view path,
                        int error);

}  // namespace heatloom
