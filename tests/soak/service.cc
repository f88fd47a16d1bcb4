/*
 * Runs heatloom as a child process and answers questions about its log and its use of resources.
 * Each log line goes through index(), which reduces a reading's line to a short key in a set and
 * keeps other lines whole with their arrival time. The queries build the same keys and look them
 * up under process_'s lock, the one index() runs under. The free functions need only a pid and
 * read /proc.
 */
#include "tests/soak/service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/log_line.h"

namespace soak {

namespace {

constexpr std::string_view kReceived = "Received temperature for device ";

// Inserting and looking up must both use this form: "3:40.0" in received_, "3:40000" in updated_.
std::string key(std::string_view device, std::string_view value) {
  std::string k(device);
  k += ':';
  k += value;
  return k;
}

}  // namespace

Service::Service(const std::string& bin, const std::vector<std::string>& args,
                 const std::string& logPath, const std::string& outDir)
    : updatedPrefix_("Updated " + outDir + "/temp_"),
      process_(
          bin, args,
          [this](std::string_view line, Clock::time_point at) {
            index(testsupport::logMessage(line), at);
          },
          testsupport::ChildProcess::Output::kStderr, logPath) {}

// "Received temperature for device D: X°C" is kept as D:X, "Updated
// <dir>/temp_D: M (X°C)" as D:M.
void Service::index(std::string_view m, Clock::time_point at) {
  if (m.starts_with(kReceived)) {
    m.remove_prefix(kReceived.size());
    // In "3: 40.0°C" colon is 1 and degree 7, so the value starts at 3 and has 7 - 1 - 2 = 4
    // characters. With degree > colon the length cannot wrap, as ": " itself fills two places.
    size_t colon = m.find(": "), degree = m.rfind("°C");
    if (colon != std::string_view::npos && degree != std::string_view::npos && degree > colon) {
      received_.insert(key(m.substr(0, colon), m.substr(colon + 2, degree - colon - 2)));
      // Counts repeated lines too, while the set keeps a key once.
      ++readingLines_;
      return;
    }
  } else if (m.starts_with(updatedPrefix_)) {
    m.remove_prefix(updatedPrefix_.size());
    // "3: 40000 (40.0°C)" has colon 1 and paren 8, which leaves the 5 characters "40000".
    size_t colon = m.find(": "), paren = m.find(" (");
    if (colon != std::string_view::npos && paren != std::string_view::npos && paren > colon) {
      updated_.insert(key(m.substr(0, colon), m.substr(colon + 2, paren - colon - 2)));
      ++readingLines_;
      return;
    }
  }
  events_.push_back({std::string(m), at});
  ++counts_[events_.back().message];
}

std::vector<Service::Line> Service::events() const {
  return process_.locked([&] { return events_; });
}

size_t Service::count(const std::string& message) const {
  return process_.locked([&] {
    auto it = counts_.find(message);
    return it == counts_.end() ? size_t{0} : it->second;
  });
}

bool Service::waitCount(const std::string& message, size_t n, milliseconds limit) {
  // An exit ends the wait early, but a line the process wrote before it ended
  // still counts.
  return process_.waitUntil(limit, [&] {
    // A message never logged has no entry, so even n = 0 waits for a first line.
    auto it = counts_.find(message);
    return it != counts_.end() && it->second >= n;
  });
}

std::optional<Clock::time_point> Service::timeOf(const std::string& message, size_t n) const {
  return process_.locked([&] { return testsupport::ChildProcess::arrival(events_, message, n); });
}

bool Service::received(const std::string& device, int64_t millidegrees) const {
  char shown[32];
  // Must give the log's own text, as the key is compared as a string: 40000 becomes "40.0".
  std::snprintf(shown, sizeof shown, "%.1f", static_cast<double>(millidegrees) / 1000);
  std::string k = key(device, shown);
  return process_.locked([&] { return received_.count(k) > 0; });
}

bool Service::updated(const std::string& device, int64_t millidegrees) const {
  std::string k = key(device, std::to_string(millidegrees));
  return process_.locked([&] { return updated_.count(k) > 0; });
}

bool Service::waitUpdated(const std::string& device, int64_t millidegrees, milliseconds limit) {
  std::string k = key(device, std::to_string(millidegrees));
  return process_.waitUntil(limit, [&] { return updated_.count(k) > 0; });
}

uint64_t Service::readingLines() const {
  return process_.locked([&] { return readingLines_; });
}

Resources sample(pid_t pid) {
  namespace fs = std::filesystem;
  std::string proc = "/proc/" + std::to_string(pid);
  Resources r;
  std::error_code ec;
  // The error_code forms do not throw on a filesystem error. If the process is gone, the directory
  // cannot be opened and the count stays 0.
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++r.fds;
  }
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++r.threads;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the 6 characters of "VmRSS:"; atol() passes over the blanks and stops before the unit.
    if (line.starts_with("VmRSS:")) r.rssKiB = std::atol(line.c_str() + 6);
  }
  return r;
}

Resources settle(pid_t pid, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Resources last = sample(pid);
  int steady = 0;
  while (steady < 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    Resources now = sample(pid);
    // Five equal comparisons in a row, 100 ms apart, make the half second; one change starts the
    // count again. Memory is left out of the comparison. A process that has ended gives 0 and 0
    // each time and so counts as steady.
    steady = now.fds == last.fds && now.threads == last.threads ? steady + 1 : 0;
    last = now;
  }
  return last;
}

std::string listFds(pid_t pid) {
  namespace fs = std::filesystem;
  std::string out;
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Kept apart from ec, so that a descriptor closed since it was listed shows an empty target
    // and does not end the loop.
    std::error_code ec2;
    out += "  " + it->path().filename().string() + " -> " +
           fs::read_symlink(it->path(), ec2).string() + "\n";
  }
  return out;
}

}  // namespace soak
