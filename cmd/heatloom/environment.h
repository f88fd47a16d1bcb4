// What heatloom takes from its environment at start, besides the proxy
// variables that the MQTT client reads when it dials: the broker password
// (a systemd credential or a variable) and the stale-readings failsafe.
#pragma once

#include <optional>
#include <string>

#include "bridge/stale.h"

namespace heatloom {

/// What the service runs with, beyond the settings of the command line.
struct ServiceConfig {
  StalePolicy stale;  ///< off unless HEATLOOM_STALE_AFTER is set
};

/// Reads the failsafe from the values of HEATLOOM_STALE_AFTER and
/// HEATLOOM_STALE_VALUE (nullptr: unset; unset and empty mean the same).
/// AFTER: a whole number of seconds from 1 to 1000000000, decimal digits
/// only. VALUE: a whole number of millidegrees, decimal with an optional
/// "-", in the signed 64-bit range; it needs AFTER. Returns "" or the error
/// line: 'invalid HEATLOOM_STALE_AFTER "2s": not a whole number of seconds'.
std::string parseStalePolicy(const char* after, const char* value, StalePolicy* policy);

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
