// Conversion of option values from their command-line text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flags {

struct IntValue {
  int64_t value = 0;
  std::string error;  ///< empty on success
};

/// Reads a signed 64-bit integer: an optional sign, an optional base prefix
/// (0x/0X, 0o/0O, 0b/0B; otherwise a leading 0 means base 8), at least one
/// digit of that base, and single underscores between digits or right after
/// the prefix. Errors: `parsing integer "<text>": invalid syntax`
/// and `... value out of range`, with the text quoted as by quote().
IntValue parseInt(std::string_view text);

struct BoolValue {
  bool value = false;
  std::string error;  ///< empty on success
};

/// Reads 1, t, T, TRUE, true, True as true and 0, f, F, FALSE, false, False as
/// false. Error: `parsing boolean "<text>": invalid syntax`.
BoolValue parseBool(std::string_view text);

}  // namespace flags
