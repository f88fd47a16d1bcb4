#include "bridge/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "bridge/test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace heatloom {
namespace {

using testing::modeOf;
using testing::writeFile;
using testsupport::readFile;
using testsupport::TempDir;

// The behaviours that both styles share, and their texts; the hwmon style's
// files end in a newline.
class BothStyles : public ::testing::TestWithParam<FileStyle> {
 protected:
  std::string write(const std::string& path, int64_t value) {
    return writeTemperatureFile(path, value, GetParam());
  }
  std::string text(const std::string& digits) {
    return GetParam() == FileStyle::kHwmon ? digits + "\n" : digits;
  }
};

INSTANTIATE_TEST_SUITE_P(WriteTemperatureFile, BothStyles,
                         ::testing::Values(FileStyle::kBare, FileStyle::kHwmon),
                         [](const ::testing::TestParamInfo<FileStyle>& info) {
                           return info.param == FileStyle::kHwmon ? "hwmon" : "bare";
                         });

// Sets the file-creation mask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }

 private:
  mode_t previous_;
};

TEST_P(BothStyles, WritesExactlyTheDecimalText) {
  TempDir dir;
  struct Case {
    int64_t value;
    const char* want;
  };
  const Case cases[] = {
      {47500, "47500"},
      {-5000, "-5000"},
      {0, "0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const Case& c : cases) {
    std::string fresh = dir / ("new_" + std::string(c.want));
    EXPECT_EQ(write(fresh, c.value), "");
    EXPECT_EQ(readFile(fresh), text(c.want));
    // A longer old value leaves nothing behind, a shorter one makes room.
    for (const char* before : {"-1234567890123456789012345\n", "1"}) {
      std::string old = dir / "old";
      writeFile(old, before, 0644);
      EXPECT_EQ(write(old, c.value), "");
      EXPECT_EQ(readFile(old), text(c.want)) << before;
    }
  }
  // Nothing else is left in the directory, a temporary name neither.
  EXPECT_EQ(testsupport::listDir(dir.path()).size(), std::size(cases) + 1);
}

// The same inode throughout, whether the value grows or shrinks: a reader
// that keeps the file open reads each new value from offset 0.
TEST_P(BothStyles, RewritesInPlaceForReadersThatKeepItOpen) {
  TempDir dir;
  std::string path = dir / "temp_0";
  ASSERT_EQ(write(path, 5), "");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (int64_t value : {47500, -123456, 0, 1000000, -40}) {
    EXPECT_EQ(write(path, value), "");
    char buf[32];
    ssize_t n = pread(reader, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), text(std::to_string(value)));
  }
  close(reader);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_P(BothStyles, NewFilesFollowTheUmaskExistingOnesKeepTheirBits) {
  TempDir dir;
  {
    Umask mask(022);
    ASSERT_EQ(write(dir / "a", 1), "");
    EXPECT_EQ(modeOf(dir / "a"), 0644);
  }
  {
    Umask mask(0);
    ASSERT_EQ(write(dir / "b", 1), "");
    EXPECT_EQ(modeOf(dir / "b"), 0666);
    writeFile(dir / "c", "9", 0600);
    ASSERT_EQ(write(dir / "c", 1), "");
    EXPECT_EQ(modeOf(dir / "c"), 0600);
    EXPECT_EQ(readFile(dir / "c"), text("1"));
  }
}

// As a user the permission bits bind: a write-only file must also be readable
// (it is opened for both), and a directory without write permission refuses a
// new file.
TEST_P(BothStyles, PermissionDeniedForAnUnprivilegedUser) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string writeOnly = dir / "write_only", own = dir / "own", locked = dir / "locked";
  writeFile(writeOnly, "1234", 0200);
  testing::actorOwns(writeOnly);
  writeFile(own, "1234", 0600);
  testing::actorOwns(own);
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);

  std::string got = testsupport::runUnprivileged([&] {
    return write(writeOnly, 47500) + "|" + write(own, 47500) + "|" +
           write(locked + "/temp_0", 47500);
  });
  EXPECT_EQ(got, "failed to create file: open " + writeOnly + ": permission denied||" +
                     "failed to create file: open " + locked + "/temp_0: permission denied");
  EXPECT_EQ(readFile(writeOnly), "1234");
  EXPECT_EQ(readFile(own), text("47500"));
  EXPECT_EQ(modeOf(locked + "/temp_0"), -1);
}

TEST_P(BothStyles, FailuresSayWhatAndWhere) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "temp_dir").c_str(), 0755), 0);
  writeFile(dir / "temp_0", "1234", 0644);
  const std::string nul = dir / std::string("temp_0\0x", 8);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir / "missing/temp_0",
       "failed to create file: open " + dir / "missing/temp_0" + ": no such file or directory"},
      {dir / "temp_dir", "failed to create file: open " + dir / "temp_dir" + ": is a directory"},
      // The NUL would cut the path short to temp_0, another device's file.
      {nul, "failed to create file: open " + nul + ": invalid argument"},
      // A device is opened (without blocking) but never written.
      {"/dev/full", "failed to create file: open /dev/full: not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.path, 47500), c.want);
  EXPECT_EQ(readFile(dir / "temp_0"), "1234");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 2u);  // nothing created: neither "missing" nor a cut-short file
}

// A write that the system refuses after the open (here a file-size limit of
// 2 bytes, the signal it raises ignored) is the write's failure, for a new
// file and for one that must grow. The hwmon style leaves the old value.
TEST_P(BothStyles, AFailedWriteSaysWrite) {
  TempDir dir;
  const std::string fresh = dir / "temp_0", old = dir / "temp_1";
  writeFile(old, text("1"), 0644);
  testsupport::ChildOutcome child = testsupport::runChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string got = write(fresh, 47500) + "|" + write(old, 47500);
    ::write(STDERR_FILENO, got.data(), got.size());  // a pipe: not bound by the limit
  });
  EXPECT_EQ(child.err, "failed to write temperature: write " + fresh + ": file too large|" +
                           "failed to write temperature: write " + old + ": file too large");
  if (GetParam() == FileStyle::kHwmon) {
    EXPECT_EQ(readFile(old), "1\n");
    EXPECT_EQ(modeOf(fresh), -1);  // never there without its value
    EXPECT_EQ(testsupport::listDir(dir.path()).size(), 1u);
  }
}

// Whoever may write into the output directory must not be able to make the
// service write elsewhere or hang: a link is not followed, a FIFO is not
// written (nor waited on), and neither is changed.
TEST_P(BothStyles, RefusesLinksAndFifosAndLeavesThemAlone) {
  TempDir dir;
  const std::string victim = dir / "victim", link = dir / "temp_2", fifo = dir / "temp_0";
  writeFile(victim, "secret", 0644);
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "temp_3").c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  EXPECT_EQ(write(link, 47500), "failed to create file: open " + link + ": is a symbolic link");
  EXPECT_EQ(write(dir / "temp_3", 47500),
            "failed to create file: open " + dir / "temp_3" + ": is a symbolic link");
  EXPECT_EQ(write(fifo, 47500), "failed to create file: open " + fifo + ": not a regular file");
  EXPECT_EQ(readFile(victim), "secret");
  EXPECT_EQ(modeOf(dir / "nowhere"), -1);  // a dangling link creates nothing either
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file that is not the service's own is not written: a hard link (which
// could be the other name of any file of this user's) and a file of another
// owner are opened, checked and left whole, their content untouched.
TEST_P(BothStyles, RefusesFilesThatAreNotItsOwn) {
  TempDir dir;
  const std::string victim = dir / "victim", linked = dir / "temp_0", foreign = dir / "temp_1";
  writeFile(victim, "secret", 0644);
  ASSERT_EQ(link(victim.c_str(), linked.c_str()), 0);
  writeFile(foreign, "theirs", 0666);
  ASSERT_EQ(chown(foreign.c_str(), testsupport::kNobody, testsupport::kNobody), 0) << "needs root";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {linked, "failed to create file: open " + linked + ": has more than one link"},
      {foreign, "failed to create file: open " + foreign + ": is owned by another user"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.path, 47500), c.want) << c.path;
  EXPECT_EQ(readFile(victim), "secret");
  EXPECT_EQ(readFile(foreign), "theirs");
  EXPECT_EQ(testsupport::listDir(dir.path()),
            (std::vector<std::string>{"temp_0", "temp_1", "victim"}));
}

// A new hwmon file is written under a temporary name and linked into place,
// so it never shows empty; a temporary file that a dead thread of the same
// id left behind does not stop it.
TEST(WriteTemperatureFileHwmon, ANewFileReplacesAStaleTemporaryName) {
  TempDir dir;
  const std::string leftover = dir / (".heatloom-" + std::to_string(gettid()));
  writeFile(leftover, "half", 0600);
  EXPECT_EQ(writeTemperatureFile(dir / "temp_0", -3250, FileStyle::kHwmon), "");
  EXPECT_EQ(readFile(dir / "temp_0"), "-3250\n");
  EXPECT_EQ(testsupport::listDir(dir.path()), std::vector<std::string>{"temp_0"});
}

}  // namespace
}  // namespace heatloom
