#include "cmd/heatloom/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bridge/writer.h"
#include "lib/flags/quote.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace heatloom {
namespace {

constexpr std::string_view kPassword = "HEATLOOM_MQTT_PASSWORD=";

std::string invalid(const char* name, std::string_view value, std::string_view why) {
  return std::string("invalid ") + name + " " + flags::quote(value) + ": " + std::string(why);
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The protocol's limit of a string.
constexpr size_t kMaxClientID = 65535;

constexpr WholeNumber kStaleSeconds{1, 1'000'000'000, "second", "seconds"};
constexpr WholeNumber kMillidegrees{INT64_MIN, INT64_MAX, "millidegree", "millidegrees"};
// A million files is already more than a fan controller could read; the
// bound is there so that a typo cannot lift it altogether.
constexpr WholeNumber kDevices{1, 1'000'000, "device", "devices"};

constexpr EnvVariable kTable[] = {
    {"HEATLOOM_STALE_AFTER", nullptr,
     [](std::string_view text, ServiceConfig& config) {
       int64_t seconds = 0;
       std::string why = kStaleSeconds.read(text, &seconds);
       if (why.empty()) config.stale.after = std::chrono::seconds(seconds);
       return why;
     }},
    // A failsafe value without a time would silently do nothing.
    {"HEATLOOM_STALE_VALUE", "HEATLOOM_STALE_AFTER",
     [](std::string_view text, ServiceConfig& config) {
       int64_t millidegrees = 0;
       std::string why = kMillidegrees.read(text, &millidegrees);
       if (why.empty()) config.stale.value = millidegrees;
       return why;
     }},
    {"HEATLOOM_MAX_DEVICES", nullptr,
     [](std::string_view text, ServiceConfig& config) {
       int64_t devices = 0;
       std::string why = kDevices.read(text, &devices);
       if (why.empty()) config.maxDevices = static_cast<size_t>(devices);
       return why;
     }},
    {"HEATLOOM_FILE_STYLE", nullptr,
     [](std::string_view text, ServiceConfig& config) -> std::string {
       if (text == "bare") {
         config.fileStyle = FileStyle::kBare;
       } else if (text == "hwmon") {
         config.fileStyle = FileStyle::kHwmon;
       } else {
         return "neither bare nor hwmon";
       }
       return {};
     }},
    // Home Assistant's own rule for a node identifier; it also keeps the
    // filter free of "/", "+" and "#".
    {"HEATLOOM_NODE_ID", nullptr,
     [](std::string_view text, ServiceConfig& config) -> std::string {
       for (char c : text) {
         if (!isAlnum(c) && c != '_' && c != '-') return R"(not only letters, digits, "_" and "-")";
       }
       config.nodeID = text;
       return {};
     }},
    // Brokers may take more than the portable identifiers (see
    // portableClientID), which run() then warns of; a space or a control
    // character would only make the broker's log hard to read.
    {"HEATLOOM_CLIENT_ID", nullptr,
     [](std::string_view text, ServiceConfig& config) -> std::string {
       if (text.size() > kMaxClientID) return "more than 65535 characters";
       for (char c : text) {
         if (c <= ' ' || c > '~') return "not printable ASCII without spaces";
       }
       config.clientID = text;
       return {};
     }},
};

}  // namespace

const std::span<const EnvVariable> kEnvVariables(kTable);

bool portableClientID(std::string_view clientID) {
  if (clientID.empty() || clientID.size() > 23) return false;
  for (char c : clientID) {
    if (!isAlnum(c)) return false;
  }
  return true;
}

std::string WholeNumber::read(std::string_view text, int64_t* out) const {
  const bool negative = min < 0 && !text.empty() && text[0] == '-';
  if (!allDigits(text.substr(negative ? 1 : 0)))
    return std::string("not a whole number of ") + many;
  int64_t number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) {
    if (negative || max == INT64_MAX) return "out of the signed 64-bit range";
    number = INT64_MAX;  // more than any max below it
  }
  if (number > max) return "more than " + std::to_string(max) + " " + many;
  if (number < min) {
    return "not at least " + std::to_string(min) + " " + (min == 1 ? one : many);
  }
  *out = number;
  return {};
}

std::string readServiceConfig(const std::function<const char*(const char*)>& lookup,
                              ServiceConfig* config) {
  *config = {};
  auto isSet = [&](const char* name) {
    const char* value = lookup(name);
    return value != nullptr && *value != '\0';
  };
  for (const EnvVariable& variable : kEnvVariables) {
    if (!isSet(variable.name)) continue;
    const std::string_view value = lookup(variable.name);
    std::string why;
    if (variable.needs != nullptr && !isSet(variable.needs)) {
      why = std::string(variable.needs) + " is not set";
    } else {
      why = variable.read(value, *config);
    }
    if (!why.empty()) {
      *config = {};
      return invalid(variable.name, value, why);
    }
  }
  return {};
}

std::optional<std::string> takePasswordVariable() {
  std::optional<std::string> password;
  // Every entry of the name, not only the one getenv finds: a second one
  // would stay in the environment block otherwise.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kPassword.data(), kPassword.size()) != 0) continue;
    char* value = *entry + kPassword.size();
    if (!password) password.emplace(value);
    std::memset(value, 'x', std::strlen(value));
  }
  if (password) unsetenv(std::string(kPassword.substr(0, kPassword.size() - 1)).c_str());
  return password;
}

std::optional<std::string> readPasswordCredential(const char* directory, std::string* error) {
  if (directory == nullptr || *directory == '\0') return std::nullopt;
  const std::string path = std::string(directory) + "/mqtt-password";
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ENOENT) *error = sys::systemError("open", path, errno);
    return std::nullopt;
  }
  std::string content;
  // Room for the whole file up front: a string that grows leaves copies of
  // its start behind in freed memory.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (1 << 20)) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = sys::systemError("read", path, errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  explicit_bzero(buf, sizeof buf);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

}  // namespace heatloom
