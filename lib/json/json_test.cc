/*
 * Checks parseNumber against two tables, one of texts with the double each must give and one of
 * texts with the exact reason for refusal, then checks Error::format on its own. Accepted values
 * are compared by bit pattern, refused ones by the text of message() and by the output variable
 * keeping its old value. Each case starts with a fresh Error and a preset output, so no result
 * carries over from the case before.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "lib/json/json_test_cases.h"

namespace json {
namespace {

// Comparing with == would let 0.0 pass for -0.0, since the two are equal as doubles; their bit
// patterns differ in the sign bit. Copying with memcpy reads the representation without breaking
// the aliasing rules.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(ParseNumber, AcceptsNumbersAndRoundsToNearest) {
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"47.5", 47.5},
      {"-5", -5},
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e5", -0.0},
      {"4.75e1", 47.5},
      {"475E-1", 47.5},
      {"1e2", 100},
      {"1E+2", 100},
      {"47.5\n", 47.5},
      {"  47.5  ", 47.5},
      {"\t\r\n47.5\r\n\t ", 47.5},
      {"47.50000000000000000000000000", 47.5},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: tie, to even
      {"1e0000000000000000000000000001", 10},
      {"1.7976931348623157e308", DBL_MAX},
      {"-1.7976931348623157e308", -DBL_MAX},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.2250738585072014e-308", DBL_MIN},
      // Too small for any nonzero double: zero of the same sign.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999999999999", 0.0},
      // Exact ties go to even; anything beyond a tie, however far out, goes up.
      {kOnePlusHalfUlp, 1.0},
      {std::string(kOnePlusHalfUlp) + std::string(2000, '0') + "1", 1.0000000000000002},
      {std::string(kHalfLeastDoubleDigits) + "e-324", 0.0},
      {std::string(kHalfLeastDoubleDigits) + std::string(100, '0') + "1e-324",
       4.9406564584124654e-324},
      {"-" + std::string(kHalfLeastDoubleDigits) + "1e-324", -4.9406564584124654e-324},
      {kMaxDoubleMidpointMinus, DBL_MAX},
  };
  for (const Case& c : cases) {
    // No case wants 12345, so a call that returned true without storing a result would fail the
    // comparison below.
    double got = 12345;
    Error err;
    // Stops the test at the first refusal, as there is then no value to compare. The text is cut
    // to 60 characters because some cases run to thousands of digits.
    ASSERT_TRUE(parseNumber(c.text, &got, &err)) << c.text.substr(0, 60) << ": " << err.message();
    EXPECT_EQ(bits(got), bits(c.want)) << c.text.substr(0, 60) << " gave " << got;
  }
}

TEST(ParseNumber, RejectsWithOneLineReason) {
  struct Case {
    // A std::string rather than a C string, so that a case can hold a NUL byte within its length.
    std::string text;
    const char* reason;
  };
  // Offsets count bytes from zero over the whole text, leading whitespace included: in "47.5 48"
  // the number fills 0 to 3 and the space is 4, so the stray '4' is at 5. A syntax error outranks
  // a wrong kind: "null x" is refused for the 'x', not for being null.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {" \t\r\n", "unexpected end of input"},
      {"-", "unexpected end of input"},
      {"5.", "unexpected end of input"},
      {"1e", "unexpected end of input"},
      {"1e+", "unexpected end of input"},
      {"nul", "unexpected end of input"},
      {"+5", "invalid character '+' at offset 0"},
      {".5", "invalid character '.' at offset 0"},
      {"--1", "invalid character '-' at offset 1"},
      {"1.x", "invalid character 'x' at offset 2"},
      {"1e+x", "invalid character 'x' at offset 3"},
      {"NaN", "invalid character 'N' at offset 0"},
      {"-Infinity", "invalid character 'I' at offset 1"},
      {"nulL", "invalid character 'L' at offset 3"},
      {"'5'", "invalid character '\\'' at offset 0"},
      {"\v47.5", "invalid character '\\x0b' at offset 0"},
      {"\xef\xbb\xbf"
       "1",
       "invalid character '\\xef' at offset 0"},
      {"05", "invalid character '5' after the value at offset 1"},
      {"47,5", "invalid character ',' after the value at offset 2"},
      {"0x2F", "invalid character 'x' after the value at offset 1"},
      {"47.5 48", "invalid character '4' after the value at offset 5"},
      {std::string("47.5\0", 5), "invalid character '\\x00' after the value at offset 4"},
      {"null x", "invalid character 'x' after the value at offset 5"},
      {"\"47.5\"", "expected a number, found a string"},
      {"[47.5]", "expected a number, found an array"},
      {"{\"t\": 47.5}", "expected a number, found an object"},
      {" null ", "expected a number, found null"},
      {"true", "expected a number, found true"},
      {"false", "expected a number, found false"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"1e99999999999999999999", "number out of range"},
      {"1.7976931348623159e308", "number out of range"},
      {kMaxDoubleMidpoint, "number out of range"},  // a tie, to even: 2^1024
      {"1" + std::string(400, '0'), "number out of range"},
  };
  for (const Case& c : cases) {
    double got = 12345;
    Error err;
    EXPECT_FALSE(parseNumber(c.text, &got, &err)) << c.text;
    EXPECT_EQ(err.message(), c.reason) << c.text;
    // A refusal must leave the caller's variable as it was.
    EXPECT_EQ(got, 12345) << c.text;
  }
}

TEST(ParseNumber, ReasonIsCutToTheGivenRoom) {
  // SIZE_MAX gives the longest offset that can be printed. The kind found plays no part in this
  // reason.
  Error err{Error::Code::kInvalidCharacter, Error::Found::kNull, 'x', SIZE_MAX};
  char buf[Error::kMaxLength];
  size_t n = err.format(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "invalid character 'x' at offset " + std::to_string(SIZE_MAX));
  char small[8];
  // Eight bytes hold seven characters and the NUL, and the length returned is that of the cut
  // text, not of the full reason as snprintf would give.
  EXPECT_EQ(err.format(small, sizeof small), 7u);
  EXPECT_STREQ(small, "invalid");
}

}  // namespace
}  // namespace json
