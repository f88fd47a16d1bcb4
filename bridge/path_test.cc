/*
 * Runs one table of cases through both joinPath and joinPrefix, so the two ways of building a path
 * are held to the same result.
 */
#include "bridge/path.h"

#include <gtest/gtest.h>

namespace heatloom {
namespace {

TEST(JoinPath, CleansLexically) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  // In "a/../.." the first ".." removes "a"; the second has nothing left to back up over and
  // stays, giving "../temp_0".
  const Case cases[] = {
      {"/tmp", "temp_0", "/tmp/temp_0"},
      {"/tmp/", "temp_0", "/tmp/temp_0"},
      {"//tmp", "temp_0", "/tmp/temp_0"},
      {"/var//lib/./sensors/", "temp_0", "/var/lib/sensors/temp_0"},
      {"out", "temp_0", "out/temp_0"},
      {"./out/../data", "temp_0", "data/temp_0"},
      {"a/../..", "temp_0", "../temp_0"},
      {"/", "temp_0", "/temp_0"},
      {"/..", "temp_0", "/temp_0"},
      {"/tmp", "temp_..", "/tmp/temp_.."},
      {"/tmp", "temp_", "/tmp/temp_"},
      {"", "temp_0", "temp_0"},
      {".", "temp_0", "temp_0"},
      {"..", "temp_0", "../temp_0"},
      {"../../a/b/../../..", "temp_0", "../../../temp_0"},
      {"/a/b/../../../../c/.", "temp_0", "/c/temp_0"},
      {"a/b/c/../../..", "temp_0", "temp_0"},
      {"...", "temp_0", ".../temp_0"},
      {"/.hidden/..x/", "temp_0", "/.hidden/..x/temp_0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir;
    // Equal only because each name is one plain element: "temp_.." qualifies, as its dots are not
    // the whole element.
    EXPECT_EQ(joinPrefix(c.dir) + c.name, c.want) << c.dir;
  }
}

}  // namespace
}  // namespace heatloom
