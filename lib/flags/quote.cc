#include "lib/flags/quote.h"

#include <cstdint>

#include "lib/text/utf8.h"

namespace flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
    size_t n = text::utf8Sequence(text, &r);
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
