// The process log's line as tests read it: "YYYY/MM/DD HH:MM:SS message".
// Header only, as tests with and without the rest of test support read it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// `line` without its "YYYY/MM/DD HH:MM:SS " stamp. A line without a
/// well-formed stamp comes back marked "<no stamp> ", so that no expected
/// message equals it.
inline std::string logMessage(std::string_view line) {
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";  // d: a digit
  bool stamped = line.size() >= kStamp.size();
  for (size_t i = 0; stamped && i < kStamp.size(); ++i) {
    char c = line[i];
    stamped = kStamp[i] == 'd' ? c >= '0' && c <= '9' : c == kStamp[i];
  }
  if (!stamped) return "<no stamp> " + std::string(line);
  return std::string(line.substr(kStamp.size()));
}

}  // namespace testsupport
