#include "lib/text/utf8.h"

namespace text {

size_t utf8Sequence(std::string_view s, uint32_t* codePoint) {
  if (s.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c = byte(0);
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  }
  // The range of the second byte depends on the first: it rules out overlong
  // forms, surrogates and code points above U+10FFFF.
  size_t length;
  unsigned lo = 0x80, hi = 0xbf;
  uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3, cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4, cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;  // a continuation byte, 0xc0, 0xc1, or 0xf5 and above
  }
  if (s.size() < length || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (i > 1 && (byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  *codePoint = cp;
  return length;
}

}  // namespace text
