#include "lib/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace json {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Where the parts of a number lie in the text; its exponent saturates far
// beyond any double's range, so it never overflows.
struct NumberSpan {
  bool negative = false;
  size_t intBegin = 0, intEnd = 0;
  size_t fracBegin = 0, fracEnd = 0;
  int64_t exponent = 0;
};

constexpr int64_t kExponentLimit = 1'000'000'000;

bool fail(Error* err, Error::Code code, size_t offset = 0, unsigned char c = 0) {
  err->code = code;
  err->offset = offset;
  err->character = c;
  return false;
}

bool failAt(std::string_view text, size_t pos, Error* err) {
  if (pos == text.size()) return fail(err, Error::Code::kEndOfInput);
  return fail(err, Error::Code::kInvalidCharacter, pos, static_cast<unsigned char>(text[pos]));
}

// Consumes a run of digits; false when there is not at least one.
bool digits(std::string_view text, size_t* pos, Error* err) {
  if (*pos == text.size() || !isDigit(text[*pos])) return failAt(text, *pos, err);
  while (*pos < text.size() && isDigit(text[*pos])) ++*pos;
  return true;
}

// The grammar of RFC 8259, section 6, starting at a '-' or a digit.
bool scanNumber(std::string_view text, size_t* pos, NumberSpan* span, Error* err) {
  size_t p = *pos;
  if (text[p] == '-') {
    span->negative = true;
    ++p;
  }
  span->intBegin = p;
  if (p < text.size() && text[p] == '0') {
    ++p;
  } else if (p == text.size() || text[p] < '1' || text[p] > '9') {
    return failAt(text, p, err);
  } else if (!digits(text, &p, err)) {
    return false;
  }
  span->intEnd = p;
  span->fracBegin = span->fracEnd = p;
  if (p < text.size() && text[p] == '.') {
    span->fracBegin = ++p;
    if (!digits(text, &p, err)) return false;
    span->fracEnd = p;
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    size_t begin = p;
    if (!digits(text, &p, err)) return false;
    int64_t e = 0;
    for (size_t i = begin; i < p && e < kExponentLimit; ++i) e = e * 10 + (text[i] - '0');
    span->exponent = negative ? -e : e;
  }
  *pos = p;
  return true;
}

// Reads the digits of a number as one sequence, integer part then fraction.
class DigitRun {
 public:
  DigitRun(std::string_view text, const NumberSpan& s)
      : text_(text),
        s_(s),
        intCount_(s.intEnd - s.intBegin),
        count_(intCount_ + s.fracEnd - s.fracBegin) {}
  size_t size() const { return count_; }
  size_t fractionDigits() const { return count_ - intCount_; }
  char operator[](size_t i) const {
    return i < intCount_ ? text_[s_.intBegin + i] : text_[s_.fracBegin + i - intCount_];
  }

 private:
  std::string_view text_;
  const NumberSpan& s_;
  size_t intCount_, count_;
};

// A double midpoint has at most 767 significant digits, so a number cut after
// more than that many digits, with one nonzero digit appended when anything
// nonzero was cut, lies on the same side of every midpoint as the original.
constexpr size_t kKeptDigits = 800;

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Converts the scanned number; false when it rounds beyond the largest double.
bool convert(std::string_view text, const NumberSpan& span, double* out) {
  DigitRun run(text, span);
  size_t first = 0;
  while (first < run.size() && run[first] == '0') ++first;
  if (first == run.size()) {
    *out = span.negative ? -0.0 : 0.0;
    return true;
  }
  size_t last = run.size() - 1;
  while (run[last] == '0') --last;
  // The value is D * 10^e10, D being the n digits from first to last.
  const size_t n = last - first + 1;
  const int64_t e10 = span.exponent - static_cast<int64_t>(run.fractionDigits()) +
                      static_cast<int64_t>(run.size() - 1 - last);

  // Exactly representable digits and power: one correctly rounded operation.
  if (n <= 19 && e10 >= -22 && e10 <= 22) {
    uint64_t m = 0;
    for (size_t i = first; i <= last; ++i) m = m * 10 + static_cast<uint64_t>(run[i] - '0');
    if (m <= (uint64_t{1} << 53)) {
      double v = static_cast<double>(m);
      v = e10 < 0 ? v / kPow10[-e10] : v * kPow10[e10];
      *out = span.negative ? -v : v;
      return true;
    }
  }
  // D * 10^e10 lies in [10^(n-1+e10), 10^(n+e10)).
  const int64_t magnitude = static_cast<int64_t>(n) + e10;
  if (magnitude - 1 >= 309) return false;  // at least 1e309
  if (magnitude <= -324) {                 // below 1e-324, under half the least double
    *out = span.negative ? -0.0 : 0.0;
    return true;
  }
  // Everything else goes to strtod, which glibc rounds correctly, on a short
  // NUL-terminated copy: sign, at most kKeptDigits + 1 digits, exponent.
  char buf[1 + kKeptDigits + 1 + 24];
  char* p = buf;
  if (span.negative) *p++ = '-';
  size_t kept = n <= kKeptDigits ? n : kKeptDigits;
  for (size_t i = 0; i < kept; ++i) *p++ = run[first + i];
  if (kept < n) *p++ = '1';  // the cut digits end with a nonzero one (`last`)
  const size_t written = kept < n ? kept + 1 : kept;
  *p++ = 'e';
  p = std::to_chars(p, buf + sizeof buf - 1, e10 + static_cast<int64_t>(n - written)).ptr;
  *p = '\0';
  double v = std::strtod(buf, nullptr);
  if (std::isinf(v)) return false;
  *out = v;
  return true;
}

// Matches one of the literals true, false, null at `*pos`.
bool scanLiteral(std::string_view text, size_t* pos, std::string_view word, Error* err) {
  for (size_t i = 0; i < word.size(); ++i) {
    size_t p = *pos + i;
    if (p == text.size() || text[p] != word[i]) return failAt(text, p, err);
  }
  *pos += word.size();
  return true;
}

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

// Rejects anything but whitespace after the value that ends at `pos`.
bool atEnd(std::string_view text, size_t pos, Error* err) {
  pos = skipSpace(text, pos);
  if (pos == text.size()) return true;
  return fail(err, Error::Code::kAfterValue, pos, static_cast<unsigned char>(text[pos]));
}

bool notANumber(Error* err, Error::Found found) {
  err->found = found;
  return fail(err, Error::Code::kNotANumber);
}

const char* foundName(Error::Found found) {
  switch (found) {
    case Error::Found::kString:
      return "a string";
    case Error::Found::kNull:
      return "null";
    case Error::Found::kTrue:
      return "true";
    case Error::Found::kFalse:
      return "false";
    case Error::Found::kArray:
      return "an array";
    case Error::Found::kObject:
      return "an object";
  }
  return "something else";
}

}  // namespace

bool parseNumber(std::string_view text, double* out, Error* err) {
  *err = Error{};
  size_t pos = skipSpace(text, 0);
  if (pos == text.size()) return fail(err, Error::Code::kEndOfInput);
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == '-' || isDigit(c)) {
    NumberSpan span;
    if (!scanNumber(text, &pos, &span, err) || !atEnd(text, pos, err)) return false;
    if (!convert(text, span, out)) return fail(err, Error::Code::kOutOfRange);
    return true;
  }
  // Strings, arrays and objects are named by their first character: they are
  // rejected whatever follows, so their inside is not read.
  switch (c) {
    case '"':
      return notANumber(err, Error::Found::kString);
    case '[':
      return notANumber(err, Error::Found::kArray);
    case '{':
      return notANumber(err, Error::Found::kObject);
  }
  struct Literal {
    std::string_view word;
    Error::Found found;
  };
  for (Literal l : {Literal{"null", Error::Found::kNull}, Literal{"true", Error::Found::kTrue},
                    Literal{"false", Error::Found::kFalse}}) {
    if (c != l.word[0]) continue;
    if (!scanLiteral(text, &pos, l.word, err) || !atEnd(text, pos, err)) return false;
    return notANumber(err, l.found);
  }
  return fail(err, Error::Code::kInvalidCharacter, pos, c);
}

size_t Error::format(char* out, size_t size) const {
  char ch[8];
  if (character >= 0x20 && character < 0x7f && character != '\'') {
    std::snprintf(ch, sizeof ch, "%c", character);
  } else if (character == '\'') {
    std::snprintf(ch, sizeof ch, "\\'");
  } else {
    std::snprintf(ch, sizeof ch, "\\x%02x", character);
  }
  int n = 0;
  switch (code) {
    case Code::kNone:
      n = std::snprintf(out, size, "no error");
      break;
    case Code::kEndOfInput:
      n = std::snprintf(out, size, "unexpected end of input");
      break;
    case Code::kInvalidCharacter:
      n = std::snprintf(out, size, "invalid character '%s' at offset %zu", ch, offset);
      break;
    case Code::kAfterValue:
      n = std::snprintf(out, size, "invalid character '%s' after the value at offset %zu", ch,
                        offset);
      break;
    case Code::kNotANumber:
      n = std::snprintf(out, size, "expected a number, found %s", foundName(found));
      break;
    case Code::kOutOfRange:
      n = std::snprintf(out, size, "number out of range");
      break;
  }
  if (n < 0 || size == 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

std::string Error::message() const {
  char buf[kMaxLength];
  return std::string(buf, format(buf, sizeof buf));
}

}  // namespace json
