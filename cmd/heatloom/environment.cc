#include "cmd/heatloom/environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bridge/writer.h"
#include "lib/flags/quote.h"

extern char** environ;

namespace heatloom {
namespace {

constexpr char kStaleAfter[] = "HEATLOOM_STALE_AFTER";
constexpr char kStaleValue[] = "HEATLOOM_STALE_VALUE";
constexpr std::string_view kPassword = "HEATLOOM_MQTT_PASSWORD=";
constexpr uint64_t kMaxStaleSeconds = 1'000'000'000;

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

}  // namespace

std::string parseStalePolicy(const char* after, const char* value, StalePolicy* policy) {
  const std::string_view afterText = after ? after : "", valueText = value ? value : "";
  *policy = {};
  if (afterText.empty()) {
    if (!valueText.empty())
      return invalid(kStaleValue, valueText, std::string(kStaleAfter) + " is not set");
    return {};
  }
  if (!allDigits(afterText))
    return invalid(kStaleAfter, afterText, "not a whole number of seconds");
  uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(afterText.data(), afterText.data() + afterText.size(), seconds);
  if (ec != std::errc() || seconds > kMaxStaleSeconds) {
    return invalid(kStaleAfter, afterText, "more than 1000000000 seconds");
  }
  if (seconds == 0) return invalid(kStaleAfter, afterText, "not at least 1 second");
  policy->after = std::chrono::seconds(seconds);

  if (valueText.empty()) return {};
  const std::string_view digits = valueText.substr(valueText[0] == '-' ? 1 : 0);
  if (!allDigits(digits)) {
    *policy = {};
    return invalid(kStaleValue, valueText, "not a whole number of millidegrees");
  }
  int64_t millidegrees = 0;
  if (std::from_chars(valueText.data(), valueText.data() + valueText.size(), millidegrees).ec !=
      std::errc()) {
    *policy = {};
    return invalid(kStaleValue, valueText, "out of the signed 64-bit range");
  }
  policy->value = millidegrees;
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
    if (errno != ENOENT) *error = systemError("", "open", path, errno);
    return std::nullopt;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = systemError("", "read", path, errno);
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
