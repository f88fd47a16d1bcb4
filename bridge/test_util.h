// Helpers for the bridge's tests: a scratch directory, file reading, running
// code as an unprivileged user, and capturing the log.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

namespace heatloom::testing {

/// A fresh directory under $TMPDIR or /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode);
/// The permission bits of path, or -1 when it does not exist.
int modeOf(const std::string& path);

/// The uid and gid of the user "nobody", as the unprivileged actor of tests.
constexpr uid_t kNobody = 65534;

/// Runs `fn` without the privilege to override file permissions and returns its
/// result: in a child that drops to nobody when the tests run as root, else
/// in this process. Files that the actor should own are chowned by
/// `actorOwns` (a no-op unless root).
std::string runUnprivileged(const std::function<std::string()>& fn);
void actorOwns(const std::string& path);

/// Captures the process log from construction to destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  /// Everything logged so far.
  std::string text() const;
  /// The messages logged so far, each without its date-time stamp and its
  /// newline; fails the test on a line without a well-formed stamp.
  std::string messages() const;

 private:
  int fd_;
  int previous_;
};

}  // namespace heatloom::testing
