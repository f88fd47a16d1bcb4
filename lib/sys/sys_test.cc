/*
 * Checks the error texts and writeAll() against the real system: the C library's messages, a pipe
 * and a read-only descriptor.
 */
#include "lib/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Sys, ReasonsReadInLowerCase) {
  EXPECT_EQ(sys::systemReason(ENOENT), "no such file or directory");
  EXPECT_EQ(sys::systemReason(EACCES), "permission denied");
  EXPECT_EQ(sys::systemReason(EROFS), "read-only file system");
  // From many threads at once, each gets its own text.
  std::vector<std::thread> threads;
  for (int err : {ENOENT, EACCES, ENOSPC, EISDIR}) {
    threads.emplace_back([err] {
      for (int i = 0; i < 1000; ++i) EXPECT_EQ(sys::systemReason(err), sys::systemReason(err));
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Sys, SystemErrorSaysWhereAndWhat) {
  EXPECT_EQ(sys::systemError("open", "/tmp/temp_0", EACCES), "open /tmp/temp_0: permission denied");
  EXPECT_EQ(sys::systemError("read", ECONNRESET), "read: connection reset by peer");
}

TEST(Sys, WriteAllWritesEverythingOrSaysWhy) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(100'000, 'x');  // more than a pipe holds at once
  std::string got;
  // Has to read while writeAll() runs: with nobody draining the pipe, the write would block once
  // it is full.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_EQ(sys::writeAll(fds[1], data), 0);
  // Closing the write end makes read() return 0, which ends the reader's loop; join() would
  // otherwise wait forever. Only after the join may this thread look at got.
  close(fds[1]);
  reader.join();
  EXPECT_EQ(got, data);
  close(fds[0]);
  int ro = open("/dev/null", O_RDONLY);
  EXPECT_EQ(sys::writeAll(ro, "x"), EBADF);
  close(ro);
}

}  // namespace
