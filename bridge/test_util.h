// Helpers for the bridge's tests: writing a file with given bits, reading
// them back, and giving a file to the unprivileged actor of
// testsupport::runUnprivileged(). The scratch directory, the log capture and
// the child runner are in tests/support.
#pragma once

#include <sys/stat.h>

#include <string>

namespace heatloom::testing {

void writeFile(const std::string& path, const std::string& content, mode_t mode);
/// The permission bits of path, or -1 when it does not exist.
int modeOf(const std::string& path);
/// Chowns `path` to the unprivileged actor (a no-op unless root).
void actorOwns(const std::string& path);

}  // namespace heatloom::testing
