// The temperature file: one reading in thousandths of a degree Celsius, as
// decimal text, bare or in the form of a kernel hwmon file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace heatloom {

/// Every temperature file is named this and the device identifier.
inline constexpr std::string_view kFilePrefix = "temp_";

/// The reasons that a regular file is not the service's to write or remove:
/// another name links to the same file (whoever planted a hard link to a
/// file of ours, or of someone else, must not get it rewritten), or it
/// belongs to another user than the effective one.
inline constexpr const char* kMoreThanOneLink = "has more than one link";
inline constexpr const char* kOwnedByAnotherUser = "is owned by another user";

/// Which of those reasons holds for the regular file `st` describes, or
/// nullptr when it may be written: a single link, owned by the effective uid.
const char* refusal(const struct stat& st);

/// How a temperature file holds its reading.
enum class FileStyle {
  /// The decimal text alone, rewritten in place: a reader that opens the
  /// file between the truncation and the write finds it empty.
  kBare,
  /// The decimal text and a newline, as /sys/class/hwmon/*/temp*_input: the
  /// file is never empty, its first line is a whole value, and it stays the
  /// same file (inode) from one reading to the next. Only a read that
  /// overlaps the kernel's copy of a write itself (nanoseconds) may mix the
  /// old bytes and the new: no rewrite that keeps the inode is atomic against
  /// read(2).
  kHwmon,
};

/// Rewrites `filename` in place with the decimal text of `tempMillidegrees`:
/// opened for reading and writing, created with the bits 0666 less the umask
/// if absent (an existing file keeps its owner and bits), truncated, written
/// whole in one write, closed (the result of closing is ignored). Nothing is
/// flushed, renamed or locked, and the directory is not created. Only a
/// regular file of the service's own is written: a symbolic link is not
/// followed, anything else (a FIFO, a device) is opened without blocking and
/// left as it was, and so is a file that refusal() turns down. The open does
/// not truncate; the file is cut only once it has been found to be ours.
///
/// Returns "" on success, otherwise one line:
///   "failed to create file: open <filename>: <reason>" when it cannot be opened
///   (a `filename` holding a NUL byte gives "invalid argument", a symbolic
///   link "is a symbolic link", another kind of file "not a regular file",
///   a file with more than one link or another owner the texts of
///   kMoreThanOneLink and kOwnedByAnotherUser), or
///   "failed to write temperature: write <filename>: <reason>",
/// where <reason> is the system's description of the error with its first
/// letter in lower case. Allocates only for an error or a path longer than PATH_MAX.
///
/// With FileStyle::kHwmon the text ends in a newline and the file is never
/// truncated to nothing. An existing file (opened as above, the same checks
/// and texts) gets the new text written over the old from offset 0 in one
/// write and is then cut to its length; when the new text is longer the file
/// is first lengthened, so that the old first line is still whole while the
/// text is written. A missing file is written whole under a temporary name in
/// the same directory (".heatloom-<thread id>", created exclusively with the
/// bits 0666 less the umask) and linked into place, never replacing; if the
/// name was taken meanwhile, that file is rewritten as an existing one. The
/// temporary name is removed either way. The texts are the same for the same
/// failures, always naming `filename`: a directory that refuses the new file
/// says "open"; any failure after the open, "write"; a link refused for
/// another reason than the name being taken, "failed to create file: link
/// <filename>: <reason>". An existing file is left with its old value when
/// the write fails.
std::string writeTemperatureFile(std::string_view filename, int64_t tempMillidegrees,
                                 FileStyle style = FileStyle::kBare);

}  // namespace heatloom
