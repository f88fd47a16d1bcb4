#include "lib/text/number.h"

#include <bit>
#include <cstdint>
#include <cstdio>

namespace text {

char* formatTenths(double value, char* out) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  // value = ±mantissa × 2^exponent, exactly.
  const uint64_t mantissa = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int exponent = (biased == 0 ? 1 : biased) - 1075;
  // Tenths = mantissa × 10 × 2^exponent, rounded to nearest, ties to even.
  // mantissa × 10 < 2^57, so a shift left of up to 6 stays within 64 bits.
  if (biased == 0x7ff || exponent > 6) {
    return out + snprintf(out, kTenthsRoom, "%.1f", value);
  }
  const uint64_t scaled = mantissa * 10;
  uint64_t tenths;
  if (exponent >= 0) {
    tenths = scaled << exponent;
  } else if (exponent <= -64) {
    tenths = 0;  // below a twentieth
  } else {
    const int shift = -exponent;
    tenths = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
  }
  char digits[24];
  char* d = digits + sizeof digits;
  *--d = static_cast<char>('0' + tenths % 10);
  *--d = '.';
  uint64_t whole = tenths / 10;
  do {
    *--d = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (negative) *out++ = '-';
  for (; d < digits + sizeof digits; ++d) *out++ = *d;
  return out;
}

}  // namespace text
