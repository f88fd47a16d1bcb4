/*
 * Runs the service binary as a child process and lets a test wait for what it logs. The child's
 * stderr reaches a callback line by line, which appends each message and its arrival time to one
 * shared vector. The wait methods test that vector through the child process's own wait, and the
 * readers copy it under the same lock, so a test never walks it while it grows. Two free functions
 * build the service's arguments and publish a reading to the broker.
 */
#include "tests/service/heatloom_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tests/support/log_line.h"
#include "tests/support/mosquitto_pub.h"

namespace servicetest {

namespace {
const char* binary() {
  const char* bin = getenv("HEATLOOM_BIN");
  // Without HEATLOOM_BIN the whole test program ends here, not just one test.
  if (bin == nullptr) abort();
  return bin;
}
}  // namespace

HeatloomProcess::HeatloomProcess(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env)
    : HeatloomProcess({}, args, env) {}

namespace {
// The launcher's arguments, then the binary and its own.
std::vector<std::string> launched(const std::vector<std::string>& launcher,
                                  const std::vector<std::string>& args) {
  if (launcher.empty()) return args;
  // The launcher's first element is the program itself, so it is left out here: launcher {a, b}
  // with args {c} runs a with b, the binary, c.
  std::vector<std::string> all(launcher.begin() + 1, launcher.end());
  all.push_back(binary());
  all.insert(all.end(), args.begin(), args.end());
  return all;
}
}  // namespace

HeatloomProcess::HeatloomProcess(const std::vector<std::string>& launcher,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& env)
    : process_(
          launcher.empty() ? std::string(binary()) : launcher[0], launched(launcher, args),
          [this](std::string_view line, Clock::time_point arrived) {
            // Stored without the time stamp, so waits compare and match prefixes against the
            // message alone.
            lines_.push_back({testsupport::logMessage(line), arrived});
          },
          testsupport::ChildProcess::Output::kStderr, "", env) {}

std::optional<Clock::time_point> HeatloomProcess::waitLine(const std::string& message,
                                                           milliseconds limit, size_t count) {
  std::optional<Clock::time_point> at;
  process_.waitUntil(limit, [&] {
    at = testsupport::ChildProcess::arrival(lines_, message, count);
    return at.has_value();
  });
  return at;
}

std::optional<HeatloomProcess::Line> HeatloomProcess::waitLineStarting(const std::string& prefix,
                                                                       milliseconds limit,
                                                                       size_t count) {
  std::optional<Line> found;
  process_.waitUntil(limit, [&] {
    size_t seen = 0;
    for (const Line& l : lines_) {
      // Equality picks the count-th match and keeps later ones from replacing it; a count of 0
      // never matches. The line is copied, as the vector may reallocate once the lock is released.
      if (l.message.rfind(prefix, 0) == 0 && ++seen == count) found = l;
    }
    return found.has_value();
  });
  return found;
}

bool HeatloomProcess::waitLines(size_t count, milliseconds limit) {
  return process_.waitUntil(limit, [&] { return lines_.size() >= count; });
}

std::vector<HeatloomProcess::Line> HeatloomProcess::lines() const {
  // The lambda returns by value, so the copy is made while the lock is held.
  return process_.locked([&] { return lines_; });
}

std::string HeatloomProcess::text() const {
  std::string out;
  for (const Line& l : lines()) out += l.message + "\n";
  return out;
}

std::vector<std::string> serviceArgs(int port, const OutputDir& dir,
                                     const std::vector<std::string>& more) {
  std::vector<std::string> a = {"--mqtt-host",        "127.0.0.1",  "--mqtt-port",
                                std::to_string(port), "--temp-dir", dir.path()};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

testsupport::ChildOutcome publishReading(int port, const std::string& device,
                                         const std::string& payload, const std::string& node) {
  // Node hostb and device 1 give homeassistant/sensor/hostb/1_temperature/state.
  return testsupport::mosquittoPub(
      port, "homeassistant/sensor/" + node + "/" + device + "_temperature/state", payload, 1);
}

}  // namespace servicetest
