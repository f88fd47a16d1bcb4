// heatloom's real root command, parsing a fuzzed argument vector.
//
// Input: the arguments, separated by NUL bytes (a process argument can hold
// no NUL).
//
// Checks:
//  - parsing never crashes, and every error is one of the known forms, with
//    the parts that the form names taken from the arguments;
//  - each value span names bytes of its argument that hold the value stored;
//  - scrubbing the password changes only bytes of password values, to 'x';
//  - the integer syntax agrees with strtoll (base 0) on the texts both read
//    alike: no underscores, no 0o or 0b prefix, no leading white space.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/heatloom/cli.h"
#include "cmd/heatloom/host.h"
#include "cmd/heatloom/run.h"
#include "cmd/heatloom/settings.h"
#include "fuzz/check.h"
#include "lib/flags/flags.h"
#include "lib/flags/value.h"

namespace {

using std::string_view;

constexpr string_view kValueOptions[] = {"mqtt-host",     "mqtt-port", "mqtt-username",
                                         "mqtt-password", "temp-dir",  "device-id"};

bool startsWith(string_view s, string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(string_view s, string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool knownOption(string_view name) {
  if (name == "help") return true;
  for (string_view o : kValueOptions) {
    if (o == name) return true;
  }
  return false;
}

bool anyArg(const std::vector<string_view>& args, auto pred) {
  for (string_view a : args) {
    if (pred(a)) return true;
  }
  return false;
}

void checkIntReason(string_view reason) {
  CHECK(startsWith(reason, "parsing integer \""));
  CHECK(endsWith(reason, "\": invalid syntax") || endsWith(reason, "\": value out of range"));
}

// Every error text of the table, with its parts traced back to the arguments.
void checkError(string_view e, const std::vector<string_view>& args) {
  if (startsWith(e, "unknown flag: --")) {
    string_view name = e.substr(16);
    CHECK(!knownOption(name));
    CHECK(anyArg(args, [&](string_view a) {
      return startsWith(a, "--") && a.substr(2, a.find('=', 2) - 2) == name;
    }));
  } else if (startsWith(e, "unknown shorthand flag: '")) {
    size_t in = e.find("' in -", 25);
    CHECK(in != string_view::npos);
    string_view rest = e.substr(in + 6);
    CHECK(anyArg(args, [&](string_view a) {
      return startsWith(a, "-") && !startsWith(a, "--") && endsWith(a, rest);
    }));
  } else if (startsWith(e, "bad flag syntax: ")) {
    string_view arg = e.substr(17);
    CHECK(startsWith(arg, "---") || startsWith(arg, "--="));
    CHECK(anyArg(args, [&](string_view a) { return a == arg; }));
  } else if (startsWith(e, "flag needs an argument: ")) {
    string_view arg = e.substr(24);
    CHECK(startsWith(arg, "--"));
    bool valueOption = false;
    for (string_view o : kValueOptions) valueOption |= arg.substr(2) == o;
    CHECK(valueOption);
    CHECK(!args.empty() && args.back() == arg);
  } else if (startsWith(e, "invalid argument \"")) {
    constexpr string_view kPort = "\" for \"--mqtt-port\" flag: ";
    constexpr string_view kHelp = "\" for \"-h, --help\" flag: ";
    size_t port = e.find(kPort), help = e.find(kHelp);
    CHECK(port != string_view::npos || help != string_view::npos);
    if (port != string_view::npos) {
      checkIntReason(e.substr(port + kPort.size()));
    } else {
      string_view reason = e.substr(help + kHelp.size());
      CHECK(startsWith(reason, "parsing boolean \""));
      CHECK(endsWith(reason, "\": invalid syntax"));
    }
  } else {
    std::fprintf(stderr, "unknown error form: %.*s\n", static_cast<int>(e.size()), e.data());
    std::abort();
  }
}

// Compares flags::parseInt with strtoll where both read the same syntax.
void checkIntAgainstStrtoll(string_view text) {
  if (text.empty() || text.find('_') != string_view::npos) return;
  string_view digits = text[0] == '+' || text[0] == '-' ? text.substr(1) : text;
  if (startsWith(digits, "0o") || startsWith(digits, "0O") || startsWith(digits, "0b") ||
      startsWith(digits, "0B"))
    return;
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return;

  const std::string s(text);
  errno = 0;
  char* end = nullptr;
  const long long expected = std::strtoll(s.c_str(), &end, 0);
  const bool whole = end == s.c_str() + s.size() && end != s.c_str();
  const flags::IntValue got = flags::parseInt(text);
  if (!whole) {
    CHECK(!got.error.empty());
  } else if (errno == ERANGE) {
    CHECK(endsWith(got.error, "value out of range"));
  } else {
    CHECK(got.error.empty());
    CHECK(got.value == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Each argument in its own allocation, so that a span past its end is seen.
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<string_view> args;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (size > 0) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    const size_t n = static_cast<size_t>((nul ? nul : end) - p);
    storage.emplace_back(new char[n + 1]);
    std::memcpy(storage.back().get(), p, n);
    storage.back()[n] = '\0';
    args.emplace_back(storage.back().get(), n);
    if (!nul) break;
    p = nul + 1;
  }

  heatloom::Settings settings;
  std::unique_ptr<flags::Command> cmd = heatloom::newRootCmd(settings);
  const flags::Command::Result r = cmd->parse(args);

  if (!r.error.empty()) checkError(r.error, args);

  // Positional arguments are arguments, in their order.
  size_t at = 0;
  for (const std::string& positional : r.args) {
    while (at < args.size() && args[at] != positional) ++at;
    CHECK(at < args.size());
    ++at;
  }

  // Each span lies in its argument. The last span of an option holds what the
  // option kept, unless it is the very last span and its conversion failed.
  const heatloom::Settings& s = settings;
  for (const flags::Command::ValueSpan& v : r.values) {
    CHECK(v.arg < args.size());
    CHECK(v.offset <= args[v.arg].size() && v.length <= args[v.arg].size() - v.offset);
  }
  auto lastValue = [&](string_view name, string_view* value) {
    for (size_t i = r.values.size(); i-- > 0;) {
      const flags::Command::ValueSpan& v = r.values[i];
      if (v.name != name) continue;
      *value = args[v.arg].substr(v.offset, v.length);
      return true;
    }
    return false;
  };
  const std::pair<string_view, const std::string*> texts[] = {{"mqtt-host", &s.mqttHost},
                                                              {"mqtt-username", &s.mqttUsername},
                                                              {"mqtt-password", &s.mqttPassword},
                                                              {"temp-dir", &s.tempDir},
                                                              {"device-id", &s.deviceID}};
  string_view value;
  for (const auto& [name, field] : texts) {
    if (lastValue(name, &value)) CHECK(value == *field);
  }
  if (lastValue("mqtt-port", &value)) {
    const flags::IntValue port = flags::parseInt(value);
    if (port.error.empty()) {
      CHECK(port.value == s.mqttPort);
    } else {
      CHECK(r.values.back().name == "mqtt-port");
      CHECK(r.error ==
            "invalid argument " + flags::quote(value) + " for \"--mqtt-port\" flag: " + port.error);
    }
  }

  // Scrubbing touches passwords only, and all of them: the values of
  // --mqtt-password and the password in a host's user information.
  const std::vector<std::string> originals(args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.get());
  heatloom::scrubPassword(r, argv.data());
  for (size_t i = 0; i < originals.size(); ++i) {
    std::vector<bool> secret(originals[i].size(), false);
    for (const flags::Command::ValueSpan& v : r.values) {
      if (v.arg != i) continue;
      if (v.name == "mqtt-password") {
        for (size_t k = 0; k < v.length; ++k) secret[v.offset + k] = true;
      } else if (v.name == "mqtt-host") {
        const string_view host = string_view(originals[i]).substr(v.offset, v.length);
        if (auto password = heatloom::hostPassword(host)) {
          CHECK(password->first + password->second <= host.size());
          for (size_t k = 0; k < password->second; ++k)
            secret[v.offset + password->first + k] = true;
        }
      }
    }
    for (size_t k = 0; k < originals[i].size(); ++k) {
      CHECK(argv[i][k] == (secret[k] ? 'x' : originals[i][k]));
    }
  }

  for (const std::string& a : originals) checkIntAgainstStrtoll(a);
  return 0;
}
