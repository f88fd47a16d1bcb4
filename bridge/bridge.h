// The temperature bridge: turns each temperature state message into its
// device's temperature file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/writer.h"

namespace heatloom {

/// Told of every temperature file that the handler rewrites, so that a part
/// beside the handler can act on files that stop being rewritten (see
/// StaleReadings). The handler holds it locked while it rewrites a file, and
/// calls written() before it unlocks when the write succeeded: whoever else
/// touches the file under the same lock never interleaves with a write.
class FileWatch {
 public:
  virtual void lock() = 0;
  virtual void unlock() = 0;
  /// `path` now holds a fresh reading of `device`. Called under the lock, on
  /// the handler's thread; must not allocate once it has seen `path`.
  virtual void written(std::string_view device, std::string_view path) = 0;

 protected:
  ~FileWatch() = default;
};

/// The handler of the temperature subscription, for one output directory.
class TemperatureBridge {
 public:
  /// Files go to "temp_<device>" in `tempDir`, joined as joinPath joins, and
  /// are written in `style`.
  explicit TemperatureBridge(std::string_view tempDir, FileStyle style = FileStyle::kBare);

  /// Handles one message: a temperature state topic with a JSON number as
  /// payload becomes the device's file, in millidegrees, and two log lines;
  /// anything else is ignored or logged as rejected. Text from the broker is
  /// logged as text::LogField shows it: escaped and cut at 256 bytes. Every
  /// outcome is only logged. Keeps no state; an accepted message of ordinary
  /// size allocates nothing. With a `watch`, each write is made under its lock
  /// and reported to it when it succeeds.
  void onTemperatureMessage(std::string_view topic, std::string_view payload,
                            FileWatch* watch = nullptr) const;

 private:
  std::string prefix_;  // the directory joined, ending in "/" (or empty)
  FileStyle style_;
};

/// Handles a message that the client read past because it was too large to
/// hold: logs "Message on <topic> not read: its payload of <size> bytes is
/// over the size limit", the topic escaped and cut as above. No file is
/// touched.
void onOversizedMessage(std::string_view topic, size_t payloadSize);

}  // namespace heatloom
