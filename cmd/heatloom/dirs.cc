#include "cmd/heatloom/dirs.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/sys/sys.h"

namespace heatloom {
namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string mkdirError(const std::string& path, int error) {
  return sys::systemError("mkdir", path, error);
}

}  // namespace

std::string makeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? "" : mkdirError(path, ENOTDIR);
  }

  // The parent: the path without its trailing slashes and its last component.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (std::string error = makeDirAll(path.substr(0, start - 1), mode); !error.empty()) {
      return error;
    }
  }

  if (mkdir(path.c_str(), mode) != 0) {
    int error = errno;
    // Another process may have made it meanwhile, or the path ends in "/.".
    if (isDir(path)) return "";
    return mkdirError(path, error);
  }
  return "";
}

}  // namespace heatloom
