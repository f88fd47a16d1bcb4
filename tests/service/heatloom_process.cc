#include "tests/service/heatloom_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tests/support/log_line.h"

namespace servicetest {

namespace {
const char* binary() {
  const char* bin = getenv("HEATLOOM_BIN");
  if (bin == nullptr) abort();
  return bin;
}
}  // namespace

HeatloomProcess::HeatloomProcess(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env)
    : process_(
          binary(), args,
          [this](std::string_view line, Clock::time_point arrived) {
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
  return process_.locked([&] { return lines_; });
}

std::string HeatloomProcess::text() const {
  std::string out;
  for (const Line& l : lines()) out += l.message + "\n";
  return out;
}

}  // namespace servicetest
