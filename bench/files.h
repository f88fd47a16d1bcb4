// The output files as the benchmark sees them: reading one, and waiting on
// inotify until one holds a given text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

/// The first bytes of the file (up to 63), "" when it cannot be read.
std::string readSmall(const std::string& path);

/// An inotify watch on one file or directory.
class Watch {
 public:
  /// Dies when the watch cannot be set up.
  Watch(const std::string& path, uint32_t mask);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  /// Waits at most `limit` for events and drains them; true when any came
  /// (a queue overflow counts, since it means events were lost).
  bool wait(std::chrono::milliseconds limit);

 private:
  int fd_;
};

/// Waits until the file at `path` holds exactly `text`, woken by `watch`
/// (which must report writes to that file); false after `limit`.
bool waitForText(Watch& watch, const std::string& path, std::string_view text,
                 std::chrono::milliseconds limit);

}  // namespace bench
