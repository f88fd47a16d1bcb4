// Text from outside (a topic, a payload) as a log line may show it: escaped,
// so that it can neither end the line nor steer a terminal, and bounded, so
// that one field cannot make a line of any length.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

/// Bytes of escaped text that a field keeps before it is cut.
constexpr size_t kFieldLimit = 256;

/// `raw` escaped and cut, held on the stack. Escaped as "\xNN" (two
/// lower-case hexadecimal digits): each byte below 0x20, the byte 0x7f, each
/// byte of a C1 control character (U+0080 to U+009F, which some terminals take
/// as the start of a control sequence) and each byte that is not part of
/// valid UTF-8 (stray continuation bytes, overlong forms, surrogates, code
/// points above U+10FFFF, sequences cut short). Everything else, printable
/// UTF-8 and the backslash included, stays as it is. When the escaped text is
/// longer than kFieldLimit bytes, it is cut after the last whole character or
/// escape that fits and followed by "... (<size of raw> bytes)". Text that
/// needs neither is not copied: view() is `raw` itself. Allocates nothing.
class LogField {
 public:
  explicit LogField(std::string_view raw);
  LogField(const LogField&) = delete;
  LogField& operator=(const LogField&) = delete;

  std::string_view view() const { return view_; }

 private:
  // The escapes and the marker's "... (18446744073709551615 bytes)".
  char buffer_[kFieldLimit + 32];
  std::string_view view_;
};

}  // namespace text
