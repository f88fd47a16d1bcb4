// Creating the output directory together with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

namespace heatloom {

/// Makes sure `path` is a directory, creating it and its missing parents with
/// `mode` (reduced by the process's umask). An existing directory, or a
/// symbolic link to one, is left as it is. Returns "" on success, otherwise
/// "mkdir <dir>: <reason>" naming the first directory whose creation failed,
/// with the system's reason in lower case ("not a directory" when something
/// other than a directory is in the way).
std::string makeDirAll(const std::string& path, mode_t mode);

}  // namespace heatloom
