/*
 * Pins the accepted and rejected spellings of option values and the escapes used when text is
 * quoted in a message. Tables feed parseInt, parseBool, quote and quoteChar one input at a time
 * and compare the value or the error. The loops over bad input build the expected message with
 * quote() itself, so the escapes are checked separately by the quoting tests.
 */
#include "lib/flags/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/flags/quote.h"

namespace flags {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 1883 recurs as one number in several bases: 0x75b is 7*256 + 5*16 + 11, and 0o3533 is 3*512 +
// 5*64 + 3*8 + 3. A leading 0 alone also selects base 8, so 010 is 8.
TEST(FlagsParseInt, AcceptsEveryBaseSignAndUnderscoreForm) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"1883", 1883},
      {"+1883", 1883},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"0x75b", 1883},
      {"0X75B", 1883},
      {"0x_75b", 1883},
      {"0o3533", 1883},
      {"0O3533", 1883},
      {"0o_3533", 1883},
      {"03533", 1883},
      {"010", 8},
      {"0755", 493},
      {"0_7", 7},
      {"0b11101011011", 1883},
      {"0B111_0101_1011", 1883},
      {"1_883", 1883},
      {"1_8_8_3", 1883},
      {"99999", 99999},
      {"-0x_ff", -255},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-0x8000000000000000", kMin},
      {"0x7fff_ffff_ffff_ffff", kMax},
  };
  for (const Case& c : cases) {
    IntValue v = parseInt(c.text);
    EXPECT_EQ(v.error, "") << c.text;
    EXPECT_EQ(v.value, c.want) << c.text;
  }
}

// 01883 fails because its leading 0 selects base 8, where 8 is no digit. Spaces are not skipped on
// either side, and a second sign is not accepted.
TEST(FlagsParseInt, RejectsBadSyntax) {
  const char* cases[] = {
      "",      "+",      "-",      "abc",    "01883", "1883.0", " 1883", "1883 ",    "1e3", "_1883",
      "1883_", "1__883", "0x",     "0b",     "0o",    "0x_",    "0xg",   "0b2",      "0o8", "++1",
      "+-1",   "1,883",  "0x75b_", "0_x75b", "1_",    "-_1",    "0x__1", "\xc3\xa9",
  };
  for (const char* text : cases) {
    IntValue v = parseInt(text);
    EXPECT_EQ(v.error, "parsing integer " + quote(text) + ": invalid syntax") << text;
  }
  // Spelled out in full, so the message is also checked without quote() building the expectation.
  EXPECT_EQ(parseInt("abc").error, "parsing integer \"abc\": invalid syntax");
}

// Two limits are met here: 0x10000000000000000 is 2^64 and overflows while its digits are read,
// whereas 9223372036854775808 is 2^63, which fits the unsigned magnitude and is refused afterwards
// for want of a minus sign.
TEST(FlagsParseInt, RejectsValuesOutsideTheRange) {
  const char* cases[] = {
      "99999999999999999999",
      "9223372036854775808",
      "-9223372036854775809",
      "0x8000000000000000",
      "0x10000000000000000",
      "-0x8000000000000001",
      // The overflow is found before the stray character that follows it.
      "99999999999999999999x",
  };
  for (const char* text : cases) {
    IntValue v = parseInt(text);
    EXPECT_EQ(v.error, "parsing integer " + quote(text) + ": value out of range") << text;
  }
  EXPECT_EQ(parseInt("99999999999999999999").error,
            "parsing integer \"99999999999999999999\": value out of range");
}

TEST(FlagsParseBool, AcceptsTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBool(t).error, "") << t;
    EXPECT_TRUE(parseBool(t).value) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(f).error, "") << f;
    EXPECT_FALSE(parseBool(f).value) << f;
  }
  // Spellings are compared whole, so the mixed case of tRUE and the leading space in " true" are
  // both refused.
  for (const char* bad : {"", "x", "yes", "tRUE", "2", " true"}) {
    EXPECT_EQ(parseBool(bad).error, "parsing boolean " + quote(bad) + ": invalid syntax") << bad;
  }
}

TEST(FlagsQuote, EscapesLikeADoubleQuotedLiteral) {
  struct Case {
    // A std::string and not a char pointer, so the row that begins with a zero byte keeps its
    // length of 4.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc --x=1", R"("abc --x=1")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é€😀", "\"é€😀\""},
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},      // C1 controls
      {"\xc2\xa0\xc2\xad", R"("\u00a0\u00ad")"},      // no-break space, soft hyphen
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xff\xfe", R"("\xff\xfe")"},                  // never valid
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"a\xe2\x82z", R"("a\xe2\x82z")"},              // cut short by an ASCII byte
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Here the single quote takes the backslash and the double quote stays bare. Bytes from 0x80 up
// are code points, not UTF-8 pieces: 0xe9 gives 'é', while the unprintable 0x80 and 0xa0 are
// escaped.
TEST(FlagsQuote, QuotesOneByteAsACharacter) {
  struct Case {
    unsigned char in;
    std::string want;
  } cases[] = {
      {'m', "'m'"},          {'\'', R"('\'')"}, {'"', "'\"'"},       {'\\', R"('\\')"},
      {'\n', R"('\n')"},     {0, R"('\x00')"},  {0x7f, R"('\x7f')"}, {0x80, R"('\u0080')"},
      {0xa0, R"('\u00a0')"}, {0xc3, "'Ã'"},     {0xe9, "'é'"},       {0xff, "'ÿ'"},
  };
  // The cast makes a failure message show the byte as a number instead of a raw character.
  for (const Case& c : cases) EXPECT_EQ(quoteChar(c.in), c.want) << int(c.in);
}

}  // namespace
}  // namespace flags
