// The temperature bridge: turns each temperature state message into its
// device's temperature file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  /// `path` now holds a fresh reading of `device`, `millidegrees`. Called
  /// under the lock, on the handler's thread; must not allocate once it has
  /// seen `path`.
  virtual void written(std::string_view device, std::string_view path, int64_t millidegrees) = 0;

 protected:
  ~FileWatch() = default;
};

/// How many distinct devices get files during the life of a bridge, unless
/// it is told otherwise.
constexpr size_t kDefaultMaxDevices = 1024;
/// How often at most a bridge logs the readings it refuses, unless told otherwise.
constexpr std::chrono::minutes kDefaultRefusalLogInterval{1};

/// The handler of the temperature subscription, for one output directory.
///
/// A failed write is logged and nothing else: the message counts as handled,
/// so the client acknowledges it like any other. Leaving it unacknowledged
/// would not bring it back: the session is clean, and a clean session loses
/// an unacknowledged message at the next reconnection anyway; until then it
/// would only hold a place of the broker's window of messages in flight.
class TemperatureBridge {
 public:
  /// Files go to "temp_<device>" in `tempDir`, joined as joinPath joins, and
  /// are written in `style`. At most `maxDevices` (at least 1) distinct
  /// devices get files; a refused reading is logged at most once per
  /// `refusalLogInterval`. Without `logReadings`, a reading that is written
  /// logs nothing: a site with many cards can keep its journal for the
  /// lines that tell of trouble.
  explicit TemperatureBridge(
      std::string_view tempDir, FileStyle style = FileStyle::kBare,
      size_t maxDevices = kDefaultMaxDevices,
      std::chrono::milliseconds refusalLogInterval = kDefaultRefusalLogInterval,
      bool logReadings = true);
  ~TemperatureBridge();
  TemperatureBridge(TemperatureBridge&&) noexcept;
  TemperatureBridge& operator=(TemperatureBridge&&) noexcept;

  /// Handles one message: a temperature state topic with a JSON number as
  /// payload becomes the device's file, in millidegrees, and two log lines
  /// (none without `logReadings`);
  /// anything else is ignored or logged as rejected. Text from the broker is
  /// logged as text::LogField shows it: escaped and cut at 256 bytes. Every
  /// outcome is only logged; a file that the writer refuses as not the
  /// service's own (kMoreThanOneLink, kOwnedByAnotherUser) is logged at most
  /// once per `refusalLogInterval` for each file and reason. With a `watch`, each write is made
  /// under its lock and reported to it when it succeeds. Safe to call from more than one thread.
  ///
  /// The bridge remembers each device whose file it has written, for its
  /// whole life; once `maxDevices` have one, a reading for any other device
  /// is not written and logs nothing of its own. Instead, one line at most
  /// per `refusalLogInterval`, on a refusal: "Reading for device <id> not
  /// written: the device limit (<max>) is reached (<n> readings refused
  /// since the last such line)". So the memory that the
  /// devices take is bounded by `maxDevices` (and a device by the length of
  /// a file name), and so is whatever a FileWatch keeps per file. An
  /// accepted message of ordinary size for a device seen before allocates
  /// nothing.
  void onTemperatureMessage(std::string_view topic, std::string_view payload,
                            FileWatch* watch = nullptr) const;

  /// Takes `devices` in as devices with files before any reading, so that
  /// their readings are written however many others have come first: the
  /// devices expected to report, which the failsafe may give files at
  /// start. Those past `maxDevices` are not taken in.
  void reserve(const std::vector<std::string>& devices);

 private:
  struct Devices;

  std::string prefix_;  // the directory joined, ending in "/" (or empty)
  FileStyle style_;
  bool logReadings_;
  std::unique_ptr<Devices> devices_;  // behind a lock of its own
};

/// Whether `id` is a device identifier whose file the handler could write:
/// what the fourth level of a delivered temperature state topic holds before
/// its "_temperature". A topic is valid UTF-8 without U+0000 and holds no
/// wildcard ("+", "#"), the client refuses any other, and a level holds no
/// "/"; and "temp_<id>" must be a file name (at most NAME_MAX bytes). The
/// empty identifier is one ("temp_").
bool isDeviceID(std::string_view id);

/// Handles a message that the client read past because it was too large to
/// hold: logs "Message on <topic> not read: its payload of <size> bytes is
/// over the size limit", the topic escaped and cut as above. No file is
/// touched.
void onOversizedMessage(std::string_view topic, size_t payloadSize);

}  // namespace heatloom
