// What heatloom takes from its environment at start, besides the proxy
// variables that the MQTT client reads when it dials: the broker password
// (a systemd credential or a variable), the TLS key's credential and the
// HEATLOOM_* settings, read from one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/stale.h"
#include "bridge/writer.h"
#include "lib/mqtt/tls_context.h"
#include "service/service.h"

namespace heatloom {

/// What the service runs with, beyond the settings of the command line.
struct ServiceConfig {
  StalePolicy stale;                       ///< off unless HEATLOOM_STALE_AFTER is set
  FileStyle fileStyle = FileStyle::kBare;  ///< HEATLOOM_FILE_STYLE
  size_t maxDevices = kDefaultMaxDevices;  ///< HEATLOOM_MAX_DEVICES
  /// HEATLOOM_DEVICES: the devices expected to report, each once, in the
  /// order given; empty: none named.
  std::vector<std::string> devices{};
  std::string nodeID = kDefaultNodeID;  ///< HEATLOOM_NODE_ID
  std::string clientID{};               ///< HEATLOOM_CLIENT_ID; empty: a random one
  bool logReadings = true;              ///< HEATLOOM_LOG_READINGS
  bool hottest = false;                 ///< HEATLOOM_HOTTEST: the hottest-card file
  /// HEATLOOM_TLS and HEATLOOM_TLS_*; the key file may be the credential
  /// mqtt-tls-key (tlsKeyFromCredential).
  mqtt::TlsOptions tls{};
  bool tlsKeyFromCredential = false;
  /// The HEATLOOM_TLS_* variables set beside HEATLOOM_TLS=0, which turns TLS
  /// off with all of them (their values are still checked, their files not).
  std::vector<std::string> tlsIgnored{};
};

/// Whether every 3.1.1 broker must accept `clientID`: 1 to 23 letters and
/// digits. Others (HEATLOOM_CLIENT_ID allows any printable ASCII without
/// spaces) are the broker's choice.
bool portableClientID(std::string_view clientID);

/// One HEATLOOM_* variable: its name, the variable it needs (or nullptr), and
/// how a value that is set (not empty) goes into the config: "" when it is
/// understood, else why not ("not a whole number of seconds").
struct EnvVariable {
  const char* name;
  const char* needs;
  std::string (*read)(std::string_view value, ServiceConfig& config);
};

/// Every HEATLOOM_* variable the service reads but the password, which is
/// taken out of the environment on its own (takePasswordVariable). A new
/// setting is a new row here and a line in the man page's ENVIRONMENT.
extern const std::span<const EnvVariable> kEnvVariables;

/// Reads every variable of kEnvVariables through `lookup` (nullptr: unset;
/// unset and empty mean the same) into `config`, row by row. Returns "" or
/// the first error line: 'invalid HEATLOOM_STALE_AFTER "2s": not a whole
/// number of seconds', or '... "100000": HEATLOOM_STALE_AFTER is not set'
/// for a variable whose `needs` is unset.
///
/// Then, with TLS on, the TLS settings as a whole: the key is the credential
/// mqtt-tls-key when $CREDENTIALS_DIRECTORY (through `lookup`) holds it, else
/// HEATLOOM_TLS_KEY_FILE; a certificate needs a key and a key a certificate;
/// and every file must be usable (mqtt::checkTlsFiles), else a line such as
/// 'invalid HEATLOOM_TLS_CA_FILE "/x": open: no such file or directory' or
/// 'invalid credential mqtt-tls-key "<path>": the key does not match the
/// certificate'.
std::string readServiceConfig(const std::function<const char*(const char*)>& lookup,
                              ServiceConfig* config);

/// With TLS verification on, the name that the broker's certificate is
/// checked against: HEATLOOM_TLS_SERVER_NAME, else the host of the broker
/// address "tcp://<mqttHost>:<mqttPort>", without its user information and
/// brackets. "" when there is one (or TLS or verification is off), else the
/// start-up error line 'invalid --mqtt-host "u:p@": TLS needs a host name to
/// verify the broker's certificate against (or HEATLOOM_TLS_SERVER_NAME)'.
std::string checkTlsName(std::string_view mqttHost, int64_t mqttPort, const ServiceConfig& config);

/// The name of the TLS key's credential, a file in $CREDENTIALS_DIRECTORY.
inline constexpr const char* kTlsKeyCredential = "mqtt-tls-key";

/// A whole number in decimal digits, with a "-" only when `min` is negative,
/// from `min` to `max`; `one` and `many` name the unit ("second", "seconds").
/// "" or why not: "not a whole number of seconds", "not at least 1 second",
/// "more than 1000000000 seconds", "out of the signed 64-bit range".
struct WholeNumber {
  int64_t min, max;
  const char* one;
  const char* many;
  std::string read(std::string_view text, int64_t* out) const;
};

/// Takes HEATLOOM_MQTT_PASSWORD out of the environment: returns its value
/// (nullopt when unset), overwrites the value's bytes where they lie, in the
/// process's environment block too (/proc/<pid>/environ), and unsets it.
std::optional<std::string> takePasswordVariable();

/// The systemd credential "mqtt-password": the content of that file in
/// `directory` ($CREDENTIALS_DIRECTORY) without one final newline, which an
/// editor adds and a password rarely ends with. nullopt when `directory` is
/// null or empty or holds no such file, and when the file cannot be read,
/// with `error` set then to "open <path>: <reason>" or "read <path>: <reason>".
std::optional<std::string> readPasswordCredential(const char* directory, std::string* error);

}  // namespace heatloom
