/*
 * Checks sys::Result with a value type and with void, on success and on failure.
 */
#include "lib/sys/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/sys/sys.h"

namespace {

sys::Result<size_t> readSome(int err) {
  if (err != 0) return sys::Error{sys::Errc::kSystem, sys::systemError("read", err)};
  return size_t{42};
}

TEST(Result, HoldsTheValueOrTheError) {
  auto good = readSome(0);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 42u);

  auto bad = readSome(ECONNRESET);
  // ASSERT rather than EXPECT: it ends the test here on a success, before error(), which may only
  // be called when !ok().
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, sys::Errc::kSystem);
  EXPECT_EQ(bad.error().text, "read: connection reset by peer");
  EXPECT_EQ(sys::to_string(bad.error().code), "system");

  // A value that can only move, moved out.
  sys::Result<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  // The std::move selects value() &&, which yields an rvalue; the reference from the lvalue
  // overload would need a copy, which unique_ptr forbids.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

TEST(Result, VoidIsNothingOrAnError) {
  sys::Result<void> done;
  EXPECT_TRUE(done.ok());
  sys::Result<void> failed = sys::Error{sys::Errc::kTimeout, "i/o timeout"};
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, sys::Errc::kTimeout);
  EXPECT_EQ(failed.error().text, "i/o timeout");
}

}  // namespace
