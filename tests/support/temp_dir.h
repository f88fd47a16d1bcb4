// A scratch directory for a test, and reading back what landed in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// A fresh directory, removed with everything in it when the object ends.
/// Aborts with a message when it cannot be made.
class TempDir {
 public:
  /// kDisk: under $TMPDIR, or /tmp. kMemory: under /dev/shm where the machine
  /// has it, for tests whose timing a disk file system would spoil (ext4
  /// flushes a truncated file on close).
  enum class Place { kDisk, kMemory };

  explicit TempDir(Place place = Place::kDisk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The path of `name` inside it.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

/// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
/// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

}  // namespace testsupport
