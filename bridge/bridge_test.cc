#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace heatloom {
namespace {

using namespace std::string_literals;  // "..."s keeps NUL bytes
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;

const std::string kTopic = "homeassistant/sensor/cardvane/0_temperature/state";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What one message leaves behind, in a fresh output directory.
struct Outcome {
  std::string log;  // the messages, one per line; the directory shows as "<dir>"
  std::map<std::string, std::string> files;  // name -> content
};

Outcome handle(const std::string& topic, const std::string& payload) {
  TempDir dir;
  TemperatureBridge bridge(dir.path());
  LogCapture log;
  bridge.onTemperatureMessage(topic, payload);
  Outcome out{replaceAll(log.messages(), dir.path(), "<dir>"), {}};
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    out.files[e.path().filename()] = readFile(e.path()).value_or("<unreadable>");
  }
  return out;
}

TEST(OnTemperatureMessage, TopicsDecideWhetherAndWhereToWrite) {
  struct Case {
    std::string topic;
    std::string log;
    std::string file;  // the one file written, or empty
  };
  const std::string ok =
      "Received temperature for device 0: 47.5°C\nUpdated <dir>/temp_0: 47500 (47.5°C)\n";
  const Case cases[] = {
      {kTopic, ok, "temp_0"},
      // The silent filter: no "_temperature/state" anywhere.
      {"homeassistant/sensor/cardvane/0_power/state", "", ""},
      {"homeassistant/sensor/cardvane/0_temperature/config", "", ""},
      {"homeassistant/sensor/cardvane/0_Temperature/state", "", ""},
      // A substring test, not a suffix test; later elements are not looked at.
      {"a/b/c/0_temperature/statement", ok, "temp_0"},
      {"x/y/z/0_temperature/state/extra", ok, "temp_0"},
      // Empty elements count.
      {"/sensor/cardvane/0_temperature/state", ok, "temp_0"},
      {"0_temperature/state", "Invalid topic format: 0_temperature/state\n", ""},
      {"a/b_temperature/state", "Invalid topic format: a/b_temperature/state\n", ""},
      {"a//0_temperature/state", "Topic does not end with _temperature: a//0_temperature/state\n",
       ""},
      {"a/b/c/temperature/x_temperature/state",
       "Topic does not end with _temperature: a/b/c/temperature/x_temperature/state\n", ""},
      {"a/b/c/0_temperaturE/x_temperature/state",
       "Topic does not end with _temperature: a/b/c/0_temperaturE/x_temperature/state\n", ""},
      // One suffix comes off; the rest, whatever it is, names the file.
      {"homeassistant/sensor/cardvane/0_temperature_temperature/state",
       "Received temperature for device 0_temperature: 47.5°C\n"
       "Updated <dir>/temp_0_temperature: 47500 (47.5°C)\n",
       "temp_0_temperature"},
      {"homeassistant/sensor/cardvane/_temperature/state",
       "Received temperature for device : 47.5°C\nUpdated <dir>/temp_: 47500 (47.5°C)\n", "temp_"},
      {"a/b/c/.._temperature/state",
       "Received temperature for device ..: 47.5°C\nUpdated <dir>/temp_..: 47500 (47.5°C)\n",
       "temp_.."},
      // A NUL byte would cut the path short to another device's file. The
      // log shows it escaped, in the path inside the error too.
      {"a/b/c/0\0x_temperature/state"s,
       "Received temperature for device 0\\x00x: 47.5°C\n"
       "Failed to write temperature file <dir>/temp_0\\x00x: failed to create file: "
       "open <dir>/temp_0\\x00x: invalid argument\n",
       ""},
  };
  for (const Case& c : cases) {
    Outcome got = handle(c.topic, "47.5");
    EXPECT_EQ(got.log, c.log) << c.topic;
    std::map<std::string, std::string> want;
    if (!c.file.empty()) want[c.file] = "47500";
    EXPECT_EQ(got.files, want) << c.topic;
  }
}

// Whatever a publisher puts into the topic reaches the log escaped and cut:
// it can neither start a line of its own nor steer a terminal, and one field
// shows at most 256 bytes. The file name keeps the device as it is.
TEST(OnTemperatureMessage, TopicTextIsLoggedEscapedAndCut) {
  struct Case {
    const char* name;
    std::string topic;
    std::string log;
    std::string file;  // the one file written, or empty
  };
  const std::string d300(300, 'd'), shown = std::string(256, 'd') + "... (300 bytes)";
  const std::string longTopic = "a/" + std::string(400, 't') + "_temperature/state";
  const Case cases[] = {
      {"a forged line in the device", "a/b/c/0\n2026 Updated x_temperature/state",
       "Received temperature for device 0\\x0a2026 Updated x: 47.5°C\n"
       "Updated <dir>/temp_0\\x0a2026 Updated x: 47500 (47.5°C)\n",
       "temp_0\n2026 Updated x"},
      {"a forged line that breaks the topic's levels",
       "a/b/c/0\n2026/12/16 05:31:22 Updated x_temperature/state",
       "Topic does not end with _temperature: a/b/c/0\\x0a2026/12/16 05:31:22 Updated "
       "x_temperature/state\n",
       ""},
      {"ESC in the device", "a/b/c/\x1b[31mred_temperature/state",
       "Received temperature for device \\x1b[31mred: 47.5°C\n"
       "Updated <dir>/temp_\\x1b[31mred: 47500 (47.5°C)\n",
       "temp_\x1b[31mred"},
      {"CR and invalid UTF-8 in a short topic", "x\r\xff_temperature/state",
       "Invalid topic format: x\\x0d\\xff_temperature/state\n", ""},
      {"a long topic", longTopic,
       "Invalid topic format: a/" + std::string(254, 't') + "... (420 bytes)\n", ""},
      // The file name is too long for the file system: the path is cut in the
      // error as well.
      {"a long device", "a/b/c/" + d300 + "_temperature/state",
       "Received temperature for device " + shown + ": 47.5°C\nFailed to write temperature file " +
           "<dir>/temp_" + shown + ": failed to create file: open <dir>/temp_" + shown +
           ": file name too long\n",
       ""},
  };
  for (const Case& c : cases) {
    Outcome got = handle(c.topic, "47.5");
    EXPECT_EQ(got.log, c.log) << c.name;
    std::map<std::string, std::string> want;
    if (!c.file.empty()) want[c.file] = "47500";
    EXPECT_EQ(got.files, want) << c.name;
  }
}

TEST(OnOversizedMessage, LogsTheTopicEscapedAndTheSize) {
  LogCapture log;
  onOversizedMessage("homeassistant/sensor/cardvane/0_temperature/state", 1048576);
  onOversizedMessage("a/b/c/\x1b]0;x\x07_temperature/state", 65536);
  onOversizedMessage(std::string(1000, 'z'), 70000);
  const std::string cut = std::string(256, 'z') + "... (1000 bytes)";
  EXPECT_EQ(log.messages(),
            "Message on homeassistant/sensor/cardvane/0_temperature/state not read: its payload "
            "of 1048576 bytes is over the size limit\n"
            "Message on a/b/c/\\x1b]0;x\\x07_temperature/state not read: its payload of 65536 "
            "bytes is over the size limit\n"
            "Message on " +
                cut + " not read: its payload of 70000 bytes is over the size limit\n");
}

// The file value is the reading times 1000 rounded half away from zero and
// saturated; %.1f rounds the double's exact value, ties to even.
TEST(OnTemperatureMessage, PayloadsConvertAndShow) {
  struct Case {
    std::string payload;
    std::string file;   // the file's content
    std::string shown;  // as %.1f shows the reading
  };
  const Case cases[] = {
      {"47.5", "47500", "47.5"},
      {"36.6", "36600", "36.6"},
      {"-12.3", "-12300", "-12.3"},
      {"4.35", "4350", "4.3"},
      {"0.29", "290", "0.3"},
      {"32.3", "32300", "32.3"},  // the product is 32299.999999999996
      {"-32.3", "-32300", "-32.3"},
      {"8.03", "8030", "8.0"},
      {"1.005", "1005", "1.0"},
      {"0.0009", "1", "0.0"},
      {"-0.0009", "-1", "-0.0"},
      {"0.0004", "0", "0.0"},
      {"0.0025", "3", "0.0"},  // the product is exactly 2.5
      {"-0.0025", "-3", "-0.0"},
      {"-0", "0", "-0.0"},
      {"0.25", "250", "0.2"},
      {"0.35", "350", "0.3"},
      {"0.45", "450", "0.5"},
      {"59.95", "59950", "60.0"},
      {"4.75e1", "47500", "47.5"},
      {" 47.5\r\n", "47500", "47.5"},
      {"1e-400", "0", "0.0"},
      {"-1e-400", "0", "-0.0"},
      {"9223372036854774", "9223372036854773760", "9223372036854774.0"},
      {"-9223372036854774", "-9223372036854773760", "-9223372036854774.0"},
      {"9223372036854775", "9223372036854775807", "9223372036854776.0"},  // product 2^63
      {"-9223372036854775", "-9223372036854775808", "-9223372036854776.0"},
      {"9.3e15", "9223372036854775807", "9300000000000000.0"},
      {"-9.3e15", "-9223372036854775808", "-9300000000000000.0"},
      {"1e308", "9223372036854775807",
       "1000000000000000010979063629440455417404923096773118463368106829031575854049114915371633"
       "2897849468889906124966972117251561159028374314008832830700919814604603127166450293302718"
       "5697489699588559043338384466165001178426897626212945177628091195786707458122783970171784"
       "415105291802893207873272974885715430223118336.0"},
      {"-1.7976931348623157e308", "-9223372036854775808",
       "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "8632766878171540458953514382464234321326889464182768467546703537516986049910576551282076"
       "2454900903893289440758685084551339423045832369032229481658085593321233482747978262041447"
       "23168738177180919299881250404026184124858368.0"},
  };
  for (const Case& c : cases) {
    Outcome got = handle(kTopic, c.payload);
    EXPECT_EQ(got.log, "Received temperature for device 0: " + c.shown +
                           "°C\nUpdated <dir>/temp_0: " + c.file + " (" + c.shown + "°C)\n")
        << c.payload;
    EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"temp_0", c.file}})) << c.payload;
  }
}

TEST(OnTemperatureMessage, RejectedPayloadsAreLoggedAndWriteNothing) {
  struct Case {
    std::string payload;
    std::string reason;
    std::string shown = "";  // the payload as logged, when it is not the payload itself
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"  ", "unexpected end of input"},
      {"null", "expected a number, found null"},  // no reading, not 0 °C
      {"true", "expected a number, found true"},
      {"\"47.5\"", "expected a number, found a string"},
      {"[47.5]", "expected a number, found an array"},
      {"{\"t\":47.5}", "expected a number, found an object"},
      {"+5", "invalid character '+' at offset 0"},
      {"05", "invalid character '5' after the value at offset 1"},
      {".5", "invalid character '.' at offset 0"},
      {"5.", "unexpected end of input"},
      {"47,5", "invalid character ',' after the value at offset 2"},
      {"NaN", "invalid character 'N' at offset 0"},
      {"Infinity", "invalid character 'I' at offset 0"},
      {"0x2F", "invalid character 'x' after the value at offset 1"},
      {"47.5 48", "invalid character '4' after the value at offset 5"},
      {"47.5\0 %s"s, "invalid character '\\x00' after the value at offset 4", "47.5\\x00 %s"},
      {"1e400", "number out of range"},
  };
  for (const Case& c : cases) {
    Outcome got = handle(kTopic, c.payload);
    const std::string& shown = c.shown.empty() ? c.payload : c.shown;
    EXPECT_EQ(got.log,
              "Failed to parse temperature from payload '" + shown + "': " + c.reason + "\n")
        << c.payload;
    EXPECT_TRUE(got.files.empty()) << c.payload;
  }
}

TEST(OnTemperatureMessage, EveryMessageRewritesTheFileInTheCurrentDirectory) {
  TempDir first, second;
  LogCapture log;
  TemperatureBridge bridge(first.path() + "/");
  bridge.onTemperatureMessage(kTopic, "47.5");
  testing::writeFile(first / "temp_0", "garbage", 0644);
  bridge.onTemperatureMessage(kTopic, "47.5");
  EXPECT_EQ(readFile(first / "temp_0"), "47500");
  bridge = TemperatureBridge(second.path());
  bridge.onTemperatureMessage(kTopic, "-1");
  EXPECT_EQ(readFile(first / "temp_0"), "47500");
  EXPECT_EQ(readFile(second / "temp_0"), "-1000");
  std::string updated = "Received temperature for device 0: 47.5°C\nUpdated " + first.path() +
                        "/temp_0: 47500 (47.5°C)\n";
  EXPECT_EQ(log.messages(), updated + updated +
                                "Received temperature for device 0: -1.0°C\nUpdated " +
                                second.path() + "/temp_0: -1000 (-1.0°C)\n");
}

TEST(OnTemperatureMessage, AFailedWriteIsLoggedAndTheNextMessageHandledAsUsual) {
  TempDir dir;
  LogCapture log;
  TemperatureBridge bridge(dir / "gone");
  bridge.onTemperatureMessage(kTopic, "47.5");
  bridge = TemperatureBridge(dir.path());
  bridge.onTemperatureMessage(kTopic, "47.5");
  EXPECT_EQ(log.messages(),
            replaceAll("Received temperature for device 0: 47.5°C\n"
                       "Failed to write temperature file <dir>/gone/temp_0: failed to "
                       "create file: open <dir>/gone/temp_0: no such file or directory\n"
                       "Received temperature for device 0: 47.5°C\n"
                       "Updated <dir>/temp_0: 47500 (47.5°C)\n",
                       "<dir>", dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

std::string topicOf(const std::string& device) {
  return "homeassistant/sensor/cardvane/" + device + "_temperature/state";
}

// A file that is not the service's own comes back with every reading: its
// line is written once per interval for each file, and the readings of
// other devices go on as usual.
TEST(OnTemperatureMessage, AFileNotItsOwnIsLoggedOncePerInterval) {
  TempDir dir;
  LogCapture log;
  const auto interval = std::chrono::milliseconds(200);
  TemperatureBridge bridge(dir.path(), FileStyle::kBare, kDefaultMaxDevices, interval);
  heatloom::testing::writeFile(dir / "victim", "secret", 0644);
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "temp_7").c_str()), 0);
  const std::string refused =
      "Received temperature for device 7: 47.5°C\n"
      "Failed to write temperature file <dir>/temp_7: failed to create file: open "
      "<dir>/temp_7: has more than one link\n";
  const std::string quiet = "Received temperature for device 7: 47.5°C\n";
  bridge.onTemperatureMessage(topicOf("7"), "47.5");
  // The interval runs from the refusal's line, which the call above wrote.
  const auto logged = std::chrono::steady_clock::now();
  bridge.onTemperatureMessage(topicOf("7"), "47.5");
  bridge.onTemperatureMessage(topicOf("8"), "47.5");
  std::this_thread::sleep_until(logged + interval);
  bridge.onTemperatureMessage(topicOf("7"), "47.5");
  EXPECT_EQ(log.messages(), replaceAll(refused + quiet +
                                           "Received temperature for device 8: 47.5°C\n"
                                           "Updated <dir>/temp_8: 47500 (47.5°C)\n" +
                                           refused,
                                       "<dir>", dir.path()));
  EXPECT_EQ(readFile(dir / "victim"), "secret");
}

// Two devices get files; the readings of any other are refused, with one
// line on the first refusal and then one per interval, which counts the
// readings refused since the last. A known device is written as ever, and a
// device whose first write fails takes no place.
TEST(OnTemperatureMessage, DevicesPastTheLimitAreRefusedWithALineAtMostPerInterval) {
  TempDir dir;
  LogCapture log;
  const auto interval = std::chrono::milliseconds(200);
  TemperatureBridge bridge(dir.path(), FileStyle::kBare, 2, interval);
  ASSERT_EQ(mkdir((dir / "temp_d").c_str(), 0755), 0);
  auto refusal = [](const std::string& device, int count) {
    return "Reading for device " + device + " not written: the device limit (2) is reached (" +
           std::to_string(count) + (count == 1 ? " reading" : " readings") +
           " refused since the last such line)\n";
  };
  auto received = [&](const std::string& device, const std::string& milli,
                      const std::string& celsius) {
    return "Received temperature for device " + device + ": " + celsius + "°C\nUpdated " +
           dir.path() + "/temp_" + device + ": " + milli + " (" + celsius + "°C)\n";
  };
  bridge.onTemperatureMessage(topicOf("d"), "1");  // a directory: not written
  bridge.onTemperatureMessage(topicOf("a"), "10");
  bridge.onTemperatureMessage(topicOf("b"), "20");
  const auto firstRefusal = std::chrono::steady_clock::now();
  bridge.onTemperatureMessage(topicOf("\x1b[c"), "30");
  bridge.onTemperatureMessage(topicOf("c"), "31");
  bridge.onTemperatureMessage(topicOf("e"), "32");
  bridge.onTemperatureMessage(topicOf("a"), "11");
  std::string want = "Received temperature for device d: 1.0°C\nFailed to write temperature file " +
                     dir.path() + "/temp_d: failed to create file: open " + dir.path() +
                     "/temp_d: is a directory\n" + received("a", "10000", "10.0") +
                     received("b", "20000", "20.0") + refusal("\\x1b[c", 1) +
                     received("a", "11000", "11.0");
  EXPECT_EQ(log.messages(), want);
  std::this_thread::sleep_until(firstRefusal + interval);
  bridge.onTemperatureMessage(topicOf("c"), "33");
  bridge.onTemperatureMessage(topicOf("c"), "34");
  EXPECT_EQ(log.messages(), want + refusal("c", 3));
  EXPECT_EQ(testsupport::listDir(dir.path()),
            (std::vector<std::string>{"temp_a", "temp_b", "temp_d"}));
  EXPECT_EQ(readFile(dir / "temp_a"), "11000");
}

// An expected device keeps its place however many others come first.
TEST(OnTemperatureMessage, ReservedDevicesAreWrittenPastTheLimit) {
  TempDir dir;
  LogCapture log;
  TemperatureBridge bridge(dir.path(), FileStyle::kBare, 2);
  bridge.reserve({"9"});
  for (const char* device : {"a", "b", "9"}) {
    bridge.onTemperatureMessage(
        std::string("homeassistant/sensor/cardvane/") + device + "_temperature/state", "40");
  }
  EXPECT_EQ(testsupport::listDir(dir.path()), (std::vector<std::string>{"temp_9", "temp_a"}));
}

// The identifiers whose files the handler could write: whatever a
// delivered topic's level holds, within a file name.
TEST(IsDeviceID, WhatATopicLevelCanCarryWithinAFileName) {
  const std::string longest(NAME_MAX - 5, 'a');
  for (const std::string& id :
       {std::string("0"), std::string(""), std::string("gpu-0.a_b c"), std::string("0_temperature"),
        std::string("\xc3\xbc\x1b"), std::string("report.csv"), longest}) {
    EXPECT_TRUE(isDeviceID(id)) << id;
  }
  for (const std::string& id :
       {std::string("a/b"), std::string("+"), std::string("a#"), std::string("\xff"),
        std::string("\xc3"), std::string("a\0b", 3), longest + "a"}) {
    EXPECT_FALSE(isDeviceID(id)) << id;
  }
}

}  // namespace
}  // namespace heatloom
