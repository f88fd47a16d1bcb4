#include "tests/service/heatloom_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace servicetest {

namespace {
const char* binary() {
  const char* bin = getenv("HEATLOOM_BIN");
  if (bin == nullptr) abort();
  return bin;
}
}  // namespace

namespace {
std::vector<std::string> environmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(env.begin(), env.end(),
                                [&](const std::string& mine) { return mine.rfind(name, 0) == 0; });
    if (!replaced) out.emplace_back(entry);
  }
  return out;
}
}  // namespace

HeatloomProcess::HeatloomProcess(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env)
    : process_(
          binary(), args,
          [this](std::string_view message, Clock::time_point arrived) {
            lines_.push_back({std::string(message), arrived});
          },
          "", environmentWith(env)) {}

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

TempDir::TempDir() {
  char tmpl[] = "/tmp/heatloom-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  path_ = std::string(tmpl) + "/out";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> TempDir::read(const std::string& name) const {
  std::ifstream in(path_ + "/" + name);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace servicetest
