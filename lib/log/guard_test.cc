#include "lib/log/guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "lib/log/log.h"

namespace logging {
namespace {

// Whatever a thread's body throws ends the process with one line and the
// status of a failure that a restart may mend, not std::terminate's abort
// and not 1, which says that the configuration is wrong.
TEST(Guarded, AnExceptionEndsTheProcessWithOneLine) {
  const struct {
    const char* name;
    void (*body)();
    const char* line;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); },
       "Thread t failed: disk on fire\n"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "Thread t failed: out of memory\n"},
      {"not an exception", [] { throw 42; }, "Thread t failed: unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::thread([&] { guarded("t", c.body); }).join(),
                ::testing::ExitedWithCode(kTemporaryFailure),
                std::string("[0-9:/ ]+ ") + c.line + "$");
  }
}

TEST(Guarded, ANormalReturnIsJustThat) {
  int ran = 0;
  std::thread([&] { guarded("t", [&] { ++ran; }); }).join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace logging
