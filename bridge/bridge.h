// The temperature bridge: turns each temperature state message into its
// device's temperature file.
#pragma once

#include <cstddef>
#include <string_view>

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

/// Handles one message of the temperature subscription, in this order:
///  - a topic without "_temperature/state" anywhere is ignored without a word;
///  - the topic is split at every "/" (empty elements count); fewer than four
///    elements log "Invalid topic format: <topic>";
///  - the fourth element must end with "_temperature", else "Topic does not
///    end with _temperature: <topic>"; the rest of it is the device identifier
///    (possibly empty);
///  - the payload must be one JSON text holding a number (json::parseNumber),
///    else "Failed to parse temperature from payload '<payload>': <reason>";
///  - "Received temperature for device <id>: <%.1f>°C" is logged, the reading
///    is converted to thousandths of a degree (rounded half away from zero,
///    saturated at the ends of int64), and written to "temp_<id>" joined onto
///    the current settings.tempDir (see joinPath) by writeTemperatureFile;
///  - then "Updated <path>: <millidegrees> (<%.1f>°C)" or "Failed to write
///    temperature file <path>: <error>" is logged.
/// The topic, the payload and the device identifier (also inside the path)
/// are logged as text::LogField shows them: escaped and cut at 256 bytes.
/// Nothing is returned: every outcome is only logged. Takes no lock and keeps
/// no state; an accepted message of ordinary size allocates nothing. With a
/// `watch`, each write is made under its lock and reported to it when it
/// succeeds.
void onTemperatureMessage(std::string_view topic, std::string_view payload,
                          FileWatch* watch = nullptr);

/// Handles a message that the client read past because it was too large to
/// hold: logs "Message on <topic> not read: its payload of <size> bytes is
/// over the size limit", the topic escaped and cut as above. No file is
/// touched.
void onOversizedMessage(std::string_view topic, size_t payloadSize);

}  // namespace heatloom
