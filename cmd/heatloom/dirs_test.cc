/*
 * Runs makeDirAll against real directories below a temporary root. The cases cover what it leaves
 * alone, the mode bits of what it creates, and which path its error names when a step fails. The
 * permission case runs in an unprivileged child.
 */
#include "cmd/heatloom/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace heatloom {
namespace {

namespace fs = std::filesystem;

class MakeDirAll : public ::testing::Test {
 protected:
  // Lets other users pass through the root, which the permission test needs because it runs as
  // nobody.
  void SetUp() override { chmod(root_.path().c_str(), 0755); }

  std::string path(const std::string& rel) const { return root_ / rel; }
  // Includes the set-id and sticky bits, so 01711 is compared in full. A path that cannot be
  // examined gives 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testsupport::TempDir root_;
};

TEST_F(MakeDirAll, LeavesAnExistingDirectoryAndItsBitsAlone) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  ASSERT_EQ(chmod(path("d").c_str(), 01711), 0);
  EXPECT_EQ(makeDirAll(path("d"), 0755), "");
  EXPECT_EQ(modeOf(path("d")), 01711u);
  ASSERT_EQ(symlink(path("d").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(makeDirAll(path("link"), 0755), "");
}

TEST_F(MakeDirAll, CreatesMissingParentsUnderTheUmask) {
  // The masks turn 0755 into 0755 and 0750.
  for (mode_t mask : {022, 027}) {
    SCOPED_TRACE(mask);
    mode_t old = umask(mask);
    std::string base = path("m" + std::to_string(mask));
    std::string error = makeDirAll(base + "/a/b/c", 0755);
    // The umask belongs to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(old);
    ASSERT_EQ(error, "");
    for (const char* sub : {"", "/a", "/a/b", "/a/b/c"}) {
      EXPECT_EQ(modeOf(base + sub), 0755u & ~mask) << sub;
    }
  }
  // Trailing slashes, doubled slashes and a final "." name the same directory.
  EXPECT_EQ(makeDirAll(path("t//u///"), 0755), "");
  // Creating the parent already makes v/w; mkdir on "v/w/." then fails, and makeDirAll accepts it
  // because the directory exists.
  EXPECT_EQ(makeDirAll(path("v/w/."), 0755), "");
  EXPECT_TRUE(fs::is_directory(path("t/u")));
  EXPECT_TRUE(fs::is_directory(path("v/w")));
}

TEST_F(MakeDirAll, NamesTheFirstPathThatFailed) {
  std::ofstream(path("file")) << "x";
  // stat follows the link and finds nothing, but mkdir finds the name taken, hence "file exists".
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  struct Case {
    std::string in, want;
  } cases[] = {
      {path("file"), "mkdir " + path("file") + ": not a directory"},
      {path("file/a/b"), "mkdir " + path("file") + ": not a directory"},
      {"", "mkdir : no such file or directory"},
      {path("dangling"), "mkdir " + path("dangling") + ": file exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(makeDirAll(c.in, 0755), c.want) << c.in;
}

// Root may create anything, so the permission check runs as the user nobody
// and asks the kernel for its real answer.
TEST_F(MakeDirAll, AParentThatCannotBeCreatedIsNamed) {
  // Mode 0555 allows entering but not creating, so the first missing level, locked/a, fails.
  ASSERT_EQ(mkdir(path("locked").c_str(), 0555), 0);
  std::string error =
      testsupport::runUnprivileged([&] { return makeDirAll(path("locked/a/b/c"), 0755); });
  EXPECT_EQ(error, "mkdir " + path("locked/a") + ": permission denied");
  EXPECT_FALSE(fs::exists(path("locked/a")));
}

}  // namespace
}  // namespace heatloom
