#include <gtest/gtest.h>

#include "cmd/heatloom/host.h"

namespace heatloom {
namespace {

TEST(RedactHost, HidesOnlyThePasswordOfTheUserInformation) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"localhost", "localhost"},
      {"", ""},
      {"user@host", "user@host"},
      {"user:secret@host", "user:xxxxx@host"},
      {"user:@host", "user:xxxxx@host"},
      {":secret@host", ":xxxxx@host"},
      {"user:se:cr@et@host", "user:xxxxx@host"},  // the last "@" ends the user information
      {"u:p@[::1]", "u:xxxxx@[::1]"},
      {"u:p@host/x@y", "u:xxxxx@host/x@y"},  // a path does not count
      {"host/u:p@x", "host/u:p@x"},          // the authority ends at "/"
      {"host?u:p@x", "host?u:p@x"},
      {"host#u:p@x", "host#u:p@x"},
      {"ho:st", "ho:st"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace heatloom
