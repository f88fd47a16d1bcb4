// Compares the reader with nlohmann::json over fixed and generated texts: both
// must accept the same texts as numbers and yield the same bits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/json_test_cases.h"

namespace json {
namespace {

struct Verdict {
  bool accepted = false;
  uint64_t bits = 0;
};

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

Verdict ours(const std::string& text) {
  double v = 0;
  Error err;
  if (!parseNumber(text, &v, &err)) return {};
  return {true, bits(v)};
}

Verdict oracle(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_number()) return {};
  double v = j.get<double>();
  // nlohmann keeps "-0" as the integer 0 and so loses its sign.
  if (j.is_number_integer() && v == 0 && text.find('-') != std::string::npos) v = -0.0;
  return {true, bits(v)};
}

// nlohmann takes a NUL byte for the end of the input and skips a leading
// byte order mark; neither is whitespace in a JSON text, so those inputs are
// not compared (the reader's own tests cover them).
bool comparable(const std::string& text) {
  return text.find('\0') == std::string::npos && text.rfind("\xef\xbb\xbf", 0) != 0;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool oneIn(size_t n) { return below(n) == 0; }

  std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }

  std::string space() {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    std::string s;
    for (size_t n = oneIn(2) ? 0 : below(4); n > 0; --n) s += kSpace[below(4)];
    return s;
  }

  // A number-like text, mostly well-formed, with digit counts and exponents
  // that reach the ends of the double range.
  std::string number() {
    std::string s = oneIn(2) ? "-" : "";
    size_t intDigits = oneIn(8) ? below(400) : below(25);
    s += oneIn(6) ? "0" : std::to_string(1 + below(9)) + digits(intDigits);
    if (oneIn(2)) s += "." + digits(oneIn(8) ? 1 + below(1200) : 1 + below(25));
    if (oneIn(2)) {
      s += oneIn(2) ? "e" : "E";
      if (!oneIn(3)) s += oneIn(2) ? "-" : "+";
      s += oneIn(10) ? digits(1 + below(25)) : std::to_string(below(340));
    }
    return space() + s + space();
  }

  // Ties and near-ties around the largest double and the least one.
  std::string boundary() {
    switch (below(5)) {
      case 0:
        return "1.797693134862315" + digits(1 + below(30)) + "e308";
      case 1:
        return std::string(kMaxDoubleMidpoint).substr(0, 1 + below(309)) + digits(below(3));
      case 2:
        return "2.47032822920623272" + digits(below(40)) + "e-324";
      case 3:
        return "4.94065645841246544" + digits(below(40)) + "e-324";
      default:
        return std::string(kHalfLeastDoubleDigits).substr(0, 3 + below(760)) + "e-324";
    }
  }

  // One to three random edits with characters that JSON gives meaning to.
  std::string mutate(std::string s) {
    static const char kAlphabet[] = "0123456789+-.eE \t\n\r\v\"[]{}:,ntrufalsxNI\x80\xff";
    for (size_t n = 1 + below(3); n > 0; --n) {
      char c = kAlphabet[below(sizeof kAlphabet - 1)];
      size_t at = below(s.size() + 1);
      switch (below(3)) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

void expectSame(const std::string& text) {
  if (!comparable(text)) return;
  Verdict a = ours(text), b = oracle(text);
  ASSERT_EQ(a.accepted, b.accepted) << "text: " << text;
  if (a.accepted) {
    ASSERT_EQ(a.bits, b.bits) << "text: " << text;
  }
}

TEST(ParseNumberDifferential, FixedTexts) {
  const std::vector<std::string> texts = {
      "47.5",
      "-5",
      "0",
      "-0",
      "4.75e1",
      "475E-1",
      "1e2",
      "47.5\n",
      " 47.5 ",
      "",
      " ",
      "+5",
      "05",
      ".5",
      "5.",
      "47,5",
      "NaN",
      "Infinity",
      "0x2F",
      "\"47.5\"",
      "[47.5]",
      "{\"t\":47.5}",
      "47.5 48",
      "1e400",
      "1e-400",
      "-1e-400",
      "null",
      "true",
      "false",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "4.9406564584124654e-324",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9007199254740993",
      kOnePlusHalfUlp,
      kMaxDoubleMidpoint,
      kMaxDoubleMidpointMinus,
      std::string(kHalfLeastDoubleDigits) + "e-324",
      std::string(kHalfLeastDoubleDigits) + "1e-324",
      "0." + std::string(5000, '0') + "1e5000",
      "1" + std::string(308, '0'),
      "1" + std::string(309, '0'),
  };
  for (const std::string& t : texts) expectSame(t);
}

TEST(ParseNumberDifferential, GeneratedTexts) {
  Generator gen(20240614);
  for (int i = 0; i < 20000; ++i) {
    std::string s = gen.number();
    expectSame(s);
    expectSame(gen.mutate(s));
  }
  for (int i = 0; i < 5000; ++i) {
    std::string s = gen.boundary();
    expectSame(s);
    expectSame("-" + s);
  }
}

}  // namespace
}  // namespace json
