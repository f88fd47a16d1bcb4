#include "bridge/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "lib/sys/sys.h"

namespace heatloom {

std::string systemError(std::string_view prefix, std::string_view op, std::string_view path,
                        int error) {
  std::string out;
  out.append(prefix).append(op).append(" ").append(path).append(": ");
  return out.append(sys::systemReason(error));
}

namespace {

constexpr std::string_view kCreateFailed = "failed to create file: ";
constexpr std::string_view kWriteFailed = "failed to write temperature: ";

}  // namespace

std::string writeTemperatureFile(std::string_view filename, int64_t tempMillidegrees) {
  char content[24];
  const size_t length = static_cast<size_t>(
      std::to_chars(content, content + sizeof content, tempMillidegrees).ptr - content);

  // The system call would see a NUL as the end of the path and so open
  // another file than the one named.
  if (std::memchr(filename.data(), '\0', filename.size()) != nullptr) {
    return systemError(kCreateFailed, "open", filename, EINVAL);
  }
  char stackPath[PATH_MAX];
  std::unique_ptr<char[]> heapPath;  // too long for any open; the system says so
  char* path = stackPath;
  if (filename.size() >= sizeof stackPath) {
    heapPath.reset(new char[filename.size() + 1]);
    path = heapPath.get();
  }
  std::memcpy(path, filename.data(), filename.size());
  path[filename.size()] = '\0';

  int fd;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError(kCreateFailed, "open", filename, errno);

  int error = sys::writeAll(fd, std::string_view(content, length));
  close(fd);  // a failing close changes nothing for a file already written
  if (error != 0) return systemError(kWriteFailed, "write", filename, error);
  return {};
}

}  // namespace heatloom
