#include "bridge/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "lib/sys/sys.h"

namespace heatloom {

namespace {

// The effective uid, asked once rather than for every reading: the service
// never changes its user. A child of fork() may (the tests' unprivileged
// runs do), so it forgets the value and asks again.
std::atomic<int64_t> knownEuid{-1};

uid_t effectiveUid() {
  static const bool forgottenInChildren =
      pthread_atfork(nullptr, nullptr, [] { knownEuid.store(-1, std::memory_order_relaxed); }) == 0;
  int64_t euid = knownEuid.load(std::memory_order_relaxed);
  if (euid < 0 || !forgottenInChildren) {
    euid = geteuid();
    knownEuid.store(euid, std::memory_order_relaxed);
  }
  return static_cast<uid_t>(euid);
}

}  // namespace

const char* refusal(const struct stat& st) {
  if (st.st_nlink > 1) return kMoreThanOneLink;
  if (st.st_uid != effectiveUid()) return kOwnedByAnotherUser;
  return nullptr;
}

namespace {

// "<prefix><op> <path>: <reason>", the texts every failure of the writer returns.
std::string systemError(std::string_view prefix, std::string_view op, std::string_view path,
                        int error) {
  return std::string(prefix) + sys::systemError(op, path, error);
}

constexpr std::string_view kCreateFailed = "failed to create file: ";
constexpr std::string_view kWriteFailed = "failed to write temperature: ";

std::string createFailed(std::string_view filename, std::string_view what) {
  std::string out(kCreateFailed);
  return out.append("open ").append(filename).append(": ").append(what);
}

int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The text of an open of `path` that failed with `error`.
std::string openFailed(std::string_view filename, const char* path, int error) {
  struct stat st;
  if (error == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    return createFailed(filename, "is a symbolic link");
  }
  return systemError(kCreateFailed, "open", filename, error);
}

// Never through a symbolic link, never blocking: whoever may write into the
// directory could plant a link to a file of ours, or a FIFO that would hold
// the delivery thread forever.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why the file open as `fd` is not ours to write, or nullptr when it is;
// sets its size then. Closes `fd` when it is not.
const char* notOurs(int fd, off_t* size) {
  struct stat st;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else {
    why = refusal(st);
  }
  if (why != nullptr) {
    close(fd);
    return why;
  }
  *size = st.st_size;
  return nullptr;
}

// The existing file `fd` (at offset 0) made to hold `text`, the same inode.
std::string rewriteInPlace(std::string_view filename, int fd, std::string_view text) {
  off_t size = 0;
  if (const char* why = notOurs(fd, &size)) return createFailed(filename, why);
  const auto length = static_cast<off_t>(text.size());
  int error = 0;
  // The kernel sets a file's new end only after it has copied the bytes of a
  // write that lengthens it, and a read in between takes the new bytes cut
  // at the old end: a first line without its newline. Lengthened first (with
  // zeros after the old line, which stays whole), the file keeps its end
  // while the text goes in.
  if (length > size && ftruncate(fd, length) != 0) error = errno;
  if (error == 0) error = sys::writeAll(fd, text);
  // Until this cut, the old text's tail follows the new first line.
  if (error == 0 && length < size && ftruncate(fd, length) != 0) error = errno;
  close(fd);
  if (error != 0) return systemError(kWriteFailed, "write", filename, error);
  return {};
}

// A new file holding `text` at `path`, which never shows without it: written
// under a temporary name beside it, then linked to `path`. Sets `taken`
// instead when another file got the name first.
std::string createLinked(std::string_view filename, const char* path, std::string_view text,
                         bool* taken) {
  // A thread id names one living thread, so no one else writes under this
  // name; one left behind by a thread long dead is ours to replace.
  const char* slash = std::strrchr(path, '/');
  std::string temp(path, slash == nullptr ? 0 : static_cast<size_t>(slash - path + 1));
  temp.append(".heatloom-").append(std::to_string(gettid()));
  int fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0) {
    fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return systemError(kCreateFailed, "open", filename, errno);
  const int error = sys::writeAll(fd, text);
  close(fd);
  const int linkError = error == 0 && link(temp.c_str(), path) != 0 ? errno : 0;
  unlink(temp.c_str());
  if (error != 0) return systemError(kWriteFailed, "write", filename, error);
  if (linkError == EEXIST) {
    *taken = true;
    return {};
  }
  if (linkError != 0) return systemError(kCreateFailed, "link", filename, linkError);
  return {};
}

std::string writeHwmon(std::string_view filename, const char* path, std::string_view text) {
  for (bool retried = false;; retried = true) {
    int fd = openRetrying(path, kOpenFlags);
    if (fd >= 0) return rewriteInPlace(filename, fd, text);
    if (errno != ENOENT || retried) return openFailed(filename, path, errno);
    bool taken = false;
    std::string error = createLinked(filename, path, text, &taken);
    if (!taken) return error;
  }
}

}  // namespace

std::string writeTemperatureFile(std::string_view filename, int64_t tempMillidegrees,
                                 FileStyle style) {
  char content[24];
  size_t length = static_cast<size_t>(
      std::to_chars(content, content + sizeof content, tempMillidegrees).ptr - content);
  if (style == FileStyle::kHwmon) content[length++] = '\n';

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
  if (style == FileStyle::kHwmon) return writeHwmon(filename, path, {content, length});

  // Opened without O_TRUNC: whether the file may be written at all is known
  // only once it is open, and a file that is not ours keeps its content.
  int fd = openRetrying(path, kOpenFlags | O_CREAT);
  if (fd < 0) return openFailed(filename, path, errno);
  off_t size;
  if (const char* why = notOurs(fd, &size)) return createFailed(filename, why);

  // A new file is empty already: one system call less on the first reading.
  int error = size > 0 && ftruncate(fd, 0) != 0 ? errno : 0;
  if (error == 0) error = sys::writeAll(fd, std::string_view(content, length));
  close(fd);  // a failing close changes nothing for a file already written
  if (error != 0) return systemError(kWriteFailed, "write", filename, error);
  return {};
}

}  // namespace heatloom
