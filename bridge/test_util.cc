#include "bridge/test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/heatloom/log.h"

namespace heatloom::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/heatloom-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

int modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

void actorOwns(const std::string& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

std::string runUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      out = "could not drop to nobody";
    } else {
      out = fn();
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

LogCapture::LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) { previous_ = setLogFd(fd_); }

LogCapture::~LogCapture() {
  setLogFd(previous_);
  close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string LogCapture::messages() const {
  // "YYYY/MM/DD HH:MM:SS " before each message.
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  std::string all = text(), out;
  for (size_t pos = 0; pos < all.size();) {
    for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
      char c = pos + i < all.size() ? all[pos + i] : '\0';
      bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
      if (!ok) {
        ADD_FAILURE() << "no stamp at offset " << pos << " of: " << all;
        return out;
      }
    }
    pos += sizeof kShape - 1;
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    out.append(all, pos, nl - pos).push_back('\n');
    pos = nl + 1;
  }
  return out;
}

}  // namespace heatloom::testing
