#include "bridge/bridge.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/path.h"
#include "bridge/writer.h"
#include "cmd/heatloom/log.h"
#include "cmd/heatloom/settings.h"
#include "lib/json/json.h"

namespace heatloom {
namespace {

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

// Logs the parts as one line. printf's %s would stop at a NUL byte, which a
// topic or a payload may hold, so the parts are copied whole.
void logParts(std::initializer_list<std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  Scratch<1024> line(total);
  char* out = line.data();
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  logLine(std::string_view(line.data(), total));
}

// The reading in thousandths of a degree: the product rounded once to a
// double (the target is built without contraction into fused operations),
// then to the nearest integer with halves away from zero, saturated.
int64_t toMillidegrees(double celsius) {
  double product = celsius * 1000.0;
  double rounded = std::round(product);
  // Converting a double outside int64's range is undefined; 2^63 is exact.
  if (!(rounded < 0x1p63)) return std::numeric_limits<int64_t>::max();
  if (rounded <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

constexpr std::string_view kFilter = "_temperature/state";
constexpr std::string_view kSuffix = "_temperature";
constexpr std::string_view kFilePrefix = "temp_";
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

// joinPrefix of settings.tempDir, made again only when the setting differs
// from the text it was made from. Per thread, so that handlers on different
// threads share nothing.
const std::string& tempDirPrefix() {
  thread_local std::string dir, prefix;
  thread_local bool made = false;
  if (!made || dir != settings.tempDir) {
    dir = settings.tempDir;
    prefix = joinPrefix(dir);
    made = true;
  }
  return prefix;
}

void store(std::string_view deviceID, double temperature, std::string_view celsius,
           FileWatch* watch) {
  const int64_t millidegrees = toMillidegrees(temperature);
  // The file name is one plain element: deviceID holds no "/" and "temp_"
  // makes it neither "." nor "..", so joining needs no cleaning of its own.
  const std::string& prefix = tempDirPrefix();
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
    error = writeTemperatureFile(tempFile, millidegrees);
    if (error.empty()) watch->written(deviceID, tempFile);
  } else {
    error = writeTemperatureFile(tempFile, millidegrees);
  }
  if (!error.empty()) {
    logParts({"Failed to write temperature file ", tempFile, ": ", error});
    return;
  }
  char number[24];
  const size_t numberLength =
      static_cast<size_t>(std::to_chars(number, number + sizeof number, millidegrees).ptr - number);
  logParts({"Updated ", tempFile, ": ", std::string_view(number, numberLength), " (", celsius,
            kDegrees, ")"});
}

}  // namespace

void onTemperatureMessage(std::string_view topic, std::string_view payload, FileWatch* watch) {
  if (topic.find(kFilter) == std::string_view::npos) return;
  std::string_view deviceSensor;
  if (!fourthElement(topic, &deviceSensor)) {
    logParts({"Invalid topic format: ", topic});
    return;
  }
  if (deviceSensor.size() < kSuffix.size() ||
      deviceSensor.substr(deviceSensor.size() - kSuffix.size()) != kSuffix) {
    logParts({"Topic does not end with _temperature: ", topic});
    return;
  }
  const std::string_view deviceID = deviceSensor.substr(0, deviceSensor.size() - kSuffix.size());

  double temperature = 0;
  json::Error parseError;
  if (!json::parseNumber(payload, &temperature, &parseError)) {
    char reason[json::Error::kMaxLength];
    const size_t reasonLength = parseError.format(reason, sizeof reason);
    logParts({"Failed to parse temperature from payload '", payload,
              "': ", std::string_view(reason, reasonLength)});
    return;
  }
  // As %.1f: the exact binary value rounded, ties to even (to_chars with a
  // precision is defined as printf's form, without printf's cost); the
  // largest double shows 309 integer digits.
  char celsius[320];
  const char* celsiusEnd =
      std::to_chars(celsius, celsius + sizeof celsius, temperature, std::chars_format::fixed, 1).ptr;
  const std::string_view celsiusView(celsius, static_cast<size_t>(celsiusEnd - celsius));
  logParts({"Received temperature for device ", deviceID, ": ", celsiusView, kDegrees});
  store(deviceID, temperature, celsiusView, watch);
}

void onOversizedMessage(std::string_view topic, size_t payloadSize) {
  char size[32];
  auto end = std::to_chars(size, size + sizeof size, payloadSize).ptr;
  logParts({"Message on ", topic, " not read: its payload of ", std::string_view(size, end - size),
            " bytes is over the size limit"});
}

}  // namespace heatloom
