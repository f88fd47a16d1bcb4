/*
 * Turns option text into integers and booleans and reports failures as text in the result.
 * parseInt strips the sign, lets parseUnsigned read the magnitude in the base its prefix selects,
 * and then applies the signed 64-bit limits. parseUnsigned skips underscores while it adds up the
 * digits and leaves their placement to underscoresOK. On an error the returned value stays 0.
 */
#include "lib/flags/value.h"

#include <cstdint>
#include <limits>

#include "lib/flags/quote.h"

namespace flags {
namespace {

// Setting bit 0x20 maps A-Z to a-z but alters other characters too, so the result is only fit for
// comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

bool isDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Underscores may only stand between digits, or between the base prefix and
// a digit. `s` is the unsigned part with its prefix.
bool underscoresOK(std::string_view s) {
  size_t i = 0;
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigitOf(s[i], hex)) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

enum class Failure { kNone, kSyntax, kRange };

// Reads the unsigned part, its base taken from its prefix.
Failure parseUnsigned(std::string_view s, uint64_t* out) {
  const std::string_view whole = s;
  if (s.empty()) return Failure::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it: "0x" has 2 characters, so it is read as base 8
    // and fails at the x.
    char p = s.size() >= 3 ? lower(s[1]) : '\0';
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return Failure::kSyntax;
    }
    if (d >= base) return Failure::kSyntax;
    // Overflow is reported at once, even when later characters are no digits.
    if (n > (max - d) / base) return Failure::kRange;
    n = n * base + d;
  }
  // Needs the text with its prefix: the underscore in 0x_75b is allowed only because of the 0x
  // before it.
  if (underscores && !underscoresOK(whole)) return Failure::kSyntax;
  *out = n;
  return Failure::kNone;
}

}  // namespace

IntValue parseInt(std::string_view text) {
  IntValue result;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  Failure failure = text.empty() ? Failure::kSyntax : parseUnsigned(s, &magnitude);
  const uint64_t limit = uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of 2^63 is accepted with a minus sign and
  // out of range without one.
  if (failure == Failure::kNone && (negative ? magnitude > limit : magnitude >= limit)) {
    failure = Failure::kRange;
  }
  if (failure != Failure::kNone) {
    result.error = "parsing integer " + quote(text) + ": " +
                   (failure == Failure::kSyntax ? "invalid syntax" : "value out of range");
    return result;
  }
  // Negating while still unsigned avoids signed overflow: for 2^63 the subtraction wraps to 2^63
  // again, which converts to the least int64_t.
  result.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return result;
}

BoolValue parseBool(std::string_view text) {
  BoolValue result;
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    result.value = true;
  } else if (!(text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
               text == "False")) {
    result.error = "parsing boolean " + quote(text) + ": invalid syntax";
  }
  return result;
}

}  // namespace flags
