/*
 * Checks the command-line parser from outside, through the variables it fills, the Result it
 * returns and the help text it builds. The parsing tests and the first help test build a Tool,
 * whose constructor binds its own fields to the options of a Command, then pass it arguments and
 * compare the fields, the Result or the usage text. The table-driven tests do this once per row,
 * so no value carries over from one row to the next. The last test registers its own options to
 * reach defaults that Tool does not have.
 */
#include "lib/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flags {
namespace {

// A small command with every kind of option: text with and without a default,
// an integer, a text and a boolean with shorthands.
struct Tool {
  // The bound fields stand before cmd, so they are destroyed after it and outlive the pointers
  // registered with it.
  std::string host, user, out, zone;
  int64_t port = 0;
  // Starts as true, the opposite of the registered default, so that reading false later proves
  // that addBool stored it.
  bool verbose = true;
  // The trailing spaces and newline matter: the help test expects them to be trimmed, leaving
  // "hosts" and exactly one empty line.
  Command cmd{"tool", "Does things with hosts  \n"};

  Tool() {
    cmd.addText("host", '\0', &host, "localhost", "Host to use");
    cmd.addInt("port", '\0', &port, 1883, "Port");
    cmd.addText("user", '\0', &user, "", "User name");
    cmd.addText("out", 'o', &out, "", "Output");
    cmd.addBool("verbose", 'v', &verbose, false, "Talk more");
    // With neither a default nor a help text, this option shows that its usage line ends right
    // after the type, without padding.
    cmd.addText("zone", '\0', &zone, "", "");
  }

  // Takes the vector by value so that a test can pass a braced list of arguments.
  Command::Result parse(std::vector<std::string_view> args) { return cmd.parse(args); }
};

TEST(FlagsParse, RegistrationStoresTheDefaults) {
  Tool t;
  EXPECT_EQ(t.host, "localhost");
  EXPECT_EQ(t.port, 1883);
  EXPECT_EQ(t.user, "");
  EXPECT_FALSE(t.verbose);
  Command::Result r = t.parse({});
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.help);
  EXPECT_TRUE(r.args.empty());
}

// The rows pin which options take the next argument. A text or integer option takes it whatever it
// looks like, so {"--host", "--", "x"} stores "--" and leaves x positional. A boolean does not, so
// {"--verbose", "false"} sets true and leaves "false" positional. When an option repeats, the last
// value stays: -vv=false first sets verbose and then clears it, and --help=0 undoes an earlier -h.
TEST(FlagsParse, ValueForms) {
  struct Case {
    std::vector<std::string_view> args;
    std::string host, out;
    int64_t port;
    bool verbose, help;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--host=a"}, "a", "", 1883, false, false, {}},
      {{"--host", "a"}, "a", "", 1883, false, false, {}},
      {{"--host="}, "", "", 1883, false, false, {}},
      {{"--host=a=b"}, "a=b", "", 1883, false, false, {}},
      {{"--host", "--port"}, "--port", "", 1883, false, false, {}},
      {{"--host", "-"}, "-", "", 1883, false, false, {}},
      {{"--host", "a", "--host", "b"}, "b", "", 1883, false, false, {}},
      {{"--port", "-1"}, "localhost", "", -1, false, false, {}},
      {{"--port=0x75b", "--port", "99999"}, "localhost", "", 99999, false, false, {}},
      {{"-o", "x"}, "localhost", "x", 1883, false, false, {}},
      {{"-ox"}, "localhost", "x", 1883, false, false, {}},
      {{"-o=x"}, "localhost", "x", 1883, false, false, {}},
      {{"-vo", "x"}, "localhost", "x", 1883, true, false, {}},
      {{"-vv=false"}, "localhost", "", 1883, false, false, {}},
      {{"--verbose", "false"}, "localhost", "", 1883, true, false, {"false"}},
      {{"--verbose=false"}, "localhost", "", 1883, false, false, {}},
      {{"-h"}, "localhost", "", 1883, false, true, {}},
      {{"--help"}, "localhost", "", 1883, false, true, {}},
      {{"-h", "foo"}, "localhost", "", 1883, false, true, {"foo"}},
      {{"-vh"}, "localhost", "", 1883, true, true, {}},
      {{"-h", "--help=0"}, "localhost", "", 1883, false, false, {}},
      {{"-h=false"}, "localhost", "", 1883, false, false, {}},
      {{"a", "--host", "b", "c", "", "-"}, "b", "", 1883, false, false, {"a", "c", "", "-"}},
      {{"help", "completion", "version"},
       "localhost",
       "",
       1883,
       false,
       false,
       {"help", "completion", "version"}},
      {{"--", "--bogus", "-h", "--"}, "localhost", "", 1883, false, false, {"--bogus", "-h", "--"}},
      {{"--host", "--", "x"}, "--", "", 1883, false, false, {"x"}},
  };
  for (const Case& c : cases) {
    // A new Tool per row restores the defaults, which is why rows that leave an option alone
    // expect localhost, 1883 or false for it.
    Tool t;
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    Command::Result r = t.parse(c.args);
    EXPECT_EQ(r.error, "") << line;
    EXPECT_EQ(t.host, c.host) << line;
    EXPECT_EQ(t.out, c.out) << line;
    EXPECT_EQ(t.port, c.port) << line;
    EXPECT_EQ(t.verbose, c.verbose) << line;
    EXPECT_EQ(r.help, c.help) << line;
    EXPECT_EQ(r.args, c.positional) << line;
  }
}

// The expected texts show how much of an argument is repeated. An unknown long option loses its
// value, so --bogus=1 reports --bogus. For shorthands only the letters not yet handled remain, so
// -vxh reports -xh once v is done. The two bytes of é are read as separate letters, so the first
// one, 0xc3, is reported as 'Ã'.
TEST(FlagsParse, ErrorTexts) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"--version"}, "unknown flag: --version"},
      {{"--Host=a"}, "unknown flag: --Host"},
      {{"--hos", "a"}, "unknown flag: --hos"},
      {{"-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"-vxh"}, "unknown shorthand flag: 'x' in -xh"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: 'Ã' in -\xc3\xa9"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"--host"}, "flag needs an argument: --host"},
      {{"a", "--port"}, "flag needs an argument: --port"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vo"}, "flag needs an argument: 'o' in -o"},
      {{"--port", "abc"},
       R"(invalid argument "abc" for "--port" flag: parsing integer "abc": invalid syntax)"},
      {{"--port="}, R"(invalid argument "" for "--port" flag: parsing integer "": invalid syntax)"},
      {{"--port", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "--port" flag: )"
       R"(parsing integer "99999999999999999999": value out of range)"},
      {{"--help=x"},
       R"(invalid argument "x" for "-h, --help" flag: parsing boolean "x": invalid syntax)"},
      {{"-h=x"},
       R"(invalid argument "x" for "-h, --help" flag: parsing boolean "x": invalid syntax)"},
      {{"-v=\t"},
       R"(invalid argument "\t" for "-v, --verbose" flag: parsing boolean "\t": invalid syntax)"},
      // An error anywhere wins over the help option, in either order.
      {{"-h", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus", "-h"}, "unknown flag: --bogus"},
      {{"--help", "x", "--host"}, "flag needs an argument: --host"},
  };
  for (const Case& c : cases) {
    Tool t;
    Command::Result r = t.parse(c.args);
    EXPECT_EQ(r.error, c.error) << c.args[0];
    // Holds even for rows where -h or --help was read before the failing argument: the help result
    // stays false when there is an error.
    EXPECT_FALSE(r.help) << c.args[0];
  }
}

TEST(FlagsParse, StopsAtTheFirstError) {
  Tool t;
  Command::Result r = t.parse({"--port=1", "--bogus", "--host=z"});
  EXPECT_EQ(r.error, "unknown flag: --bogus");
  // The value stored before the error is not rolled back, while the one after it is not read.
  EXPECT_EQ(t.port, 1);
  EXPECT_EQ(t.host, "localhost");
}

// Offsets count bytes within one argument: in --user=s2 the value follows the 7 bytes of
// "--user=", in -oyz the 2 bytes of "-o", and a value that is a whole argument starts at 0. The
// "--user" at index 7 is the value of --host, not an option. Neither -v, given without a value,
// nor --user=no, which follows "--", leaves a span.
TEST(FlagsParse, ReportsWhereEachValueCameFrom) {
  Tool t;
  std::vector<std::string_view> args = {"--user", "s1",     "--user=s2", "-o", "x",        "-oyz",
                                        "--host", "--user", "-v",        "--", "--user=no"};
  Command::Result r = t.parse(args);
  ASSERT_EQ(r.error, "");
  struct Want {
    std::string name;
    size_t arg, offset, length;
  } want[] = {
      {"user", 1, 0, 2}, {"user", 2, 7, 2}, {"out", 4, 0, 1}, {"out", 5, 2, 2}, {"host", 7, 0, 6}};
  // Has to end the test on a mismatch, because the loop below indexes r.values by the size of
  // want.
  ASSERT_EQ(r.values.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.values[i].name, want[i].name) << i;
    EXPECT_EQ(r.values[i].arg, want[i].arg) << i;
    EXPECT_EQ(r.values[i].offset, want[i].offset) << i;
    EXPECT_EQ(r.values[i].length, want[i].length) << i;
  }
  EXPECT_EQ(t.user, "s2");
}

TEST(FlagsHelp, ListsOptionsSortedWithTypesAndRegisteredDefaults) {
  Tool t;
  // Changes the bound variables first, so the text matches only if it shows the registered
  // defaults: port now holds 7, yet the usage must say 1883.
  ASSERT_EQ(t.parse({"--host=other", "--port=7", "-v"}).error, "");
  const std::string usage =
      "Usage:\n"
      "  tool [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help          help for tool\n"
      "      --host string   Host to use (default \"localhost\")\n"
      "  -o, --out string    Output\n"
      "      --port int      Port (default 1883)\n"
      "      --user string   User name\n"
      "  -v, --verbose       Talk more\n"
      "      --zone string\n";
  EXPECT_EQ(t.cmd.usageText(), usage);
  EXPECT_EQ(t.cmd.helpText(), "Does things with hosts\n\n" + usage);
}

TEST(FlagsHelp, QuotesTextDefaultsAndShowsTrueBooleans) {
  std::string s;
  // Needs no initial value, because addBool stores the default in it.
  bool b;
  Command cmd{"x", ""};
  cmd.addText("dir", '\0', &s, "a \"b\"\n", "Dir");
  cmd.addBool("on", '\0', &b, true, "On");
  // No parse has run, so the help option listed here was added by helpText itself. An empty
  // description also drops the empty line before "Usage:".
  EXPECT_EQ(cmd.helpText(),
            "Usage:\n  x [flags]\n\nFlags:\n"
            "      --dir string   Dir (default \"a \\\"b\\\"\\n\")\n"
            "  -h, --help         help for x\n"
            "      --on           On (default true)\n");
}

}  // namespace
}  // namespace flags
