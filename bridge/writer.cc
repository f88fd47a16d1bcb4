#include "bridge/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace heatloom {

std::string systemError(std::string_view prefix, std::string_view op, std::string_view path,
                        int error) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text, not always into buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  std::string out;
  out.reserve(prefix.size() + op.size() + path.size() + 4 + std::strlen(text));
  out.append(prefix).append(op).append(" ").append(path).append(": ").append(text);
  char& first = out[out.size() - std::strlen(text)];
  first = static_cast<char>(std::tolower(static_cast<unsigned char>(first)));
  return out;
}

namespace {

constexpr std::string_view kCreateFailed = "failed to create file: ";
constexpr std::string_view kWriteFailed = "failed to write temperature: ";

// Writes all of data, continuing partial writes and repeating interrupted ones;
// 0 on success, else the error number.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress and no error: cannot be completed
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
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

  int fd;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError(kCreateFailed, "open", filename, errno);

  int error = writeAll(fd, content, length);
  close(fd);  // a failing close changes nothing for a file already written
  if (error != 0) return systemError(kWriteFailed, "write", filename, error);
  return {};
}

}  // namespace heatloom
