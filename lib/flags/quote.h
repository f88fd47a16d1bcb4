// Quoting of text for error and help messages, in the conventional form of a
// double-quoted (or, for one character, single-quoted) literal with escapes.
#pragma once

#include <string>
#include <string_view>

namespace flags {

/// Returns `text` in double quotes. Printable valid UTF-8 stays as it is;
/// '"' and '\' are escaped with a backslash; BEL, BS, FF, LF, CR, TAB and VT
/// become \a \b \f \n \r \t \v; other bytes below 0x20, 0x7f and every byte
/// of invalid UTF-8 become \xNN; the non-printable code points U+0080..U+00A0
/// and U+00AD become \u00NN.
std::string quote(std::string_view text);

/// Returns the character whose code point is the value of `byte` in single
/// quotes, with the escapes of quote() ('\'' for a quote, '"' unescaped).
/// A byte of 0x80 or above stands for the Latin-1 code point of that value,
/// written in UTF-8: 0xc3 gives 'Ã'.
std::string quoteChar(unsigned char byte);

}  // namespace flags
