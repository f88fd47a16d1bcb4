// The one UTF-8 reader: what the codec checks, the log escapes and the
// quoting of the command line all read a character with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace text {

/// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`
/// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, not
/// cut short), with its code point in `*codePoint`; 0 when `s` is empty or
/// does not start with one. U+0000 is a sequence of length 1.
size_t utf8Sequence(std::string_view s, uint32_t* codePoint);

}  // namespace text
