#include "lib/flags/quote.h"

#include <cstdint>

namespace flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
size_t validSequence(std::string_view s, uint32_t* codePoint) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    *codePoint = (c & 0x1fu) << 6 | (b(1) & 0x3fu);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    if (cont(1, lo, hi) && cont(2)) {
      *codePoint = (c & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
      return 3;
    }
    return 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      *codePoint = (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
      return 4;
    }
  }
  return 0;
}

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Appends the escape of a code point below U+0100 that needs one, and
// reports whether it did. Besides the C0 and C1 controls and DEL, the
// no-break space and the soft hyphen are not printable either.
bool appendEscape(std::string& out, uint32_t r, char quoteMark) {
  switch (r) {
    case '\a':
      out += "\\a";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\v':
      out += "\\v";
      return true;
    case '\\':
      out += "\\\\";
      return true;
  }
  if (r == static_cast<uint32_t>(quoteMark)) {
    out += '\\';
    out += quoteMark;
    return true;
  }
  if (r < 0x20 || r == 0x7f) {
    appendByteEscape(out, static_cast<unsigned char>(r));
    return true;
  }
  if ((r >= 0x80 && r <= 0xa0) || r == 0xad) {
    out += "\\u00";
    out += kHex[r >> 4];
    out += kHex[r & 0xf];
    return true;
  }
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    uint32_t r = 0;
    size_t n = validSequence(text, &r);
    if (n == 0) {
      appendByteEscape(out, static_cast<unsigned char>(text[0]));
      n = 1;
    } else if (!appendEscape(out, r, '"')) {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string quoteChar(unsigned char byte) {
  std::string out = "'";
  if (!appendEscape(out, byte, '\'')) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      out += static_cast<char>(0xc0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  out += '\'';
  return out;
}

}  // namespace flags
