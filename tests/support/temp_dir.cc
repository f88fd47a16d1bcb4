/*
 * Gives a test a directory of its own, removed with all its contents when the TempDir goes, and
 * reads files and directory listings back.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(Place place) {
  std::string base = "/tmp";
  // An empty TMPDIR counts as unset.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') base = tmp;
  // Overrides TMPDIR; without /dev/shm the base chosen above stays.
  if (place == Place::kMemory && fs::is_directory("/dev/shm")) base = "/dev/shm";
  std::string pattern = base + "/heatloom-test-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable buffer, and `pattern` then holds
  // the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec`, which is dropped here, instead
  // of throwing from a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Keeps a file that cannot be opened (nullopt) apart from an empty one ("").
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened yields no entries, so the result is empty.
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename());
  // Directory iteration has no specified order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
