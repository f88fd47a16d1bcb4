/*
 * Runs made-up environments and files through the start-up reading of heatloom's settings and
 * compares both the resulting values and the exact text of each error line. The settings tests are
 * tables: a loop gives each row a new ServiceConfig and a lookup function that answers from the
 * row alone, so the real environment plays no part. Several loops first put a value into the
 * config that the reader has to replace, and refused rows expect the defaults back. The password
 * tests work on the real thing instead: the process's own environment, and files in a temporary
 * directory made for each test.
 */
#include "cmd/heatloom/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/heatloom/host.h"
#include "lib/flags/quote.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace heatloom {
namespace {

using std::chrono::milliseconds;

// The two stale variables are tested together because the value depends on the time: "100000" is
// accepted beside "2" but refused when the time is unset or empty. The rows sit on the edges of
// the ranges, such as 1000000000 seconds accepted and 1000000001 refused.
TEST(ReadServiceConfig, TakesWholeSecondsAndMillidegreesOrSaysWhyNot) {
  struct Case {
    const char* after;
    const char* value;
    std::string error;  // empty: accepted
    // Milliseconds, while the variable is in seconds: "2" gives 2000. Refused rows keep the 0 even
    // when the time itself was good: "2" with "100C" expects 0, not 2000, so an error leaves no
    // half-read policy behind.
    long long wantMs = 0;
    // An optional, because 0 is a valid failsafe value: the row "2" with "0" expects a value of 0,
    // the row "2" with "" expects none.
    std::optional<int64_t> wantValue = std::nullopt;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"2", nullptr, "", 2000},
      {"2", "", "", 2000},
      {"007", nullptr, "", 7000},
      {"1000000000", nullptr, "", 1'000'000'000'000},
      {"2", "100000", "", 2000, 100000},
      {"2", "-5000", "", 2000, -5000},
      {"2", "0", "", 2000, 0},
      {"2", "-9223372036854775808", "", 2000, INT64_MIN},
      {"0", nullptr, R"(invalid HEATLOOM_STALE_AFTER "0": not at least 1 second)"},
      {"2s", nullptr, R"(invalid HEATLOOM_STALE_AFTER "2s": not a whole number of seconds)"},
      {" 2", nullptr, R"(invalid HEATLOOM_STALE_AFTER " 2": not a whole number of seconds)"},
      {"+2", nullptr, R"(invalid HEATLOOM_STALE_AFTER "+2": not a whole number of seconds)"},
      {"-2", nullptr, R"(invalid HEATLOOM_STALE_AFTER "-2": not a whole number of seconds)"},
      {"1.5", nullptr, R"(invalid HEATLOOM_STALE_AFTER "1.5": not a whole number of seconds)"},
      {"2\n", nullptr, R"(invalid HEATLOOM_STALE_AFTER "2\n": not a whole number of seconds)"},
      {"1000000001", nullptr,
       R"(invalid HEATLOOM_STALE_AFTER "1000000001": more than 1000000000 seconds)"},
      {"99999999999999999999999", nullptr,
       R"(invalid HEATLOOM_STALE_AFTER "99999999999999999999999": more than 1000000000 seconds)"},
      {"2", "100C", R"(invalid HEATLOOM_STALE_VALUE "100C": not a whole number of millidegrees)"},
      {"2", "100.5", R"(invalid HEATLOOM_STALE_VALUE "100.5": not a whole number of millidegrees)"},
      {"2", "-", R"(invalid HEATLOOM_STALE_VALUE "-": not a whole number of millidegrees)"},
      {"2", "+1", R"(invalid HEATLOOM_STALE_VALUE "+1": not a whole number of millidegrees)"},
      {"2", "9223372036854775808",
       R"(invalid HEATLOOM_STALE_VALUE "9223372036854775808": out of the signed 64-bit range)"},
      // A failsafe value without a time would silently do nothing.
      {nullptr, "100000",
       R"(invalid HEATLOOM_STALE_VALUE "100000": HEATLOOM_STALE_AFTER is not set)"},
      {"", "100000", R"(invalid HEATLOOM_STALE_VALUE "100000": HEATLOOM_STALE_AFTER is not set)"},
  };
  for (const Case& c : cases) {
    // The null check comes first because a std::string must not be built from a null pointer; it
    // also tells an unset variable from an empty one in a failure's trace.
    SCOPED_TRACE(std::string(c.after ? c.after : "(unset)") + " / " +
                 (c.value ? c.value : "(unset)"));
    ServiceConfig config;
    // No row expects 1 ms or a value of 1, so a row passes only when the reader has replaced both,
    // also when the variables are unset or refused.
    config.stale = {milliseconds(1), 1};
    auto lookup = [&](const char* name) -> const char* {
      if (std::string_view(name) == "HEATLOOM_STALE_AFTER") return c.after;
      if (std::string_view(name) == "HEATLOOM_STALE_VALUE") return c.value;
      // Each variable that the row does not name counts as unset, which keeps errors from other
      // settings out of this test.
      return nullptr;
    };
    EXPECT_EQ(readServiceConfig(lookup, &config), c.error);
    EXPECT_EQ(config.stale.after.count(), c.wantMs);
    EXPECT_EQ(config.stale.value, c.wantValue);
  }
}

// Exactly the two names, as written; unset and empty mean the default.
TEST(ReadServiceConfig, TakesTheFileStyleByName) {
  struct Case {
    const char* style;
    std::string error;  // empty: accepted
    // There is no default here, so each refused row states that the style falls back to kBare.
    FileStyle want;
  } cases[] = {
      {nullptr, "", FileStyle::kBare},
      {"", "", FileStyle::kBare},
      {"bare", "", FileStyle::kBare},
      {"hwmon", "", FileStyle::kHwmon},
      {"Hwmon", R"(invalid HEATLOOM_FILE_STYLE "Hwmon": neither bare nor hwmon)", FileStyle::kBare},
      {"hwmon ", R"(invalid HEATLOOM_FILE_STYLE "hwmon ": neither bare nor hwmon)",
       FileStyle::kBare},
      {"sysfs", R"(invalid HEATLOOM_FILE_STYLE "sysfs": neither bare nor hwmon)", FileStyle::kBare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style ? c.style : "(unset)");
    ServiceConfig config;
    // Starting from the style that is not the default makes the kBare rows meaningful: they pass
    // only if unset, empty and refused values put the default back.
    config.fileStyle = FileStyle::kHwmon;
    auto lookup = [&](const char* name) -> const char* {
      return std::string_view(name) == "HEATLOOM_FILE_STYLE" ? c.style : nullptr;
    };
    EXPECT_EQ(readServiceConfig(lookup, &config), c.error);
    EXPECT_EQ(config.fileStyle, c.want);
  }
}

// Identifiers separated by spaces or commas, each once; one that no topic
// could carry stops the start, named.
TEST(ReadServiceConfig, TakesTheExpectedDevicesOrNamesTheBadOne) {
  using Devices = std::vector<std::string>;
  struct Case {
    const char* devices;
    // The limit on the number of devices, read from its own variable. Repeats do not count towards
    // it: with "2", the list "0 1 1" passes as two devices, while "0 1 2" is refused.
    const char* max;
    std::string error;  // empty: accepted
    Devices want;
  } cases[] = {
      {nullptr, nullptr, "", {}},
      {"", nullptr, "", {}},
      {"0", nullptr, "", {"0"}},
      {"0 1,2, 3\t4", nullptr, "", {"0", "1", "2", "3", "4"}},
      {" ,0,,0 1 ", nullptr, "", {"0", "1"}},
      {"gpu-a.b_c", nullptr, "", {"gpu-a.b_c"}},
      {"0 a/b",
       nullptr,
       R"(invalid HEATLOOM_DEVICES "0 a/b": "a/b" is not a device identifier)",
       {}},
      {"0,+", nullptr, R"(invalid HEATLOOM_DEVICES "0,+": "+" is not a device identifier)", {}},
      {"#", nullptr, R"(invalid HEATLOOM_DEVICES "#": "#" is not a device identifier)", {}},
      {"\xff",
       nullptr,
       R"(invalid HEATLOOM_DEVICES "\xff": "\xff" is not a device identifier)",
       {}},
      {"0 1 2",
       "2",
       R"(invalid HEATLOOM_DEVICES "0 1 2": more devices than HEATLOOM_MAX_DEVICES allows (2))",
       {}},
      {"0 1 1", "2", "", {"0", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices ? c.devices : "(unset)");
    ServiceConfig config;
    // Answers for two variables, since the check of the list against the limit needs both.
    auto lookup = [&](const char* name) -> const char* {
      if (std::string_view(name) == "HEATLOOM_DEVICES") return c.devices;
      if (std::string_view(name) == "HEATLOOM_MAX_DEVICES") return c.max;
      return nullptr;
    };
    EXPECT_EQ(readServiceConfig(lookup, &config), c.error);
    // Compares the order too. A refused list expects no devices at all: "0 a/b" leaves an empty
    // list, not one with the good "0" in it.
    EXPECT_EQ(config.devices, c.want);
  }
}

// Switches like HEATLOOM_TLS: unset and empty keep the readings in the log
// and leave the hottest-card file out.
TEST(ReadServiceConfig, TakesTheSwitches) {
  // Both switches share one table although their defaults differ: an unset or refused
  // HEATLOOM_LOG_READINGS ends as true, an unset or refused HEATLOOM_HOTTEST as false.
  struct Case {
    const char* name;
    const char* value;
    std::string error;  // empty: accepted
    bool want;
  } cases[] = {
      {"HEATLOOM_LOG_READINGS", nullptr, "", true},
      {"HEATLOOM_LOG_READINGS", "", "", true},
      {"HEATLOOM_LOG_READINGS", "1", "", true},
      {"HEATLOOM_LOG_READINGS", "0", "", false},
      {"HEATLOOM_LOG_READINGS", "no", R"(invalid HEATLOOM_LOG_READINGS "no": neither 1 nor 0)",
       true},
      {"HEATLOOM_LOG_READINGS", "0 ", R"(invalid HEATLOOM_LOG_READINGS "0 ": neither 1 nor 0)",
       true},
      {"HEATLOOM_HOTTEST", nullptr, "", false},
      {"HEATLOOM_HOTTEST", "1", "", true},
      {"HEATLOOM_HOTTEST", "0", "", false},
      {"HEATLOOM_HOTTEST", "yes", R"(invalid HEATLOOM_HOTTEST "yes": neither 1 nor 0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    ServiceConfig config;
    // A reference into config, so that the same name sets the field before the read and shows the
    // new value after it.
    bool& field =
        std::string_view(c.name) == "HEATLOOM_HOTTEST" ? config.hottest : config.logReadings;
    // The opposite of the wanted result, so no row can pass with the field left as it was. For
    // "no" in HEATLOOM_LOG_READINGS it starts as false and must come back as the default, true.
    field = !c.want;
    auto lookup = [&](const char* name) -> const char* {
      return std::string_view(name) == c.name ? c.value : nullptr;
    };
    EXPECT_EQ(readServiceConfig(lookup, &config), c.error);
    EXPECT_EQ(field, c.want);
  }
}

TEST(ReadServiceConfig, TakesNodeAndClientIdentifiersOrSaysWhyNot) {
  struct Case {
    const char* name;
    // A std::string because two rows build their values at run time, 65535 and 65536 characters
    // long, on either side of the longest client identifier allowed.
    std::string value;
    // Either the whole line, starting with "invalid ", or just the reason at its end. The loop
    // below tells the two apart by that start.
    std::string error;  // empty: accepted as the value
  } cases[] = {
      {"HEATLOOM_NODE_ID", "hostb", ""},
      {"HEATLOOM_NODE_ID", "GPU_host-07", ""},
      {"HEATLOOM_NODE_ID", "a/b",
       R"(invalid HEATLOOM_NODE_ID "a/b": not only letters, digits, "_" and "-")"},
      {"HEATLOOM_NODE_ID", "+",
       R"(invalid HEATLOOM_NODE_ID "+": not only letters, digits, "_" and "-")"},
      {"HEATLOOM_NODE_ID", "#",
       R"(invalid HEATLOOM_NODE_ID "#": not only letters, digits, "_" and "-")"},
      {"HEATLOOM_NODE_ID", "host.lan",
       R"(invalid HEATLOOM_NODE_ID "host.lan": not only letters, digits, "_" and "-")"},
      {"HEATLOOM_NODE_ID", "host b",
       R"(invalid HEATLOOM_NODE_ID "host b": not only letters, digits, "_" and "-")"},
      {"HEATLOOM_NODE_ID", "h\xc3\xb6st",
       R"(invalid HEATLOOM_NODE_ID "höst": not only letters, digits, "_" and "-")"},
      {"HEATLOOM_CLIENT_ID", "heatloomgpu07", ""},
      {"HEATLOOM_CLIENT_ID", "heatloom-gpu07.example.com", ""},
      {"HEATLOOM_CLIENT_ID", std::string(65535, 'c'), ""},
      {"HEATLOOM_CLIENT_ID", std::string(65536, 'c'), "more than 65535 characters"},
      {"HEATLOOM_CLIENT_ID", "gpu 07",
       R"(invalid HEATLOOM_CLIENT_ID "gpu 07": not printable ASCII without spaces)"},
      {"HEATLOOM_CLIENT_ID", "gpu\t07",
       R"(invalid HEATLOOM_CLIENT_ID "gpu\t07": not printable ASCII without spaces)"},
      {"HEATLOOM_CLIENT_ID", "gpu\x7f",
       R"(invalid HEATLOOM_CLIENT_ID "gpu\x7f": not printable ASCII without spaces)"},
      {"HEATLOOM_CLIENT_ID", "g\xc3\xa9pu",
       R"(invalid HEATLOOM_CLIENT_ID "gépu": not printable ASCII without spaces)"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, so that the rows with the very long identifiers do not flood the
    // output of a failure.
    SCOPED_TRACE(std::string(c.name) + " " + c.value.substr(0, 40));
    ServiceConfig config;
    auto lookup = [&](const char* name) -> const char* {
      // The pointer stays valid during the read because the string belongs to the table, which
      // outlives the loop.
      return std::string_view(name) == c.name ? c.value.c_str() : nullptr;
    };
    std::string error = readServiceConfig(lookup, &config);
    // The long value's line ends in why it is refused.
    if (c.error.empty() || c.error.starts_with("invalid ")) {
      EXPECT_EQ(error, c.error);
    } else {
      // Prints just the length of the line on a failure, as the line itself quotes more than 65000
      // characters.
      EXPECT_TRUE(error.ends_with("\": " + c.error)) << error.size();
    }
    const bool node = std::string_view(c.name) == "HEATLOOM_NODE_ID";
    // Each row sets one of the two identifiers, so the other must keep its default. A row for
    // HEATLOOM_CLIENT_ID, good or refused, expects the node to stay "cardvane", and a refused node
    // identifier expects the same.
    EXPECT_EQ(config.nodeID, node && c.error.empty() ? c.value : "cardvane");
    EXPECT_EQ(config.clientID, !node && c.error.empty() ? c.value : "");
  }
}

// The length is tested on both sides of its limits: 1 and 23 characters pass, 0 and 24 do not.
TEST(PortableClientID, OneTo23LettersAndDigits) {
  EXPECT_TRUE(portableClientID("a"));
  EXPECT_TRUE(portableClientID("heatloomGPU07"));
  EXPECT_TRUE(portableClientID(std::string(23, 'Z')));
  EXPECT_FALSE(portableClientID(""));
  EXPECT_FALSE(portableClientID(std::string(24, 'z')));
  // The characters "@", "[", "`" and "{" are the direct neighbours of A, Z, a and z in ASCII, so a
  // range check that is off by one at either end of the letters fails here.
  for (const char* other : {"heatloom-gpu07", "a_b", "a.b", "a@b", "a[b", "a`b", "a{b"}) {
    EXPECT_FALSE(portableClientID(other)) << other;
  }
}

TEST(ReadServiceConfig, TakesAWholeNumberOfDevicesOrSaysWhyNot) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
    // Refused rows leave this at 0 and it is not compared for them; the loop expects the default
    // of 1024 there.
    size_t want = 0;
  } cases[] = {
      {nullptr, "", 1024},
      {"", "", 1024},
      {"1", "", 1},
      {"2000", "", 2000},
      {"1000000", "", 1'000'000},
      {"0", R"(invalid HEATLOOM_MAX_DEVICES "0": not at least 1 device)"},
      {"-1", R"(invalid HEATLOOM_MAX_DEVICES "-1": not a whole number of devices)"},
      {"1e3", R"(invalid HEATLOOM_MAX_DEVICES "1e3": not a whole number of devices)"},
      {"1000001", R"(invalid HEATLOOM_MAX_DEVICES "1000001": more than 1000000 devices)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    ServiceConfig config;
    // A number that no row expects, so unset and empty must restore 1024 and not just leave the
    // field alone.
    config.maxDevices = 7;
    auto lookup = [&](const char* name) -> const char* {
      return std::string_view(name) == "HEATLOOM_MAX_DEVICES" ? c.text : nullptr;
    };
    EXPECT_EQ(readServiceConfig(lookup, &config), c.error);
    EXPECT_EQ(config.maxDevices, c.error.empty() ? c.want : 1024u);
  }
}

// The TLS settings as the client gets them, or the line that ends the start.
TEST(ReadServiceConfig, TakesTheTlsSettingsOrSaysWhyNot) {
  const testsupport::TlsCerts& certs = testsupport::TlsCerts::shared();
  testsupport::TempDir tmp;
  // A directory with the key's credential, one with other credentials only.
  const std::string withKey = tmp / "with-key", without = tmp / "without";
  std::filesystem::create_directories(withKey);
  std::filesystem::create_directories(without);
  // The client's own key under the credential's file name. It therefore fits the client
  // certificate, and the row that pairs it with the server's certificate must end in a mismatch.
  std::filesystem::copy_file(certs.clientKey, withKey + "/mqtt-tls-key");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a row uses this directory.
  std::ofstream(without + "/mqtt-password") << "pw";
  const std::string credentialKey = withKey + "/mqtt-tls-key";
  // A path that is not created, for the rows about files that cannot be opened and for those where
  // a named file must not matter.
  const std::string missing = tmp / "missing.pem";

  struct Case {
    // Holds CREDENTIALS_DIRECTORY as well as the settings, because the reader asks for it through
    // the same lookup.
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted as `want`
    // The default options, which refused rows and those with TLS off expect in full. With
    // HEATLOOM_TLS=0 and HEATLOOM_TLS_INSECURE=1, for example, even verify must stay at its
    // default.
    mqtt::TlsOptions want{};
    bool keyFromCredential = false;
    // Compared as a list, so the order of the names counts as well.
    std::vector<std::string> ignored{};
  };
  // TLS on with these files.
  auto on = [](std::string ca, std::string cert, std::string key, bool verify = true) {
    mqtt::TlsOptions o;
    o.enabled = true;
    o.caFile = std::move(ca);
    o.certFile = std::move(cert);
    o.keyFile = std::move(key);
    // False is what HEATLOOM_TLS_INSECURE=1 must lead to; the other callers rely on the default
    // argument, true.
    o.verify = verify;
    return o;
  };
  // Where a credential and HEATLOOM_TLS_KEY_FILE are both given, the variable names the missing
  // file, and the row is still accepted: the path that loses must not be opened. A credentials
  // directory without the key's file counts as no credential, so there the variable is used.
  const Case cases[] = {
      {{}, ""},
      {{{"HEATLOOM_TLS", "0"}}, ""},
      {{{"HEATLOOM_TLS", "1"}}, "", on("", "", "")},
      {{{"HEATLOOM_TLS", "yes"}}, R"(invalid HEATLOOM_TLS "yes": neither 1 nor 0)"},
      {{{"HEATLOOM_TLS", "1 "}}, R"(invalid HEATLOOM_TLS "1 ": neither 1 nor 0)"},
      // Every other variable needs TLS asked for.
      {{{"HEATLOOM_TLS_CA_FILE", certs.caFile}},
       "invalid HEATLOOM_TLS_CA_FILE \"" + certs.caFile + "\": HEATLOOM_TLS is not set"},
      {{{"HEATLOOM_TLS_INSECURE", "1"}},
       R"(invalid HEATLOOM_TLS_INSECURE "1": HEATLOOM_TLS is not set)"},
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_CA_FILE", certs.caFile}},
       "",
       on(certs.caFile, "", "")},
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_INSECURE", "1"}}, "", on("", "", "", false)},
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_INSECURE", "0"}}, "", on("", "", "")},
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_INSECURE", "true"}},
       R"(invalid HEATLOOM_TLS_INSECURE "true": neither 1 nor 0)"},
      // A client certificate: the key of the variable, or of the credential,
      // which wins; one without the other is refused.
      {{{"HEATLOOM_TLS", "1"},
        {"HEATLOOM_TLS_CERT_FILE", certs.clientCert},
        {"HEATLOOM_TLS_KEY_FILE", certs.clientKey}},
       "",
       on("", certs.clientCert, certs.clientKey)},
      {{{"HEATLOOM_TLS", "1"},
        {"HEATLOOM_TLS_CERT_FILE", certs.clientCert},
        {"HEATLOOM_TLS_KEY_FILE", missing},
        {"CREDENTIALS_DIRECTORY", withKey}},
       "",
       on("", certs.clientCert, credentialKey),
       true},
      {{{"HEATLOOM_TLS", "1"},
        {"HEATLOOM_TLS_CERT_FILE", certs.clientCert},
        {"HEATLOOM_TLS_KEY_FILE", certs.clientKey},
        {"CREDENTIALS_DIRECTORY", without}},
       "",
       on("", certs.clientCert, certs.clientKey)},
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_CERT_FILE", certs.clientCert}},
       "invalid HEATLOOM_TLS_CERT_FILE \"" + certs.clientCert +
           "\": HEATLOOM_TLS_KEY_FILE is not set and there is no credential mqtt-tls-key"},
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_KEY_FILE", certs.clientKey}},
       "invalid HEATLOOM_TLS_KEY_FILE \"" + certs.clientKey +
           "\": HEATLOOM_TLS_CERT_FILE is not set"},
      {{{"HEATLOOM_TLS", "1"}, {"CREDENTIALS_DIRECTORY", withKey}},
       "invalid credential mqtt-tls-key \"" + credentialKey +
           "\": HEATLOOM_TLS_CERT_FILE is not set"},
      // The files are read as a connection would read them.
      {{{"HEATLOOM_TLS", "1"}, {"HEATLOOM_TLS_CA_FILE", missing}},
       "invalid HEATLOOM_TLS_CA_FILE \"" + missing + "\": open: no such file or directory"},
      {{{"HEATLOOM_TLS", "1"},
        {"HEATLOOM_TLS_CERT_FILE", missing},
        {"HEATLOOM_TLS_KEY_FILE", certs.clientKey}},
       "invalid HEATLOOM_TLS_CERT_FILE \"" + missing + "\": open: no such file or directory"},
      {{{"HEATLOOM_TLS", "1"},
        {"HEATLOOM_TLS_CERT_FILE", certs.clientCert},
        {"HEATLOOM_TLS_KEY_FILE", certs.serverKey}},
       "invalid HEATLOOM_TLS_KEY_FILE \"" + certs.serverKey +
           "\": the key does not match the certificate"},
      {{{"HEATLOOM_TLS", "1"},
        {"HEATLOOM_TLS_CERT_FILE", certs.serverCert},
        {"CREDENTIALS_DIRECTORY", withKey}},
       "invalid credential mqtt-tls-key \"" + credentialKey +
           "\": the key does not match the certificate"},
      // HEATLOOM_TLS=0 turns TLS off with the others, whose values are still
      // checked but not their files.
      {{{"HEATLOOM_TLS", "0"},
        {"HEATLOOM_TLS_CA_FILE", missing},
        {"HEATLOOM_TLS_INSECURE", "1"},
        {"CREDENTIALS_DIRECTORY", withKey}},
       "",
       {},
       false,
       {"HEATLOOM_TLS_CA_FILE", "HEATLOOM_TLS_INSECURE"}},
      {{{"HEATLOOM_TLS", "0"}, {"HEATLOOM_TLS_INSECURE", "yes"}},
       R"(invalid HEATLOOM_TLS_INSECURE "yes": neither 1 nor 0)"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    ServiceConfig config;
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Absent names give nullptr and not an empty string, as a real environment would.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(readServiceConfig(lookup, &config), c.error);
    EXPECT_EQ(config.tls.enabled, c.want.enabled);
    EXPECT_EQ(config.tls.caFile, c.want.caFile);
    EXPECT_EQ(config.tls.certFile, c.want.certFile);
    EXPECT_EQ(config.tls.keyFile, c.want.keyFile);
    EXPECT_EQ(config.tls.verify, c.want.verify);
    // Checked apart from the key's path, since an error line names either the credential or the
    // variable depending on where the key came from.
    EXPECT_EQ(config.tlsKeyFromCredential, c.keyFromCredential);
    EXPECT_EQ(config.tlsIgnored, c.ignored);
  }
}

// A name that a certificate can hold: a DNS name or an IP address.
TEST(ReadServiceConfig, TakesAServerNameOrSaysWhyNot) {
  const std::string why = R"(neither a host name (letters, digits, "-" and ".") nor an IP address)";
  // Addresses are written bare, so "::1" passes while "[::1]" and one with a zone, "fe80::1%eth0",
  // do not. A label may have 63 characters, the limit of DNS, and the row with 64 is refused.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"broker", true},
      {"mqtt-01.broker.lan", true},
      {"192.168.1.5", true},
      {"::1", true},
      {"fd00::5", true},
      {std::string(63, 'a') + ".lan", true},
      {"broker_lan", false},
      {"broker.lan.", false},
      {".broker", false},
      {"a..b", false},
      {"-broker", false},
      {"broker-.lan", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"broker lan", false},
      {"br\xc3\xb6ker", false},
      {std::string(64, 'a') + ".lan", false},
      {"broker:8883", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config;
    auto lookup = [&](const char* name) -> const char* {
      // TLS has to be on in each row, or the server name would be refused for that reason before
      // its own form mattered.
      if (std::string_view(name) == "HEATLOOM_TLS") return "1";
      if (std::string_view(name) == "HEATLOOM_TLS_SERVER_NAME") return c.name.c_str();
      return nullptr;
    };
    const std::string error = readServiceConfig(lookup, &config);
    // The name goes through the project's own quoting, so names with bytes outside ASCII need no
    // expected line written by hand.
    EXPECT_EQ(error,
              c.ok ? "" : "invalid HEATLOOM_TLS_SERVER_NAME " + flags::quote(c.name) + ": " + why);
    EXPECT_EQ(config.tls.serverName, c.ok ? c.name : "");
  }
}

// An empty host leaves TLS nothing to check the certificate against, unless
// a server name stands in for it or nothing is checked at all.
TEST(CheckTlsName, EmptyHostNeedsAServerNameWhenVerifying) {
  // The full line for an empty host. The loop keeps just the part after the first colon and puts
  // each row's host in front of it.
  const std::string refused =
      R"(invalid --mqtt-host "": TLS needs a host name to verify the broker's certificate )"
      R"(against (or HEATLOOM_TLS_SERVER_NAME))";
  const struct {
    const char* host;
    bool tls, verify;
    const char* serverName;
    bool ok;
  } cases[] = {
      {"", true, true, "", false},
      {"", true, true, "broker", true},
      {"", true, false, "", true},
      {"", false, true, "", true},
      {"broker", true, true, "", true},
      // The host as the address reads it: brackets and user information
      // are no name.
      {"[]", true, true, "", false},
      {"u:p@", true, true, "", false},  // shown as "u:xxxxx@"
      {"u:p@broker", true, true, "", true},
      {"[::1]", true, true, "", true},
      {"bad host", true, true, "", true},  // no URL: its own error comes later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.tls ? " tls" : "") + (c.verify ? " verify " : " ") +
                 c.serverName);
    ServiceConfig config;
    // The fields are set directly, which allows combinations without any certificate files or a
    // read of the environment.
    config.tls.enabled = c.tls;
    config.tls.verify = c.verify;
    config.tls.serverName = c.serverName;
    // The host appears in its redacted form, so a password in it stays out of the error line. The
    // first colon of `refused` is the one after the quoted host, and adding 2 skips it and the
    // space: "u:p@" gives 'invalid --mqtt-host "u:xxxxx@": TLS needs a host name' and so on.
    const std::string want = std::string("invalid --mqtt-host \"") + redactHost(c.host) +
                             "\": " + refused.substr(refused.find(':') + 2);
    EXPECT_EQ(checkTlsName(c.host, 8883, config), c.ok ? "" : want);
  }
}

TEST(TakePasswordVariable, ReturnsTheValueAndLeavesOnlyXsWhereItWas) {
  ASSERT_EQ(setenv("HEATLOOM_MQTT_PASSWORD", "s3cret pass", 1), 0);
  // Taken before the call, because getenv no longer finds the variable afterwards and the
  // overwritten bytes can be seen only through this pointer.
  char* where = getenv("HEATLOOM_MQTT_PASSWORD");
  EXPECT_EQ(takePasswordVariable(), "s3cret pass");
  // One x for each of the value's 11 characters. The value returned above must therefore be a copy
  // made before the overwriting.
  EXPECT_STREQ(where, "xxxxxxxxxxx");
  EXPECT_EQ(getenv("HEATLOOM_MQTT_PASSWORD"), nullptr);
  // The first call has removed the variable, so a second one finds nothing.
  EXPECT_EQ(takePasswordVariable(), std::nullopt);

  ASSERT_EQ(setenv("HEATLOOM_MQTT_PASSWORD", "", 1), 0);
  // Set but empty is an empty password, not a missing one, unlike the settings of the table, where
  // empty means unset. The variable must be removed in this case too.
  EXPECT_EQ(takePasswordVariable(), "");
  EXPECT_EQ(getenv("HEATLOOM_MQTT_PASSWORD"), nullptr);
}

// Gives each test an empty directory of its own to stand for $CREDENTIALS_DIRECTORY; a test puts
// into it the file, or the obstacle, that it needs.
class Credential : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // six X characters.
    char tmpl[] = "/tmp/heatloom-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole tree, since one test creates a directory where the password file would be.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) {
    // Binary mode keeps the line ends exactly as given. Opening the file empties it first, so
    // successive rows do not add up, and the temporary stream closes it before the next read.
    std::ofstream(dir_ + "/mqtt-password", std::ios::binary) << content;
  }
  std::optional<std::string> read() {
    // Clears the message of an earlier read, so that error_ tells of this one only.
    error_.clear();
    return readPasswordCredential(dir_.c_str(), &error_);
  }

  std::string dir_, error_;
};

// Exactly one newline goes: of "\n\n" one stays, and of "\r\n" the carriage return stays. A file
// that is empty or holds just a newline is still a credential, with an empty password, so these
// rows expect "" and not nullopt.
TEST_F(Credential, IsTheFileWithoutOneFinalNewline) {
  const struct {
    std::string content, want;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {"with space\n", "with space"},
      {"s3cret\r\n", "s3cret\r"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(read(), c.want) << c.content;
    EXPECT_EQ(error_, "");
  }
}

TEST_F(Credential, NoneWithoutTheDirectoryOrTheFile) {
  // Serves the two calls that bypass the fixture's read(); the last check joins it with error_, so
  // a message from any of the three calls fails the test.
  std::string error;
  EXPECT_EQ(readPasswordCredential(nullptr, &error), std::nullopt);
  EXPECT_EQ(readPasswordCredential("", &error), std::nullopt);
  EXPECT_EQ(read(), std::nullopt);  // a directory of other credentials
  EXPECT_EQ(error + error_, "");
}

TEST_F(Credential, ThatCannotBeReadIsAnError) {
  // A directory in place of the file can be opened but not read, which leads to the "read" form of
  // the message.
  std::filesystem::create_directory(dir_ + "/mqtt-password");
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_EQ(error_, "read " + dir_ + "/mqtt-password: is a directory");
  // A plain file used as the directory makes the open itself fail. The reason is "not a directory"
  // and not a missing file, so it must be reported, whereas a missing file counts as no credential
  // and gives no error.
  std::ofstream(dir_ + "/plain") << "x";
  std::string error;
  EXPECT_EQ(readPasswordCredential((dir_ + "/plain").c_str(), &error), std::nullopt);
  EXPECT_EQ(error, "open " + dir_ + "/plain/mqtt-password: not a directory");
}

}  // namespace
}  // namespace heatloom
