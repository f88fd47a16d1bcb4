// A strict reader for JSON texts (RFC 8259) whose value must be a number.
//
// The whole input must be exactly one JSON text: optional whitespace (space,
// tab, line feed, carriage return and nothing else), one value, optional
// whitespace. Every kind of value is recognised well enough to name it in the
// reason for its rejection, but only a number is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

/// Why a text was rejected. Filling it in costs nothing; the one-line text is
/// formed only when asked for.
struct Error {
  enum class Code : uint8_t {
    kNone,
    kEndOfInput,        ///< "unexpected end of input"
    kInvalidCharacter,  ///< "invalid character 'x' at offset 3"
    kAfterValue,        ///< "invalid character 'x' after the value at offset 5"
    kNotANumber,        ///< "expected a number, found a string"
    kOutOfRange,        ///< "number out of range"
  };
  /// The kind of value found where a number was expected.
  enum class Found : uint8_t { kString, kNull, kTrue, kFalse, kArray, kObject };

  /// Room that format() needs for any reason, with its terminating NUL.
  static constexpr size_t kMaxLength = 96;

  Code code = Code::kNone;
  Found found = Found::kNull;   ///< for kNotANumber
  unsigned char character = 0;  ///< for kInvalidCharacter and kAfterValue
  size_t offset = 0;            ///< byte offset of `character` in the text

  /// Writes the reason into `out` (NUL-terminated, cut to `size`) and returns
  /// its length. Bytes that are not printable ASCII show as '\xNN'.
  size_t format(char* out, size_t size) const;
  std::string message() const;
};

/// Reads `text` as one JSON text holding a number and stores the nearest
/// double (ties to even) in `*out`. Any number of digits is allowed. A number
/// too small in magnitude for any nonzero double gives zero of its sign.
/// Returns false and fills `*err` when the text is no JSON text, holds another
/// kind of value, or holds a number that rounds beyond the largest finite
/// double; `*out` is then untouched. Allocates nothing.
bool parseNumber(std::string_view text, double* out, Error* err);

}  // namespace json
