// Numbers as text without the C library's formatting machinery.
#pragma once

#include <cstddef>

namespace text {

/// Room that formatTenths() may need: the largest double has 309 integer
/// digits.
constexpr size_t kTenthsRoom = 320;

/// Writes `value` as printf's "%.1f" would (the exact binary value rounded
/// to one decimal, ties to even; "-0.0" for a negative value that rounds to
/// zero; "inf", "-inf", "nan", "-nan") into `out`, which has kTenthsRoom
/// bytes, and returns the end. A reading's range (below 2^53 in magnitude)
/// costs a few integer operations; larger and non-finite values go through
/// snprintf.
char* formatTenths(double value, char* out);

}  // namespace text
