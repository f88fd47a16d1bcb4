// The JSON number reader against nlohmann::json: both must accept the same
// texts as numbers and yield the same double, bit for bit (-0 included).
//
// Where nlohmann departs from RFC 8259 the reader must reject: nlohmann
// stops at a NUL byte and skips a leading byte order mark, and neither is
// whitespace in a JSON text. A rejection leaves the output untouched and
// comes with a one-line printable reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/json/json.h"

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

struct Verdict {
  bool accepted = false;
  uint64_t bits = 0;
};

Verdict oracle(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_number()) return {};
  double v = j.get<double>();
  // nlohmann keeps an integer "-0" as the integer 0 and so loses its sign;
  // in an integer text a minus sign can only be the number's own.
  if (j.is_number_integer() && v == 0 && text.find('-') != std::string_view::npos) v = -0.0;
  return {true, bits(v)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const double kUntouched = 12345.678;
  double value = kUntouched;
  json::Error err;
  const bool accepted = json::parseNumber(text, &value, &err);

  if (!accepted) {
    CHECK(bits(value) == bits(kUntouched));
    CHECK(err.code != json::Error::Code::kNone);
    CHECK(err.offset <= text.size());
    char reason[json::Error::kMaxLength];
    const size_t n = err.format(reason, sizeof reason);
    CHECK(n > 0 && n < sizeof reason && reason[n] == '\0');
    for (size_t i = 0; i < n; ++i) CHECK(reason[i] >= 0x20 && reason[i] < 0x7f);
    CHECK(err.message() == std::string_view(reason, n));
  }

  const bool nulByte = text.find('\0') != std::string_view::npos;
  const bool byteOrderMark = text.substr(0, 3) == "\xef\xbb\xbf";
  if (nulByte || byteOrderMark) {
    CHECK(!accepted);
    return 0;
  }

  const Verdict expected = oracle(text);
  if (accepted != expected.accepted) {
    std::fprintf(stderr, "reader %s, nlohmann %s\n", accepted ? "accepts" : "rejects",
                 expected.accepted ? "accepts" : "rejects");
    std::abort();
  }
  if (accepted && bits(value) != expected.bits) {
    std::fprintf(stderr, "reader %.17g (%016llx), nlohmann (%016llx)\n", value,
                 static_cast<unsigned long long>(bits(value)),
                 static_cast<unsigned long long>(expected.bits));
    std::abort();
  }
  return 0;
}
