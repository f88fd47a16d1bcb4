#include "bridge/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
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

std::string createFailed(std::string_view filename, std::string_view what) {
  std::string out(kCreateFailed);
  return out.append("open ").append(filename).append(": ").append(what);
}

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

  // Never through a symbolic link, never blocking: whoever may write into the
  // directory could plant a link to a file of ours, or a FIFO that would hold
  // the delivery thread forever. O_TRUNC touches regular files only.
  int fd;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    struct stat st;
    if (errno == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      return createFailed(filename, "is a symbolic link");
    }
    return systemError(kCreateFailed, "open", filename, errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return createFailed(filename, "not a regular file");
  }

  int error = sys::writeAll(fd, std::string_view(content, length));
  close(fd);  // a failing close changes nothing for a file already written
  if (error != 0) return systemError(kWriteFailed, "write", filename, error);
  return {};
}

}  // namespace heatloom
