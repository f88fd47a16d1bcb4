#include "lib/text/escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace text {
namespace {

using namespace std::string_literals;  // "..."s keeps NUL bytes

TEST(LogField, EscapesWhatCouldForgeALineOrSteerATerminal) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"", ""},
      {"47.5", "47.5"},
      {"back\\slash \\x41", "back\\slash \\x41"},  // an escape's look-alike stays
      {"x\n2026/12/16 05:31:22 Updated", "x\\x0a2026/12/16 05:31:22 Updated"},
      {"a\rb", "a\\x0db"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"4\0"s + "7", "4\\x007"},
      {"\t\x1f\x7f", "\\x09\\x1f\\x7f"},
      // Printable UTF-8 stays: the degree sign, no-break space, euro sign,
      // U+FFFF, a four-byte character and the last code point.
      {"47.5°C", "47.5°C"},
      {"\xc2\xa0€\xef\xbf\xbf𝄞\xf4\x8f\xbf\xbf", "\xc2\xa0€\xef\xbf\xbf𝄞\xf4\x8f\xbf\xbf"},
      // C1 controls: U+0085 (next line) and U+009B (CSI).
      {"\xc2\x85\xc2\x9b", "\\xc2\\x85\\xc2\\x9b"},
      // Invalid UTF-8, each byte escaped: a stray continuation byte, overlong
      // forms, a surrogate, beyond U+10FFFF, bytes never used, and sequences
      // cut short by the end or by another character.
      {"a\x80z", "a\\x80z"},
      {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82"
       "A\xf0\x9d\x84°",
       "\\xe2\\x82A\\xf0\\x9d\\x84°"},
  };
  for (const Case& c : cases) {
    LogField field(c.raw);
    EXPECT_EQ(field.view(), c.shown) << c.shown;
  }
}

TEST(LogField, PrintableShortTextIsNotCopied) {
  const std::string raw = "homeassistant/sensor/cardvane/0_temperature/state";
  LogField field(raw);
  EXPECT_EQ(field.view().data(), raw.data());
  EXPECT_EQ(field.view().size(), raw.size());
}

// The limit counts escaped bytes; a cut never splits an escape or a
// character, and the marker gives the raw size.
TEST(LogField, CutsAfterTheLastWholeUnitWithinTheLimit) {
  struct Case {
    const char* name;
    std::string raw, shown;
  };
  const std::string nul(1, '\0'), esc4 = "\\x00";
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      {"256 bytes fit", std::string(256, 'a'), std::string(256, 'a')},
      {"257 bytes", std::string(257, 'a'), std::string(256, 'a') + "... (257 bytes)"},
      {"64 escapes fill the limit", times(nul, 64), times(esc4, 64)},
      {"the 65th escape", times(nul, 65), times(esc4, 64) + "... (65 bytes)"},
      {"an escape that would cross the limit", "a" + times(nul, 64),
       "a" + times(esc4, 63) + "... (65 bytes)"},
      {"a character that would cross the limit", std::string(255, 'a') + "°",
       std::string(255, 'a') + "... (257 bytes)"},
      {"300 bytes", std::string(300, '9'), std::string(256, '9') + "... (300 bytes)"},
      {"1 MiB", std::string(1 << 20, 'x'), std::string(256, 'x') + "... (1048576 bytes)"},
  };
  for (const Case& c : cases) {
    LogField field(c.raw);
    EXPECT_EQ(field.view(), c.shown) << c.name;
  }
}

// Independent of LogField's table of first bytes: decodes by the code point
// and checks its range.
bool printableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0 || i + n > s.size() || c > 0xf7) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    i += n;
  }
  return true;
}

// Every "\xNN" turned back into its byte.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\\x" && i + 4 <= s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Random bytes, rich in the ones that matter: what comes out is printable
// UTF-8, bounded, and (without a backslash in the input and without a cut)
// gives the input back.
TEST(LogField, RandomBytesComeOutPrintableBoundedAndReversible) {
  std::mt19937 rng(12345);
  const unsigned char interesting[] = {0x00, 0x0a, 0x1b, 0x7f, 0x80, 0x9b, 0xbf, 0xc0, 0xc2,
                                       0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a'};
  for (int round = 0; round < 20000; ++round) {
    std::string raw(rng() % 80, '\0');
    for (char& c : raw) {
      unsigned r = rng();
      c = static_cast<char>(r % 3 == 0 ? interesting[(r >> 8) % sizeof interesting]
                                       : static_cast<unsigned char>(r >> 8));
      if (c == '\\') c = '/';
    }
    LogField field(raw);
    std::string_view shown = field.view();
    ASSERT_TRUE(printableUtf8(shown)) << testing::PrintToString(raw);
    ASSERT_LE(shown.size(), kFieldLimit + 32);
    if (shown.find("... (") == std::string_view::npos) {
      ASSERT_LE(shown.size(), kFieldLimit);
      ASSERT_EQ(unescape(shown), raw);
    }
  }
}

}  // namespace
}  // namespace text
