#include "tests/service/heatloom_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace servicetest {

namespace {
const char* binary() {
  const char* bin = getenv("HEATLOOM_BIN");
  if (bin == nullptr) abort();
  return bin;
}
}  // namespace

HeatloomProcess::HeatloomProcess(const std::vector<std::string>& args)
    : process_(binary(), args, [this](std::string_view message, Clock::time_point arrived) {
        lines_.push_back({std::string(message), arrived});
      }) {}

std::optional<Clock::time_point> HeatloomProcess::waitLine(const std::string& message,
                                                           milliseconds limit, size_t count) {
  std::optional<Clock::time_point> at;
  process_.waitUntil(limit, [&] {
    at = testsupport::ChildProcess::arrival(lines_, message, count);
    return at.has_value();
  });
  return at;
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
