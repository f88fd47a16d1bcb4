// The failsafe for readings that stop coming: a temperature file that no
// reading has rewritten for a while is set to a fixed value, emptied or
// removed, so that a fan controller never goes on trusting a frozen
// temperature. Beside it, what else the service keeps of the files: those
// of the devices expected before they report, and the hottest card's.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/repeat_filter.h"
#include "bridge/writer.h"
#include "lib/log/log.h"

namespace heatloom {

/// When a temperature file counts as stale and what is done with it then.
struct StalePolicy {
  /// How long a file may go without a fresh reading; zero: never stale, the
  /// failsafe is off.
  std::chrono::milliseconds after{0};
  /// Written into a stale file like a reading; none: the file is emptied
  /// in place (hwmon style) or removed (bare style).
  std::optional<int64_t> value;
  /// How `value` is written: as the readings are.
  FileStyle style = FileStyle::kBare;

  bool enabled() const { return after.count() > 0; }
};

/// The name of the hottest-card file in the output directory. No device's
/// file can take it: every one is "temp_" and the device.
inline constexpr std::string_view kHottestFile = "hottest";

/// How long before `wall` (ns since the epoch) a file was modified at
/// `mtime`, in ns, saturated: 0 for a time in the future (a clock set
/// back), INT64_MAX for one further back than that.
int64_t ageAt(const timespec& mtime, int64_t wall);

/// The watch's time, in nanoseconds: now, and one alarm at an absolute
/// time that the owner's wait sleeps on. The service's is CLOCK_BOOTTIME
/// with a timerfd (BootClock: a suspend counts as time without readings); a
/// test gives a fake that it moves.
class StaleClock {
 public:
  virtual ~StaleClock() = default;
  /// Read on the handler's thread for every reading: must neither block nor
  /// allocate.
  virtual int64_t now() = 0;
  /// The wall clock (CLOCK_REALTIME), in nanoseconds since the epoch: what
  /// a file's modification time is measured on. Read only when files are
  /// adopted.
  virtual int64_t wallNow() = 0;
  /// Sets the alarm to `deadline`, in place of the one set before; a
  /// deadline already past is due at once. Called under the watch's lock,
  /// from the handler's thread too.
  virtual void arm(int64_t deadline) = 0;
};

/// CLOCK_BOOTTIME, and the alarm a one-shot timerfd on it set to absolute
/// deadlines: fd() becomes readable when it is due, for the owner's poll,
/// which then calls clear() and StaleReadings::onTimer(now()).
class BootClock final : public StaleClock {
 public:
  /// nullptr and `error` set when the timer cannot be made.
  static std::unique_ptr<BootClock> create(std::string* error);
  ~BootClock() override;
  BootClock(const BootClock&) = delete;
  BootClock& operator=(const BootClock&) = delete;

  int64_t now() override;
  int64_t wallNow() override;
  void arm(int64_t deadline) override;
  int fd() const { return timer_; }
  /// Takes the expiry that made fd() readable.
  void clear();

 private:
  explicit BootClock(int timer) : timer_(timer) {}
  const int timer_;
};

/// Watches the files that the handler writes (it is the handler's FileWatch)
/// and acts on each one that no reading has rewritten for `policy.after`:
/// writes `policy.value` into it with writeTemperatureFile; without a value,
/// empties it in place in the hwmon style (the same file stays, so that a
/// fan controller reads no value, as from a failed sensor, and a reader
/// holding it open sees the next reading in it) and removes it in the bare
/// style. It logs one warning either way (never while holding the lock that
/// the handler takes, so a log that waits never holds up a reading):
///   "Device <id> has had no reading for <s.s> s: wrote <value> to <path>"
///   "Device <id> has had no reading for <s.s> s: emptied <path>"
///   "Device <id> has had no reading for <s.s> s: removed <path>"
///   "Device <id> has had no reading for <s.s> s: <error>"
/// and, at the device's next reading, one informational line:
///   "Device <id> reports again: <s.s> s after its last reading"
/// Only files that the handler has written count, and those adopted (see
/// adopt()); each is acted on once, the next reading writes it again as
/// usual and starts a new wait. A file that is no longer the service's own
/// (refusal() in writer.h: a second link, another owner) is neither removed
/// nor written when its time comes; the line gives the reason instead.
///
/// It has no thread: its owner sleeps until the clock's alarm, which is set
/// to the earliest deadline (nextDeadline()), and then calls onTimer(). A
/// reading does not move the alarm: when it fires for a file that has been
/// rewritten since, onTimer() sets it to the new earliest deadline. So the
/// owner wakes for it about once per `after` while readings come, and not
/// at all while no file waits. The handler's part is a lookup and a clock
/// read, without allocation once it has seen a file; the alarm is set from
/// the handler's thread only when no deadline was pending.
class StaleReadings final : public FileWatch {
 public:
  /// Told of each action: the device, whether its file was removed, and the
  /// line. Runs under the lock, before the line is logged; it must not
  /// block.
  using OnAction =
      std::function<void(std::string_view device, bool removed, std::string_view line)>;

  /// On `clock`, which it keeps. Without `policy.enabled()` it acts on no
  /// file and sets no alarm, and only keeps the hottest-card file.
  StaleReadings(StalePolicy policy, std::unique_ptr<StaleClock> clock, OnAction onAction = {});
  StaleReadings(const StaleReadings&) = delete;
  StaleReadings& operator=(const StaleReadings&) = delete;

  void lock() override { mu_.lock(); }
  void unlock() override;
  void written(std::string_view device, std::string_view path, int64_t millidegrees) override;

  /// Keeps the hottest-card file, kHottestFile in `dir`, in the policy's
  /// style: the highest value among the files written and adopted,
  /// rewritten (with writeTemperatureFile, so under the writer's rules) only
  /// when that maximum changes, checked at every reading and every action.
  /// A stale device counts with `policy.value`, so a silent card never
  /// lowers it; without a value the maximum is unknown while any device is
  /// stale (an expected device that has not reported included), and the
  /// file is acted on as a device's would be, emptied or removed, with one
  /// warning ("The hottest card is unknown while device <id> has no
  /// reading: emptied <path>"), until they all report again. A file that
  /// cannot be written is logged as a reading's would be, at most once a
  /// minute for the same error. Call it before adopt(), once.
  void keepHottest(std::string_view dir);

  /// Takes on the files of an earlier run (of this service or another
  /// process) that `dir` holds, only those that the writer could have left:
  /// "temp_" and an identifier that isDeviceID() takes, a regular file of
  /// the service's own (see refusal()) that holds a reading as the writer
  /// writes it (an optional minus sign, 1 to 20 digits, the hwmon newline;
  /// at most 24 bytes), read through the descriptor of the file checked.
  /// Each counts as written at its modification time (ageAt()), so it is
  /// acted on `after` from then: at once (at the next wake-up) when that
  /// has passed; and it counts for the hottest card with its reading.
  /// Anything else is left alone. In a directory that other users may
  /// write (group- or world-writable, sticky or not) nothing is taken on,
  /// and one warning says so: "Stale readings: no file of an earlier run
  /// taken on in <dir>: other users may write there". Paths are formed as
  /// the bridge forms them for `dir`. Returns the devices adopted, and
  /// tells `onAdopted` of each under the lock (before any action on it can
  /// be reported); a directory that cannot be read adopts nothing.
  std::vector<std::string> adopt(
      std::string_view dir, const std::function<void(std::string_view device)>& onAdopted = {});

  /// The devices that the service expects, given once after adopt() (with
  /// the failsafe on; nothing otherwise): each that has no file adopted
  /// gets one at once with `policy.value`, when
  /// there is one, so that a fan controller finds it and runs the fans at
  /// full speed until the device reports, with one line each:
  ///   "Device <id> has no reading yet: wrote <value> to <path>" (info)
  ///   "Device <id> has no reading yet: <error>" (warning)
  /// and the action told to `onAction`. One that has not reported
  /// `policy.after` from now gets one warning,
  ///   "Device <id> has not reported in the <s.s> s since the start",
  /// and, should it report later, its first reading one informational line:
  ///   "Device <id> reports: its first reading, <s.s> s after the start"
  void expect(std::string_view dir, const std::vector<std::string>& devices);

  /// The deadline the alarm is set to, on the clock; 0: none.
  int64_t nextDeadline();
  /// Acts on every file that is due at `now` (the clock's time), logs the
  /// lines once the lock is released, and sets the alarm to the next
  /// deadline, if any.
  void onTimer(int64_t now);

 private:
  struct File {
    std::string device;
    int64_t lastWrite = 0;  // on clock_, ns
    bool pending = false;   // written and not yet acted on
    bool tripped = false;   // acted on, no reading since
    bool expected = false;  // one of expect()'s devices
    bool reported = false;  // has had a reading in this run
    bool warned = false;    // expected, and logged as not reported
    // For the hottest card: whether it counts, and with what value (none:
    // unknown, stale without a value).
    bool counts = false;
    std::optional<int64_t> counted = std::nullopt;
  };
  using Lines = std::vector<std::pair<logging::Priority, std::string>>;

  // "Device <id>" as the log shows it, then `head`.
  static std::string showDevice(const File& file, std::string_view head);
  // Each of these runs under mu_ and returns what to log once mu_ is
  // released. act() does what the policy says to `path` ("wrote ...",
  // "emptied ...", "removed ..." or the error, with `failed` set); actOn()
  // does it to a file whose time has come, tells onAction_, and returns the
  // whole line.
  std::string act(const std::string& path, const File& file, bool* removed, bool* failed);
  std::string actOn(const std::string& path, const File& file, int64_t now);
  // `file` now counts for the hottest card with `value` (none: unknown).
  void count(File& file, std::optional<int64_t> value);
  // Brings the hottest-card file in line with the count; what to log goes
  // into `lines`.
  void syncHottest(Lines* lines);
  static void log(const Lines& lines);
  void arm(int64_t deadline);

  const StalePolicy policy_;
  const int64_t afterNs_;
  const std::unique_ptr<StaleClock> clock_;
  const OnAction onAction_;
  std::mutex mu_;
  // Guarded by mu_: every file written so far, by path (as many as the
  // bridge lets devices have files); the deadline the alarm is set to (0:
  // none).
  std::map<std::string, File, std::less<>> files_;
  int64_t armedFor_ = 0;
  int64_t expectedBy_ = 0;  // when expected devices must have reported; 0: done
  // Lines made under mu_ on the handler's thread (written()), logged by
  // unlock() once mu_ is released.
  Lines deferred_;
  // The hottest card: the file ("" when not kept), the highest known value
  // counted, how many count as unknown and the first that became so since
  // the last look, what the file holds.
  std::string hottestPath_;
  std::optional<int64_t> top_;
  size_t unknown_ = 0;
  const File* unknownCause_ = nullptr;
  bool hottestTripped_ = false;
  std::optional<int64_t> hottestWritten_;
  RepeatFilter hottestFailures_{kDefaultRefusalLogInterval};
};

}  // namespace heatloom
