#include "lib/text/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace text {
namespace {

std::string tenths(double value) {
  char out[kTenthsRoom];
  return std::string(out, formatTenths(value, out));
}

std::string printf1(double value) {
  char out[kTenthsRoom];
  int n = snprintf(out, sizeof out, "%.1f", value);
  return std::string(out, static_cast<size_t>(n));
}

TEST(FormatTenths, EdgeCases) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {47.5, "47.5"},
      {-10.0, "-10.0"},
      {0.25, "0.2"},  // an exact tie goes to even
      {0.75, "0.8"},
      {-0.25, "-0.2"},
      {0.05, "0.1"},    // 0.05 is a little above its decimal
      {0.35, "0.3"},    // and 0.35 a little below
      {-0.04, "-0.0"},  // the sign stays on what rounds to zero
      {99.95, "100.0"},
      {std::numeric_limits<double>::denorm_min(), "0.0"},
      {0x1p51 + 0.5, "2251799813685248.5"},
      {0x1p53, "9007199254740992.0"},
      {1e300, printf1(1e300)},
      {std::numeric_limits<double>::max(), printf1(std::numeric_limits<double>::max())},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(tenths(c.value), c.text) << c.value;
}

// Against printf itself: readings as publishers write them (hundredths and
// thousandths), and doubles of every exponent from random bits.
TEST(FormatTenths, AgreesWithPrintf) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 50'000; ++i) {
    const double reading = static_cast<double>(static_cast<int64_t>(random() % 400'000) - 200'000) /
                           (i % 2 == 0 ? 100.0 : 1000.0);
    ASSERT_EQ(tenths(reading), printf1(reading));
    double any = std::bit_cast<double>(random());
    if (std::isnan(any)) continue;
    ASSERT_EQ(tenths(any), printf1(any)) << std::hexfloat << any;
    // And near the ties: halves of tenths, one unit either side.
    const double tie = (static_cast<double>(random() % 2'000'000) + 0.5) / 10.0;
    for (double v : {std::nextafter(tie, 0.0), tie, std::nextafter(tie, 1e9)}) {
      ASSERT_EQ(tenths(v), printf1(v)) << std::hexfloat << v;
    }
  }
}

}  // namespace
}  // namespace text
