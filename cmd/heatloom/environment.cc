#include "cmd/heatloom/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/writer.h"
#include "cmd/heatloom/host.h"
#include "lib/flags/quote.h"
#include "lib/mqtt/url.h"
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

// A switch: exactly "1" or "0".
std::string readSwitch(std::string_view text, bool* on) {
  if (text != "1" && text != "0") return "neither 1 nor 0";
  *on = text == "1";
  return {};
}

// A DNS name as certificates hold them: dot-separated labels of letters,
// digits and "-", none empty, none starting or ending with "-".
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (end == text.size()) return true;
    start = end + 1;
  }
}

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
    // The devices that should report: identifiers separated by spaces or
    // commas, each one whose file the bridge could write, since the failsafe
    // may make it before the first reading.
    {"HEATLOOM_DEVICES", nullptr,
     [](std::string_view text, ServiceConfig& config) -> std::string {
       std::vector<std::string> devices;
       for (size_t start = 0; start < text.size();) {
         const size_t end = std::min(text.find_first_of(" \t,", start), text.size());
         const std::string_view id = text.substr(start, end - start);
         start = end + 1;
         if (id.empty()) continue;
         if (!isDeviceID(id)) return flags::quote(id) + " is not a device identifier";
         if (std::find(devices.begin(), devices.end(), id) == devices.end()) {
           devices.emplace_back(id);
         }
       }
       config.devices = std::move(devices);
       return {};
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
    // One file for the case fans of several cards.
    {"HEATLOOM_HOTTEST", nullptr,
     [](std::string_view text, ServiceConfig& config) {
       return readSwitch(text, &config.hottest);
     }},
    // Two lines per reading are most of the journal of a busy site.
    {"HEATLOOM_LOG_READINGS", nullptr,
     [](std::string_view text, ServiceConfig& config) {
       return readSwitch(text, &config.logReadings);
     }},
    // TLS. The file paths are checked as a whole once the table is read
    // (readTlsFiles): a key needs its certificate, and the files must be
    // usable.
    {"HEATLOOM_TLS", nullptr,
     [](std::string_view text, ServiceConfig& config) {
       return readSwitch(text, &config.tls.enabled);
     }},
    {"HEATLOOM_TLS_CA_FILE", "HEATLOOM_TLS",
     [](std::string_view text, ServiceConfig& config) {
       config.tls.caFile = text;
       return std::string();
     }},
    // Certificates hold names as DNS names or IP addresses; anything else
    // could never match.
    {"HEATLOOM_TLS_SERVER_NAME", "HEATLOOM_TLS",
     [](std::string_view text, ServiceConfig& config) -> std::string {
       if (!isHostName(text) && !mqtt::isIPLiteral(text)) {
         return R"(neither a host name (letters, digits, "-" and ".") nor an IP address)";
       }
       config.tls.serverName = text;
       return {};
     }},
    {"HEATLOOM_TLS_CERT_FILE", "HEATLOOM_TLS",
     [](std::string_view text, ServiceConfig& config) {
       config.tls.certFile = text;
       return std::string();
     }},
    {"HEATLOOM_TLS_KEY_FILE", "HEATLOOM_TLS",
     [](std::string_view text, ServiceConfig& config) {
       config.tls.keyFile = text;
       return std::string();
     }},
    {"HEATLOOM_TLS_INSECURE", "HEATLOOM_TLS",
     [](std::string_view text, ServiceConfig& config) {
       bool insecure = false;
       std::string why = readSwitch(text, &insecure);
       config.tls.verify = !insecure;
       return why;
     }},
};

// With TLS on: the key from the credential when there is one, the pairing
// of certificate and key, and the files themselves. "" or the error line.
std::string readTlsFiles(const std::function<const char*(const char*)>& lookup,
                         ServiceConfig& config) {
  mqtt::TlsOptions& tls = config.tls;
  if (const char* dir = lookup("CREDENTIALS_DIRECTORY"); dir != nullptr && *dir != '\0') {
    const std::string path = std::string(dir) + "/" + kTlsKeyCredential;
    struct stat st;
    // Only a missing file means no credential; any other failure is the
    // file check's to report.
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      tls.keyFile = path;
      config.tlsKeyFromCredential = true;
    }
  }
  const std::string keyName = std::string("credential ") + kTlsKeyCredential;
  auto invalidKey = [&](std::string_view why) {
    return config.tlsKeyFromCredential ? invalid(keyName.c_str(), tls.keyFile, why)
                                       : invalid("HEATLOOM_TLS_KEY_FILE", tls.keyFile, why);
  };
  if (!tls.certFile.empty() && tls.keyFile.empty()) {
    return invalid("HEATLOOM_TLS_CERT_FILE", tls.certFile,
                   std::string("HEATLOOM_TLS_KEY_FILE is not set and there is no credential ") +
                       kTlsKeyCredential);
  }
  if (tls.certFile.empty() && !tls.keyFile.empty()) {
    return invalidKey("HEATLOOM_TLS_CERT_FILE is not set");
  }
  auto checked = mqtt::checkTlsFiles(tls);
  if (checked.ok()) return {};
  const std::string& reason = checked.error().text;
  switch (static_cast<mqtt::TlsFile>(checked.error().detail)) {
    case mqtt::TlsFile::kCA:
      return invalid("HEATLOOM_TLS_CA_FILE", tls.caFile, reason);
    case mqtt::TlsFile::kCertificate:
      return invalid("HEATLOOM_TLS_CERT_FILE", tls.certFile, reason);
    case mqtt::TlsFile::kKey:
      break;
    case mqtt::TlsFile::kLibrary:  // what HEATLOOM_TLS=1 asks for cannot be had
      return invalid("HEATLOOM_TLS", "1", reason);
  }
  return invalidKey(reason);
}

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
  // Expected devices always get a file, so they must fit under the limit.
  if (config->devices.size() > config->maxDevices) {
    const std::string why = "more devices than HEATLOOM_MAX_DEVICES allows (" +
                            std::to_string(config->maxDevices) + ")";
    const std::string_view value = lookup("HEATLOOM_DEVICES");
    *config = {};
    return invalid("HEATLOOM_DEVICES", value, why);
  }
  if (!config->tls.enabled) {
    // HEATLOOM_TLS=0 switches TLS off without removing the other lines.
    for (const EnvVariable& variable : kEnvVariables) {
      const std::string_view name = variable.name;
      if (name.starts_with("HEATLOOM_TLS_") && isSet(variable.name)) {
        config->tlsIgnored.emplace_back(name);
      }
    }
    config->tls = {};
    return {};
  }
  if (std::string error = readTlsFiles(lookup, *config); !error.empty()) {
    *config = {};
    return error;
  }
  return {};
}

std::string checkTlsName(std::string_view mqttHost, int64_t mqttPort, const ServiceConfig& config) {
  const mqtt::TlsOptions& tls = config.tls;
  if (!tls.enabled || !tls.verify || !tls.serverName.empty()) return {};
  // The host as the broker address reads it: without user information and
  // brackets. An address that is no URL at all fails later, as it would
  // without TLS.
  auto broker = mqtt::brokerAt(mqttHost, mqttPort, "", {});
  if (!broker) return {};
  std::string_view host = broker->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!host.empty()) return {};
  // An empty name would leave nothing to check the certificate against, so
  // any certificate of the right CA would pass. The line shows no password
  // of the host's user information.
  return invalid("--mqtt-host", redactHost(mqttHost),
                 "TLS needs a host name to verify the broker's certificate against (or "
                 "HEATLOOM_TLS_SERVER_NAME)");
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
