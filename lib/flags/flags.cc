/*
 * Parses a command line against a table of typed options and renders the help from the same table.
 * The add methods for text, integers and booleans store the default in the caller's variable at
 * once, so parsing overwrites just what the arguments name. parse() hands dashed arguments to
 * parseLong() or parseShorts(), which look the option up, record where its value lies and convert
 * it through set(). Both may advance the shared index when the value is an argument of its own. A
 * non-empty string is an error and ends parsing, while values stored before it stay.
 */
#include "lib/flags/flags.h"

#include <algorithm>
#include <utility>

namespace flags {
namespace {

bool takesValue(const std::variant<std::string*, int64_t*, bool*>& target) {
  return !std::holds_alternative<bool*>(target);
}

std::string trimTrailingSpace(std::string s) {
  size_t end = s.find_last_not_of(" \t\n\v\f\r");
  // Without a character to keep, the whole string goes; "ab \n" is cut at index 2.
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

}  // namespace

Command::Command(std::string name, std::string longDescription)
    : name_(std::move(name)), longDescription_(std::move(longDescription)) {}

void Command::add(Option option) { options_.push_back(std::move(option)); }

void Command::addText(std::string name, char shorthand, std::string* target,
                      std::string defaultValue, std::string help) {
  // Built first, because the next statement moves defaultValue away.
  std::string suffix = defaultValue.empty() ? "" : " (default " + quote(defaultValue) + ")";
  *target = std::move(defaultValue);
  add({std::move(name), shorthand, target, std::move(help), std::move(suffix)});
}

void Command::addInt(std::string name, char shorthand, int64_t* target, int64_t defaultValue,
                     std::string help) {
  std::string suffix = defaultValue == 0 ? "" : " (default " + std::to_string(defaultValue) + ")";
  *target = defaultValue;
  add({std::move(name), shorthand, target, std::move(help), std::move(suffix)});
}

void Command::addBool(std::string name, char shorthand, bool* target, bool defaultValue,
                      std::string help) {
  *target = defaultValue;
  add({std::move(name), shorthand, target, std::move(help), defaultValue ? " (default true)" : ""});
}

// Runs on first use and not in the constructor, so that a help option or an -h that the caller has
// added by then takes precedence.
void Command::ensureHelpOption() {
  if (find("help")) return;
  addBool("help", findShorthand('h') ? '\0' : 'h', &help_, false, "help for " + name_);
}

// Of two options with the same name, the one added first is found.
const Command::Option* Command::find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const Command::Option* Command::findShorthand(char c) const {
  for (const Option& o : options_) {
    // '\0' stands for no shorthand; without the first test a NUL byte in an argument would match
    // such an option.
    if (o.shorthand != '\0' && o.shorthand == c) return &o;
  }
  return nullptr;
}

std::string Command::set(const Option& option, std::string_view value) const {
  std::string reason;
  if (auto* text = std::get_if<std::string*>(&option.target)) {
    (*text)->assign(value);
    return "";
  } else if (auto* integer = std::get_if<int64_t*>(&option.target)) {
    IntValue v = parseInt(value);
    // A failed conversion leaves the target at its earlier value.
    if (v.error.empty()) **integer = v.value;
    reason = std::move(v.error);
  } else {
    BoolValue v = parseBool(value);
    if (v.error.empty()) *std::get<bool*>(option.target) = v.value;
    reason = std::move(v.error);
  }
  if (reason.empty()) return "";
  std::string flagName = "--" + option.name;
  // With shorthand h, the message names "-h, --help"; without one, just the long form.
  if (option.shorthand != '\0') flagName = std::string("-") + option.shorthand + ", " + flagName;
  return "invalid argument " + quote(value) + " for " + quote(flagName) + " flag: " + reason;
}

std::string Command::parseLong(const std::vector<std::string_view>& args, size_t* i,
                               Result* result) {
  std::string_view arg = args[*i];
  std::string_view name = arg.substr(2);
  // Rejects forms such as "---x" and "--=v". A bare "--" does not get here, as parse() handles it
  // first.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return "bad flag syntax: " + std::string(arg);
  }
  size_t eq = name.find('=');
  bool inlineValue = eq != std::string_view::npos;
  if (inlineValue) name = name.substr(0, eq);
  const Option* option = find(name);
  if (!option) return "unknown flag: --" + std::string(name);

  if (inlineValue) {
    // The first "=" splits, so a value may hold more of them: "--a=b=c" has eq 1 and offset 4,
    // which gives "b=c".
    size_t offset = 2 + eq + 1;
    // Recorded before the conversion, so a value that fails to convert is listed too.
    result->values.push_back({option->name, *i, offset, arg.size() - offset});
    return set(*option, arg.substr(offset));
  }
  // A boolean does not take the next argument: in "--help false", "false" is positional.
  if (!takesValue(option->target)) return set(*option, "true");
  if (*i + 1 >= args.size()) return "flag needs an argument: " + std::string(arg);
  // The next argument is the value even if it begins with a dash; moving the index keeps parse()
  // from reading it again.
  ++*i;
  result->values.push_back({option->name, *i, 0, args[*i].size()});
  return set(*option, args[*i]);
}

// Reads a cluster from left to right: booleans are set and passed over, and the first option that
// takes a value uses up the rest. With a boolean h and an integer p, "-hp80" sets h, then p to 80.
std::string Command::parseShorts(const std::vector<std::string_view>& args, size_t* i,
                                 Result* result) {
  std::string_view arg = args[*i];
  for (size_t pos = 1; pos < arg.size();) {
    std::string_view rest = arg.substr(pos);
    const Option* option = findShorthand(rest[0]);
    if (!option) {
      return "unknown shorthand flag: " + quoteChar(static_cast<unsigned char>(rest[0])) + " in -" +
             std::string(rest);
    }
    size_t valueAt;
    // Tested before the option's type, so that a boolean can be given a value as well.
    if (rest.size() >= 2 && rest[1] == '=') {
      valueAt = pos + 2;  // -p=value, -h=false
    } else if (!takesValue(option->target)) {
      if (std::string error = set(*option, "true"); !error.empty()) return error;
      ++pos;
      continue;
    } else if (rest.size() >= 2) {
      valueAt = pos + 1;  // -pvalue
    } else if (*i + 1 < args.size()) {
      ++*i;  // -p value
      result->values.push_back({option->name, *i, 0, args[*i].size()});
      return set(*option, args[*i]);
    } else {
      return "flag needs an argument: " + quoteChar(static_cast<unsigned char>(rest[0])) + " in -" +
             std::string(rest);
    }
    // The offset counts from the start of the argument, not of rest: "-p80" gives offset 2 and
    // length 2.
    result->values.push_back({option->name, *i, valueAt, arg.size() - valueAt});
    return set(*option, arg.substr(valueAt));
  }
  return "";
}

Command::Result Command::parse(const std::vector<std::string_view>& args) {
  ensureHelpOption();
  // Clears what an earlier parse() left; the callers' variables are not reset.
  help_ = false;
  Result result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      result.args.insert(result.args.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    // An empty argument and a lone "-" are positional, and options may still follow them.
    if (arg.size() < 2 || arg[0] != '-') {
      result.args.emplace_back(arg);
      continue;
    }
    result.error = arg[1] == '-' ? parseLong(args, &i, &result) : parseShorts(args, &i, &result);
    if (!result.error.empty()) return result;
  }
  const Option* help = find("help");
  // Reads through the option found, since the caller may have added its own help, perhaps of
  // another type, which is then not consulted.
  if (help && std::holds_alternative<bool*>(help->target)) {
    result.help = *std::get<bool*>(help->target);
  }
  return result;
}

std::string Command::usageText() {
  ensureHelpOption();
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::vector<std::string> starts;
  size_t width = 0;
  for (const Option* o : sorted) {
    // Both beginnings are eight characters wide, so the long names line up.
    std::string start =
        o->shorthand != '\0' ? std::string("  -") + o->shorthand + ", --" : "      --";
    start += o->name;
    if (std::holds_alternative<std::string*>(o->target)) start += " string";
    if (std::holds_alternative<int64_t*>(o->target)) start += " int";
    width = std::max(width, start.size());
    starts.push_back(std::move(start));
  }
  std::string list;
  for (size_t k = 0; k < sorted.size(); ++k) {
    list += starts[k];
    // The longest start gets three spaces: with widths 12 and 16, the padding is 7 and 3. width is
    // the maximum, so the subtraction cannot wrap.
    list.append(width + 3 - starts[k].size(), ' ');
    list += sorted[k]->help + sorted[k]->defaultSuffix + "\n";
  }
  // Trimming also drops the padding after a last option that has no help text.
  return "Usage:\n  " + name_ + " [flags]\n\nFlags:\n" + trimTrailingSpace(std::move(list)) + "\n";
}

std::string Command::helpText() {
  std::string text;
  std::string description = trimTrailingSpace(longDescription_);
  if (!description.empty()) text = description + "\n\n";
  return text + usageText();
}

}  // namespace flags
