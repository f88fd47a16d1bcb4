#include "bridge/bridge.h"

#include <limits.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bridge/path.h"
#include "bridge/repeat_filter.h"
#include "bridge/writer.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/sys/clock.h"
#include "lib/text/escape.h"
#include "lib/text/number.h"
#include "lib/text/utf8.h"

namespace heatloom {

using logging::logLine;
using logging::Priority;
namespace {

using text::LogField;

// A buffer of a size known up front: on the stack unless it is unusually large.
template <size_t N>
class Scratch {
 public:
  explicit Scratch(size_t size) {
    if (size > N) {
      heap_.reset(new char[size]);
      data_ = heap_.get();
    }
  }
  char* data() { return data_; }

 private:
  char stack_[N];
  std::unique_ptr<char[]> heap_;
  char* data_ = stack_;
};

// The reading in thousandths of a degree: the product rounded once to a
// double (the target is built without contraction into fused operations),
// then to the nearest integer with halves away from zero, as round(3) does,
// saturated. Done by hand: round(3) is all this service would need the
// maths library for.
int64_t toMillidegrees(double celsius) {
  const double product = celsius * 1000.0;
  // Converting a double outside int64's range is undefined; 2^63 is exact.
  if (!(product < 0x1p63)) return std::numeric_limits<int64_t>::max();
  if (product <= -0x1p63) return std::numeric_limits<int64_t>::min();
  int64_t whole = static_cast<int64_t>(product);  // toward zero
  // Exact: from 2^52 on every double is whole, and below it the difference
  // of two doubles this close is a double.
  const double rest = product - static_cast<double>(whole);
  if (rest >= 0.5) {
    ++whole;
  } else if (rest <= -0.5) {
    --whole;
  }
  return whole;
}

constexpr std::string_view kFilter = "_temperature/state";
constexpr std::string_view kSuffix = "_temperature";
constexpr std::string_view kDegrees = "°C";  // U+00B0, UTF-8 like this source

// The fourth "/"-separated element of topic, or false when there are fewer.
bool fourthElement(std::string_view topic, std::string_view* element) {
  size_t begin = 0;
  for (int i = 0; i < 3; ++i) {
    size_t slash = topic.find('/', begin);
    if (slash == std::string_view::npos) return false;
    begin = slash + 1;
  }
  size_t end = topic.find('/', begin);
  if (end == std::string_view::npos) end = topic.size();
  *element = topic.substr(begin, end - begin);
  return true;
}

// "Failed to write temperature file <path>: <error>". The path shows the
// directory as configured and the device as the log shows every field from
// the broker, also where the error names the path.
void logWriteFailure(std::string_view dir, std::string_view device, std::string_view tempFile,
                     std::string_view error) {
  const size_t at = error.find(tempFile);
  if (at == std::string_view::npos) {  // not a form the writer makes
    logLine(Priority::kError, {"Failed to write temperature file ", dir, kFilePrefix, device, ": ",
                               LogField(error).view()});
    return;
  }
  logLine(Priority::kError,
          {"Failed to write temperature file ", dir, kFilePrefix, device, ": ", error.substr(0, at),
           dir, kFilePrefix, device, error.substr(at + tempFile.size())});
}

// Whether `error` is the writer's refusal of a file that is not the
// service's own: one that comes back with every reading for the device.
bool ownershipRefusal(std::string_view error) {
  for (std::string_view reason : {kMoreThanOneLink, kOwnedByAnotherUser}) {
    if (error.size() > reason.size() && error.substr(error.size() - reason.size()) == reason)
      return true;
  }
  return false;
}

// `shownDevice` is deviceID as the log shows it; `admitLine` says whether a
// refusal's line is due. True when the file was written.
template <typename AdmitLine>
bool store(const std::string& prefix, std::string_view deviceID, std::string_view shownDevice,
           double temperature, std::string_view celsius, FileStyle style, bool logReadings,
           FileWatch* watch, AdmitLine admitLine) {
  const int64_t millidegrees = toMillidegrees(temperature);
  // The file name is one plain element: deviceID holds no "/" and "temp_"
  // makes it neither "." nor "..", so joining needs no cleaning of its own.
  const size_t size = prefix.size() + kFilePrefix.size() + deviceID.size();
  Scratch<1024> path(size);
  char* out = path.data();
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), kFilePrefix.data(), kFilePrefix.size());
  if (!deviceID.empty())
    std::memcpy(out + prefix.size() + kFilePrefix.size(), deviceID.data(), deviceID.size());
  const std::string_view tempFile(path.data(), size);

  std::string error;
  if (watch != nullptr) {
    std::lock_guard hold(*watch);
    error = writeTemperatureFile(tempFile, millidegrees, style);
    if (error.empty()) watch->written(deviceID, tempFile, millidegrees);
  } else {
    error = writeTemperatureFile(tempFile, millidegrees, style);
  }
  if (!error.empty()) {
    if (!ownershipRefusal(error) || admitLine(error)) {
      logWriteFailure(prefix, shownDevice, tempFile, error);
    }
    return false;
  }
  if (!logReadings) return true;
  char number[24];
  const size_t numberLength =
      static_cast<size_t>(std::to_chars(number, number + sizeof number, millidegrees).ptr - number);
  // A line per reading: debug, so that the journal can keep the rest alone.
  logLine(Priority::kDebug, {"Updated ", prefix, kFilePrefix, shownDevice, ": ",
                             std::string_view(number, numberLength), " (", celsius, kDegrees, ")"});
  return true;
}

}  // namespace

struct TemperatureBridge::Devices {
  using Clock = sys::Clock;

  Devices(size_t max, Clock::duration refusalLogInterval)
      : max(max), refusalLogInterval(refusalLogInterval) {}

  const size_t max;
  const Clock::duration refusalLogInterval;
  std::mutex mu;
  // Guarded by mu: every device that has a file (or is being given its
  // first); the readings refused since the last line about them, and when
  // that line was.
  std::set<std::string, std::less<>> known;
  uint64_t refused = 0;
  std::optional<Clock::time_point> lastRefusalLine;
  RepeatFilter refusalLines{refusalLogInterval};

  enum class Admission { kKnown, kNew, kRefused };

  // Takes a new device in while there is room. For a refused one, `logCount`
  // is set when a line is due: the readings refused that it reports.
  Admission admit(std::string_view device, uint64_t* logCount) {
    std::lock_guard lock(mu);
    if (known.find(device) != known.end()) return Admission::kKnown;
    if (known.size() < max) {
      known.emplace(device);
      return Admission::kNew;
    }
    ++refused;
    const Clock::time_point now = Clock::now();
    if (!lastRefusalLine || now - *lastRefusalLine >= refusalLogInterval) {
      *logCount = refused;
      refused = 0;
      lastRefusalLine = now;
    }
    return Admission::kRefused;
  }

  // Whether the line of a refusal to write a file that is not the
  // service's own is due: once per file and reason per refusalLogInterval.
  bool admitRefusalLine(std::string_view error) {
    std::lock_guard lock(mu);
    return refusalLines.admit(error, Clock::now());
  }

  // A device taken in whose first write failed gives its place back.
  void forget(std::string_view device) {
    std::lock_guard lock(mu);
    if (auto it = known.find(device); it != known.end()) known.erase(it);
  }
};

TemperatureBridge::TemperatureBridge(std::string_view tempDir, FileStyle style, size_t maxDevices,
                                     std::chrono::milliseconds refusalLogInterval, bool logReadings)
    : prefix_(joinPrefix(tempDir)),
      style_(style),
      logReadings_(logReadings),
      devices_(std::make_unique<Devices>(maxDevices, refusalLogInterval)) {}

TemperatureBridge::~TemperatureBridge() = default;
TemperatureBridge::TemperatureBridge(TemperatureBridge&&) noexcept = default;
TemperatureBridge& TemperatureBridge::operator=(TemperatureBridge&&) noexcept = default;

void TemperatureBridge::reserve(const std::vector<std::string>& devices) {
  std::lock_guard lock(devices_->mu);
  for (const std::string& device : devices) {
    if (devices_->known.size() >= devices_->max) return;
    devices_->known.insert(device);
  }
}

void TemperatureBridge::onTemperatureMessage(std::string_view topic, std::string_view payload,
                                             FileWatch* watch) const {
  if (topic.find(kFilter) == std::string_view::npos) return;
  std::string_view deviceSensor;
  if (!fourthElement(topic, &deviceSensor)) {
    logLine({"Invalid topic format: ", LogField(topic).view()});
    return;
  }
  if (deviceSensor.size() < kSuffix.size() ||
      deviceSensor.substr(deviceSensor.size() - kSuffix.size()) != kSuffix) {
    logLine({"Topic does not end with _temperature: ", LogField(topic).view()});
    return;
  }
  const std::string_view deviceID = deviceSensor.substr(0, deviceSensor.size() - kSuffix.size());

  double temperature = 0;
  json::Error parseError;
  if (!json::parseNumber(payload, &temperature, &parseError)) {
    char reason[json::Error::kMaxLength];
    const size_t reasonLength = parseError.format(reason, sizeof reason);
    logLine({"Failed to parse temperature from payload '", LogField(payload).view(),
             "': ", std::string_view(reason, reasonLength)});
    return;
  }
  // As %.1f: the exact binary value rounded, ties to even.
  char celsius[text::kTenthsRoom];
  const char* celsiusEnd = text::formatTenths(temperature, celsius);
  const std::string_view celsiusView(celsius, static_cast<size_t>(celsiusEnd - celsius));
  const LogField device(deviceID);
  uint64_t refused = 0;
  const Devices::Admission admission = devices_->admit(deviceID, &refused);
  if (admission == Devices::Admission::kRefused) {
    if (refused > 0) {
      char max[24], count[24];
      const char* maxEnd = std::to_chars(max, max + sizeof max, devices_->max).ptr;
      const char* countEnd = std::to_chars(count, count + sizeof count, refused).ptr;
      logLine(Priority::kWarning,
              {"Reading for device ", device.view(), " not written: the device limit (",
               std::string_view(max, static_cast<size_t>(maxEnd - max)), ") is reached (",
               std::string_view(count, static_cast<size_t>(countEnd - count)),
               refused == 1 ? " reading" : " readings", " refused since the last such line)"});
    }
    return;
  }
  if (logReadings_) {
    logLine(Priority::kDebug,
            {"Received temperature for device ", device.view(), ": ", celsiusView, kDegrees});
  }
  Devices& devices = *devices_;
  auto admitLine = [&devices](std::string_view error) { return devices.admitRefusalLine(error); };
  if (!store(prefix_, deviceID, device.view(), temperature, celsiusView, style_, logReadings_,
             watch, admitLine) &&
      admission == Devices::Admission::kNew) {
    devices_->forget(deviceID);
  }
}

bool isDeviceID(std::string_view id) {
  if (kFilePrefix.size() + id.size() > NAME_MAX) return false;
  while (!id.empty()) {
    if (id[0] == '/' || id[0] == '+' || id[0] == '#') return false;
    uint32_t codePoint = 0;
    const size_t length = text::utf8Sequence(id, &codePoint);
    if (length == 0 || codePoint == 0) return false;
    id.remove_prefix(length);
  }
  return true;
}

void onOversizedMessage(std::string_view topic, size_t payloadSize) {
  char size[32];
  auto end = std::to_chars(size, size + sizeof size, payloadSize).ptr;
  logLine({"Message on ", LogField(topic).view(), " not read: its payload of ",
           std::string_view(size, static_cast<size_t>(end - size)),
           " bytes is over the size limit"});
}

}  // namespace heatloom
