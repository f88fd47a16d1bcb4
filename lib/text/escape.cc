#include "lib/text/escape.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "lib/text/utf8.h"

namespace text {
namespace {

// The length of the character at the start of `s` when it is kept as it is
// (1 to 4 bytes), or 0 when its first byte is to be escaped: controls, DEL,
// the C1 controls U+0080 to U+009F and whatever is not valid UTF-8.
size_t keptLength(const unsigned char* s, size_t size) {
  const unsigned c = s[0];
  if (c < 0x20 || c == 0x7f) return 0;
  if (c < 0x80) return 1;
  uint32_t cp = 0;
  const size_t length = utf8Sequence({reinterpret_cast<const char*>(s), size}, &cp);
  return cp >= 0x80 && cp <= 0x9f ? 0 : length;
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
