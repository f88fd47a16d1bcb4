/*
 * Exercises the command line at two levels. The Binary tests start the built program as a child
 * process and compare its exit status, standard output and logged lines, which fixes the order of
 * start-up: arguments, then environment, then settings log, directory and connection. The RootCmd
 * tests stay in the test process: one parses arguments straight into a Settings, the other hands a
 * hand-built argument block to the entry point and checks which bytes were overwritten.
 */
#include "cmd/heatloom/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/heatloom/execute.h"
#include "cmd/heatloom/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/log_line.h"
#include "tests/support/temp_dir.h"

namespace heatloom {
namespace {

namespace fs = std::filesystem;

// Flags are listed by name, not in the order newRootCmd registers them. A default is shown only
// where it is not empty, with text quoted and numbers bare.
const std::string kHelp =
    "Monitor GPU temperatures from Home Assistant MQTT and write to sysfs format files for "
    "Fenmoor integration\n"
    "\n"
    "Usage:\n"
    "  heatloom [flags]\n"
    "\n"
    "Flags:\n"
    "      --device-id string       Specific GPU device ID to monitor (leave empty to monitor all "
    "devices)\n"
    "  -h, --help                   help for heatloom\n"
    "      --mqtt-host string       MQTT broker host (default \"localhost\")\n"
    "      --mqtt-password string   MQTT password\n"
    "      --mqtt-port int          MQTT broker port (default 1883)\n"
    "      --mqtt-username string   MQTT username\n"
    "      --temp-dir string        Directory to write temperature files (default \"/tmp\")\n";
// Parse errors print the usage without the description. This relies on kHelp standing above it,
// since globals in one source file are initialised in order.
const std::string kUsage = kHelp.substr(kHelp.find("Usage:"));

using Outcome = testsupport::ChildOutcome;
using testsupport::logMessage;
using testsupport::runProgram;

// A final newline adds no empty last entry, so "a\nb\n" gives two lines, while a blank line in the
// middle counts as one. Text without a final newline still yields its last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    result.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return result;
}

// Gives each test a directory of its own and the path of the program under test. A missing
// HEATLOOM_BIN fails in SetUp, and the test body is then not run.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("HEATLOOM_BIN");
    ASSERT_NE(bin, nullptr) << "HEATLOOM_BIN is not set";
    bin_ = bin;
  }

  // A copy of the program under a name of its own.
  std::string renamedCopy() {
    // The texts expected from this copy still say "heatloom", so they must not be derived from the
    // name the program was started under. Call it once per test: copy_file fails when the target
    // already exists.
    std::string copy = dir_ + "/gpu-temps";
    fs::copy_file(bin_, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }

  // Must stay declared before dir_, whose initialiser reads its path; members are initialised in
  // order of declaration.
  testsupport::TempDir tmp_;
  std::string bin_, dir_ = tmp_.path();
};

TEST_F(Binary, HelpGoesToStandardOutput) {
  // Help wins whether it stands first or after other flags, with a positional argument behind it,
  // or as a boolean with an explicit value.
  std::vector<std::string> cases[] = {
      {"--help"}, {"-h"}, {"-h", "foo"}, {"--temp-dir", "/var/x", "-h"}, {"--help=true"}};
  for (const auto& args : cases) {
    Outcome o = runProgram(bin_, args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, kHelp) << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
  Outcome o = runProgram(renamedCopy(), {"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kHelp);
}

TEST_F(Binary, ParseErrorsGoToStandardErrorWithUsageAndAFatalLine) {
  // The number 01883 is refused because a leading zero means octal, which has no digit 8. A single
  // dash introduces one-letter flags, so -mqtt-host fails at 'm'. The last two cases show that an
  // error beats -h in either order: the whole line is parsed before help is acted on.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--version"}, "unknown flag: --version"},
      {{"--mqtt-host=x", "--Temp-dir", "y"}, "unknown flag: --Temp-dir"},
      {{"-mqtt-host", "x"}, "unknown shorthand flag: 'm' in -mqtt-host"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--mqtt-host"}, "flag needs an argument: --mqtt-host"},
      {{"--mqtt-port", "abc"},
       R"(invalid argument "abc" for "--mqtt-port" flag: parsing integer "abc": invalid syntax)"},
      {{"--mqtt-port=01883"},
       R"(invalid argument "01883" for "--mqtt-port" flag: parsing integer "01883": invalid syntax)"},
      {{"--mqtt-port="},
       R"(invalid argument "" for "--mqtt-port" flag: parsing integer "": invalid syntax)"},
      {{"--mqtt-port", "1883.0"},
       R"(invalid argument "1883.0" for "--mqtt-port" flag: parsing integer "1883.0": invalid syntax)"},
      {{"--mqtt-port", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "--mqtt-port" flag: )"
       R"(parsing integer "99999999999999999999": value out of range)"},
      {{"--help=x"},
       R"(invalid argument "x" for "-h, --help" flag: parsing boolean "x": invalid syntax)"},
      {{"-h", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus", "-h"}, "unknown flag: --bogus"},
  };
  std::string copy = renamedCopy();
  for (const Case& c : cases) {
    for (const std::string& program : {bin_, copy}) {
      Outcome o = runProgram(program, c.args);
      SCOPED_TRACE(program + " " + c.args[0]);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      // kUsage already ends in a newline, so the extra one is the blank line between the usage and
      // the log line.
      std::string head = "Error: " + c.error + "\n" + kUsage + "\n";
      // Has to be fatal: with output shorter than head, the substr below would throw instead of
      // reporting the mismatch.
      ASSERT_EQ(o.err.substr(0, head.size()), head);
      std::string tail = o.err.substr(head.size());
      ASSERT_EQ(lines(tail).size(), 1u) << tail;
      // The tail is passed with its newline, which therefore appears in the expected text;
      // elsewhere lines() has removed it.
      EXPECT_EQ(logMessage(tail), c.error + "\n");
    }
  }
}

// A port of -1 makes the broker address unusable, so the run ends right after
// the directory with the connection's fatal line instead of connecting.
TEST_F(Binary, RunLogsTheSettingsAndCreatesTheDirectory) {
  const std::string noServers =
      "Failed to connect to MQTT broker: no servers defined to connect to";
  // The second case puts one password in the host and another in its own option. The log shows the
  // first as xxxxx and does not mention the second. The positional "extra" is accepted without an
  // error.
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> log;
  } cases[] = {
      {{"--temp-dir", dir_, "--mqtt-port", "-1"},
       dir_,
       {"Starting heatloom", "MQTT Broker: localhost:-1", "Temperature directory: " + dir_,
        "MQTT Username: (none)", noServers}},
      {{"--temp-dir", dir_ + "/a/b", "--mqtt-host", "bob:hunter2@broker", "--mqtt-port", "-1",
        "--mqtt-username", "alice", "--mqtt-password", "S3cret-pw", "--device-id", "7", "extra"},
       dir_ + "/a/b",
       {"Starting heatloom", "MQTT Broker: bob:xxxxx@broker:-1",
        "Temperature directory: " + dir_ + "/a/b", "MQTT Username: alice", noServers}},
  };
  for (const Case& c : cases) {
    Outcome o = runProgram(bin_, c.args);
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    std::vector<std::string> got = lines(o.err);
    // Fatal so that the loop below cannot index past the end of c.log when the program logs more
    // lines than expected.
    ASSERT_EQ(got.size(), c.log.size()) << o.err;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(logMessage(got[i]), c.log[i]);
    // Searches the raw output, so a password in a part of the line that logMessage leaves out
    // would be found too. "S3cret" is just the start of the password, which also catches a
    // shortened one.
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(o.err.find("S3cret"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(c.dir));
  }
}

// Lines of their own only when TLS is asked for; the port given wins over
// TLS's own.
TEST_F(Binary, TlsHasStartUpLines) {
  // With TLS off, ignored variables are named in the order of the environment table, not in the
  // order they were set: the third case sets HEATLOOM_TLS_INSECURE first but expects it last.
  // HEATLOOM_TLS=0 alone has nothing to ignore and adds no line.
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;  // after the settings
  } cases[] = {
      {{"HEATLOOM_TLS=1"},
       {"MQTT TLS: on, the broker's certificate checked against the system's trust store"}},
      {{"HEATLOOM_TLS=1", "HEATLOOM_TLS_INSECURE=1"},
       {"MQTT TLS: on", "TLS: the broker's identity is not checked (HEATLOOM_TLS_INSECURE=1)"}},
      {{"HEATLOOM_TLS=0", "HEATLOOM_TLS_INSECURE=1", "HEATLOOM_TLS_SERVER_NAME=broker.lan"},
       {"MQTT TLS: off (HEATLOOM_TLS=0); not used: HEATLOOM_TLS_SERVER_NAME, "
        "HEATLOOM_TLS_INSECURE"}},
      {{"HEATLOOM_TLS=0"}, {}},
  };
  for (const Case& c : cases) {
    // The last variable tells the cases apart; the first would be HEATLOOM_TLS=1 for two of them.
    SCOPED_TRACE(c.env.back());
    Outcome o = runProgram(bin_, {"--temp-dir", dir_, "--mqtt-port", "-1"}, c.env);
    EXPECT_EQ(o.status, 1);
    // The TLS lines belong between the settings and the connection's fatal line. Comparing whole
    // vectors checks their order and also that nothing else is logged.
    std::vector<std::string> want = {"Starting heatloom", "MQTT Broker: localhost:-1",
                                     "Temperature directory: " + dir_, "MQTT Username: (none)"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.push_back("Failed to connect to MQTT broker: no servers defined to connect to");
    std::vector<std::string> got;
    for (const std::string& line : lines(o.err)) got.push_back(logMessage(line));
    EXPECT_EQ(got, want);
  }
}

TEST_F(Binary, ADirectoryThatCannotBeCreatedEndsTheProcess) {
  // A regular file in the way blocks root as well, which permission bits would not. For file/sub
  // the error names file, because makeDirAll works on the parent first and returns its error
  // unchanged.
  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string tempDir, fatal;
  } cases[] = {
      {file, "Failed to create temp directory " + file + ": mkdir " + file + ": not a directory"},
      {file + "/sub",
       "Failed to create temp directory " + file + "/sub: mkdir " + file + ": not a directory"},
      {"", "Failed to create temp directory : mkdir : no such file or directory"},
  };
  for (const Case& c : cases) {
    // No port of -1 is needed here, since the run ends at the directory, before it connects.
    Outcome o = runProgram(bin_, {"--temp-dir=" + c.tempDir});
    EXPECT_EQ(o.status, 1) << c.tempDir;
    std::vector<std::string> got = lines(o.err);
    // Four lines of settings and the fatal one; index 2 is the directory and index 4 the failure.
    ASSERT_EQ(got.size(), 5u) << o.err;
    EXPECT_EQ(logMessage(got[2]), "Temperature directory: " + c.tempDir);
    EXPECT_EQ(logMessage(got[4]), c.fatal);
  }
}

// Read after the command line, before anything is logged.
TEST_F(Binary, BadEnvironmentValuesEndTheStartWithAFatalLine) {
  // A directory in place of the credential file can be opened for reading, but read() then fails,
  // even for root. That reaches the read error rather than the open error, and the case shows that
  // HEATLOOM_MQTT_PASSWORD does not stand in for a credential that cannot be read.
  fs::create_directories(dir_ + "/credentials/mqtt-password");
  // A variable that depends on another is refused before its own value is looked at: 100000 is a
  // valid HEATLOOM_STALE_VALUE, yet it fails because HEATLOOM_STALE_AFTER is not set. The "hot"
  // case sets both, so there the value itself is judged.
  struct Case {
    std::vector<std::string> env;
    std::string fatal;
  } cases[] = {
      {{"HEATLOOM_STALE_AFTER=2s"},
       R"(invalid HEATLOOM_STALE_AFTER "2s": not a whole number of seconds)"},
      {{"HEATLOOM_STALE_AFTER=0"}, R"(invalid HEATLOOM_STALE_AFTER "0": not at least 1 second)"},
      {{"HEATLOOM_STALE_AFTER=2", "HEATLOOM_STALE_VALUE=hot"},
       R"(invalid HEATLOOM_STALE_VALUE "hot": not a whole number of millidegrees)"},
      {{"HEATLOOM_STALE_VALUE=100000"},
       R"(invalid HEATLOOM_STALE_VALUE "100000": HEATLOOM_STALE_AFTER is not set)"},
      {{"HEATLOOM_FILE_STYLE=sysfs"},
       R"(invalid HEATLOOM_FILE_STYLE "sysfs": neither bare nor hwmon)"},
      {{"HEATLOOM_TLS=on"}, R"(invalid HEATLOOM_TLS "on": neither 1 nor 0)"},
      {{"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + dir_ + "/ca.pem"},
       "invalid HEATLOOM_TLS_CA_FILE \"" + dir_ + "/ca.pem\": open: no such file or directory"},
      {{"CREDENTIALS_DIRECTORY=" + dir_ + "/credentials", "HEATLOOM_MQTT_PASSWORD=pw"},
       "Failed to read credential mqtt-password: read " + dir_ +
           "/credentials/mqtt-password: is a directory"},
  };
  for (const Case& c : cases) {
    Outcome o = runProgram(bin_, {"--temp-dir", dir_ + "/out"}, c.env);
    SCOPED_TRACE(c.env[0]);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ASSERT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_EQ(logMessage(o.err), c.fatal + "\n");
    // The directory would have been created had the settings been acted on before the environment
    // was checked.
    EXPECT_FALSE(fs::exists(dir_ + "/out"));
  }
  // Help and command-line errors come first.
  EXPECT_EQ(runProgram(bin_, {"-h"}, {"HEATLOOM_STALE_AFTER=2s"}).out, kHelp);
  // The usage comes before the fatal line, so only the last line is compared.
  Outcome o = runProgram(bin_, {"--bogus"}, {"HEATLOOM_STALE_AFTER=2s"});
  EXPECT_EQ(logMessage(lines(o.err).back()), "unknown flag: --bogus");
}

TEST(RootCmd, FillsTheSettings) {
  // The port takes several notations of 1883: 0x75b is 7*256 + 5*16 + 11, and 03533 is octal,
  // 3*512 + 5*64 + 3*8 + 3. A flag that needs a value takes the next argument even if it looks
  // like a flag, and the last of repeated flags wins. An empty value replaces the default, and
  // spaces are kept. Words such as "help" are plain positional arguments, not subcommands.
  struct Case {
    std::vector<std::string_view> args;
    Settings want;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, {"localhost", 1883, "", "", "/tmp", ""}, {}},
      {{"--mqtt-host=h", "--mqtt-port=1", "--mqtt-username=u", "--mqtt-password=p", "--temp-dir=d",
        "--device-id=0"},
       {"h", 1, "u", "p", "d", "0"},
       {}},
      {{"--mqtt-port=0x75b"}, {"localhost", 1883, "", "", "/tmp", ""}, {}},
      {{"--mqtt-port", "1_883"}, {"localhost", 1883, "", "", "/tmp", ""}, {}},
      {{"--mqtt-port=+1883"}, {"localhost", 1883, "", "", "/tmp", ""}, {}},
      {{"--mqtt-port", "03533"}, {"localhost", 1883, "", "", "/tmp", ""}, {}},
      {{"--mqtt-port", "-1"}, {"localhost", -1, "", "", "/tmp", ""}, {}},
      {{"--mqtt-host=", "--temp-dir", " x "}, {"", 1883, "", "", " x ", ""}, {}},
      {{"--mqtt-host", "--temp-dir"}, {"--temp-dir", 1883, "", "", "/tmp", ""}, {}},
      {{"--mqtt-host", "a", "--mqtt-host", "b"}, {"b", 1883, "", "", "/tmp", ""}, {}},
      {{"--", "--bogus"}, {"localhost", 1883, "", "", "/tmp", ""}, {"--bogus"}},
      {{"help", "completion", "version"},
       {"localhost", 1883, "", "", "/tmp", ""},
       {"help", "completion", "version"}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no value carries over, and declared before the command, which points
    // into it and so must be destroyed first.
    Settings settings;
    std::unique_ptr<flags::Command> cmd = newRootCmd(settings);
    flags::Command::Result r = cmd->parse(c.args);
    std::string line;
    // Joins the arguments so that a failure message shows which case it belongs to.
    for (auto a : c.args) line += std::string(a) + " ";
    ASSERT_EQ(r.error, "") << line;
    EXPECT_FALSE(r.help) << line;
    EXPECT_EQ(r.args, c.positional) << line;
    EXPECT_EQ(settings.mqttHost, c.want.mqttHost) << line;
    EXPECT_EQ(settings.mqttPort, c.want.mqttPort) << line;
    EXPECT_EQ(settings.mqttUsername, c.want.mqttUsername) << line;
    EXPECT_EQ(settings.mqttPassword, c.want.mqttPassword) << line;
    EXPECT_EQ(settings.tempDir, c.want.tempDir) << line;
    EXPECT_EQ(settings.deviceID, c.want.deviceID) << line;
  }
}

// The entry point overwrites the password values in the argument memory
// itself, laid out as the kernel lays it out: one block of strings, each
// ended by a NUL.
TEST(RootCmd, EntryPointScrubsThePasswordFromTheArgumentMemory) {
  // Matching text alone would go wrong here. Argument 10, "--mqtt-password", is the value of the
  // --mqtt-host before it, so argument 11 is the flag and "-real-" its value. The last argument
  // follows "--" and is positional, so it must stay readable.
  const std::vector<std::string> args = {"heatloom",
                                         "--mqtt-password",
                                         "pw1",
                                         "--mqtt-host=h",
                                         "--mqtt-password=pw22",
                                         "keep",
                                         "--mqtt-host=u:pw3@broker",
                                         "--mqtt-host",
                                         "u@x:pw4@broker/a:b@c",
                                         "--mqtt-host",
                                         "--mqtt-password",
                                         "--mqtt-password",
                                         "-real-",
                                         "-h",
                                         "--",
                                         "--mqtt-password=positional"};
  std::string block;
  // Holds offsets rather than pointers, because block may move in memory while it grows. The
  // pointers are taken once it is complete.
  std::vector<size_t> starts;
  for (const std::string& a : args) {
    starts.push_back(block.size());
    block += a + '\0';
  }
  std::string want = block;
  // Replaces a range by as many x's, which keeps the later offsets valid.
  auto blank = [&](size_t arg, size_t offset, size_t length) {
    want.replace(starts[arg] + offset, length, length, 'x');
  };
  blank(2, 0, 3);   // pw1
  // "--mqtt-password=" is 16 characters long, so the value starts at offset 16.
  blank(4, 16, 4);  // --mqtt-password=pw22
  // "--mqtt-host=" takes 12 characters and "u:" two more.
  blank(6, 14, 3);  // --mqtt-host=u:pw3@broker
  // The user name is "u@x", so the password starts after its colon at offset 4. The colon and @ in
  // the path "/a:b@c" mark no password.
  blank(8, 4, 3);   // u@x:pw4@broker/a:b@c
  blank(12, 0, 6);  // -real-
  std::vector<char*> argv;
  for (size_t s : starts) argv.push_back(block.data() + s);
  // An argument vector ends in a null pointer, which the count passed below leaves out.
  argv.push_back(nullptr);

  // -h makes the entry point print the help and return; keep that out of the
  // test's output.
  fflush(stdout);
  // Keeps a second descriptor for the real standard output, so that it can be put back after the
  // call.
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  Settings settings;
  int status = execute(*newRootCmd(settings), settings, static_cast<int>(args.size()), argv.data());
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);

  EXPECT_EQ(status, 0);
  // Comparing the whole block also proves that the separating NULs and the other arguments are
  // unchanged.
  EXPECT_EQ(block, want);
  // Settings holds its own copies, so scrubbing the arguments leaves the parsed password usable.
  // Both options were repeated, and the last value won.
  EXPECT_EQ(settings.mqttPassword, "-real-");
  EXPECT_EQ(settings.mqttHost, "--mqtt-password");
}

}  // namespace
}  // namespace heatloom
