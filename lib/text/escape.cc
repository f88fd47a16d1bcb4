#include "lib/text/escape.h"

#include <charconv>
#include <cstring>

namespace text {
namespace {

// The length of the character at the start of `s` when it is kept as it is
// (1 to 4 bytes), or 0 when its first byte is to be escaped.
size_t keptLength(const unsigned char* s, size_t size) {
  const unsigned c = s[0];
  if (c < 0x20 || c == 0x7f) return 0;
  if (c < 0x80) return 1;
  // The range of the second byte depends on the first (RFC 3629): it rules
  // out overlong forms, surrogates and code points above U+10FFFF; C2 80 to
  // C2 9F are the C1 controls.
  size_t length;
  unsigned lo = 0x80, hi = 0xbf;
  if (c == 0xc2) {
    length = 2, lo = 0xa0;
  } else if (c > 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c == 0xe0) {
    length = 3, lo = 0xa0;
  } else if (c == 0xed) {
    length = 3, hi = 0x9f;
  } else if (c >= 0xe1 && c <= 0xef) {
    length = 3;
  } else if (c == 0xf0) {
    length = 4, lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    length = 4;
  } else if (c == 0xf4) {
    length = 4, hi = 0x8f;
  } else {
    return 0;  // a continuation byte, 0xc0, 0xc1, or 0xf5 and above
  }
  if (size < length || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

LogField::LogField(std::string_view raw) {
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t size = raw.size();
  // Most fields are short printable ASCII: nothing to copy.
  size_t i = 0;
  while (i < size && in[i] >= 0x20 && in[i] < 0x7f) ++i;
  if (i == size && size <= kFieldLimit) {
    view_ = raw;
    return;
  }
  char* out = buffer_;
  size_t used = 0;
  for (i = 0; i < size;) {
    const size_t kept = keptLength(in + i, size - i);
    const size_t room = kept > 0 ? kept : 4;
    if (used + room > kFieldLimit) break;
    if (kept > 0) {
      std::memcpy(out + used, in + i, kept);
      i += kept;
    } else {
      out[used] = '\\';
      out[used + 1] = 'x';
      out[used + 2] = kHex[in[i] >> 4];
      out[used + 3] = kHex[in[i] & 0xf];
      ++i;
    }
    used += room;
  }
  if (i < size) {
    static constexpr std::string_view kOpen = "... (", kClose = " bytes)";
    std::memcpy(out + used, kOpen.data(), kOpen.size());
    used += kOpen.size();
    used = static_cast<size_t>(std::to_chars(out + used, out + sizeof buffer_, size).ptr - out);
    std::memcpy(out + used, kClose.data(), kClose.size());
    used += kClose.size();
  }
  view_ = std::string_view(out, used);
}

}  // namespace text
