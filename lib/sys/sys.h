// Two system-call chores that every layer shares: the text of an error number
// and a write that does not stop half-way.
#pragma once

#include <string>
#include <string_view>

namespace sys {

/// The system's description of `err` with a lower-case first letter, as it
/// reads inside "where: what" texts: "no such file or directory". Safe to
/// call from any thread.
std::string systemReason(int err);

/// The one form of a failed system call in an error text: "<op> <path>:
/// <reason>" ("open /tmp/temp_0: permission denied"; an empty path still has
/// its blank), or "<op>: <reason>" for a call on no path ("read: connection
/// reset by peer"), the reason as systemReason(err) gives it.
std::string systemError(std::string_view op, std::string_view path, int err);
std::string systemError(std::string_view op, int err);

/// Writes all of `data` to `fd`, continuing partial writes and repeating
/// interrupted ones. Returns 0, or the error number of the write that failed
/// (EIO for a write that made no progress and reported nothing).
int writeAll(int fd, std::string_view data);

/// Overwrites every byte that `secret` holds, its spare capacity included,
/// with zeros in a way the compiler keeps (explicit_bzero), and empties it.
/// For a string that a password was moved out of, too: a short one leaves
/// its characters behind in the string's own buffer.
void wipe(std::string& secret);

}  // namespace sys
