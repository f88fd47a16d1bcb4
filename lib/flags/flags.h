// A command-line parser for a command without subcommands: long options
// (--name, --name=value, --name value), one-letter shorthands after a single
// dash (-h, -abc, -p=value, -pvalue, -p value), typed values bound to the
// caller's variables, and generated help and usage texts.
//
// Parsing stops at the first error; every error is one line of text. A help
// option (--help, -h) is added when the command is parsed or its help is shown,
// unless the caller defined an option named help itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/flags/quote.h"
#include "lib/flags/value.h"

namespace flags {

class Command {
 public:
  /// `name` appears in the usage line and the help option's text;
  /// `longDescription` opens the help text.
  Command(std::string name, std::string longDescription);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// Registers a text option and stores `defaultValue` in `*target`.
  /// `shorthand` is the one-letter form, or '\0' for none. `*target` must
  /// outlive the command. Names and shorthands must be unique.
  void addText(std::string name, char shorthand, std::string* target, std::string defaultValue,
               std::string help);
  /// Registers a signed 64-bit integer option; see addText.
  void addInt(std::string name, char shorthand, int64_t* target, int64_t defaultValue,
              std::string help);
  /// Registers a boolean option, which takes no separate value: --name sets
  /// it, --name=value gives it one; see addText.
  void addBool(std::string name, char shorthand, bool* target, bool defaultValue, std::string help);

  /// The bytes [offset, offset + length) of args[arg] held a value that was
  /// stored for the option `name`.
  struct ValueSpan {
    std::string name;
    size_t arg = 0;
    size_t offset = 0;
    size_t length = 0;
  };

  struct Result {
    std::string error;              ///< the first error, empty when every argument was accepted
    bool help = false;              ///< the help option ended up set
    std::vector<std::string> args;  ///< positional arguments in order
    std::vector<ValueSpan> values;  ///< where each value given (up to the error) came from
  };

  /// Parses `args` (without the program name), storing each value in its
  /// variable as soon as it is read. An argument "--" ends the options.
  Result parse(const std::vector<std::string_view>& args);

  /// The long description, an empty line and the usage text.
  std::string helpText();
  /// "Usage:", the usage line and the option list, ending with a newline.
  std::string usageText();

  const std::string& name() const { return name_; }

 private:
  using Target = std::variant<std::string*, int64_t*, bool*>;
  struct Option {
    std::string name;
    char shorthand;
    Target target;
    std::string help;
    std::string defaultSuffix;  // " (default ...)" or empty
  };

  void add(Option option);
  void ensureHelpOption();
  const Option* find(std::string_view name) const;
  const Option* findShorthand(char c) const;
  // Converts and stores `value`; returns the error text or "".
  std::string set(const Option& option, std::string_view value) const;
  // Handles one argument that begins with "--" or "-"; may consume the next.
  std::string parseLong(const std::vector<std::string_view>& args, size_t* i, Result* result);
  std::string parseShorts(const std::vector<std::string_view>& args, size_t* i, Result* result);

  std::string name_;
  std::string longDescription_;
  std::vector<Option> options_;
  bool help_ = false;
};

}  // namespace flags
