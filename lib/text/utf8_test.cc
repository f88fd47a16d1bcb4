#include "lib/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace text {
namespace {

TEST(Utf8Sequence, TakesWellFormedCharactersOnly) {
  struct Case {
    std::string bytes;
    size_t length;       // 0: not a sequence
    uint32_t codePoint;  // when length > 0
  } cases[] = {
      {"", 0, 0},
      {std::string("\0", 1), 1, 0},
      {"A tail", 1, 'A'},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},  // the smallest two-byte form
      {"\xc2\xb0", 2, 0xb0},  // the degree sign
      {"\xdf\xbf", 2, 0x7ff},
      {"\xc0\x80", 0, 0},  // overlong U+0000
      {"\xc1\xbf", 0, 0},  // overlong U+007F
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe0\x9f\xbf", 0, 0},  // overlong
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xed\xa0\x80", 0, 0},  // a surrogate
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},          // a stray continuation byte
      {"\xe2\x82", 0, 0},      // cut short
      {"\xe2\x28\xa1", 0, 0},  // a second byte that is no continuation
      {"\xe2\x82\x28", 0, 0},  // nor a third
      {"\xf0\x9f\x98\x28", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    uint32_t codePoint = 0xdead;
    EXPECT_EQ(utf8Sequence(c.bytes, &codePoint), c.length);
    if (c.length > 0) {
      EXPECT_EQ(codePoint, c.codePoint);
    }
  }
}

}  // namespace
}  // namespace text
