#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "lib/sys/result.h"
#include "lib/sys/sys.h"

// Counts the allocations of this test binary, to show that a success costs
// none.
namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

sys::Result<size_t> readSome(int err) {
  if (err != 0) return sys::Error{sys::Errc::kSystem, sys::systemError("read", err)};
  return size_t{42};
}

TEST(Result, SuccessAllocatesNothing) {
  int succeeded = 0;
  const long before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    auto r = readSome(0);
    sys::Result<void> v;
    succeeded += r.ok() && v.ok();
  }
  const long allocated = allocations.load() - before;
  EXPECT_EQ(succeeded, 100);
  EXPECT_EQ(allocated, 0);
  // The counter sees the text of an error, which is where the cost goes.
  const long beforeError = allocations.load();
  auto failed = readSome(ECONNRESET);
  EXPECT_GT(allocations.load() - beforeError, 0);
  EXPECT_FALSE(failed.ok());
}

}  // namespace
