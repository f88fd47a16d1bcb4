// The binary over TLS against mosquitto with a TLS listener and certificates
// made by the test: readings over a verified connection, each failure's
// line, the settings that make a name mismatch connect, a client
// certificate whose key comes from the credential directory, a CA file
// renewed without a restart, the stop, and the start-up lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/heatloom_process.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mosquitto_pub.h"
#include "tests/support/socks_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::TlsCerts;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

const TlsCerts& certs() { return TlsCerts::shared(); }

// The listener's TLS: `cert` with the server key.
Mosquitto::Tls serving(const std::string& cert, bool requireCertificate = false) {
  Mosquitto::Tls t;
  t.certfile = cert;
  t.keyfile = certs().serverKey;
  if (requireCertificate) t.cafile = certs().caFile;
  t.requireCertificate = requireCertificate;
  return t;
}

std::unique_ptr<Mosquitto> tlsBroker(const std::string& cert, bool requireCertificate = false) {
  Mosquitto::Options o;
  o.tls = serving(cert, requireCertificate);
  return std::make_unique<Mosquitto>(o);
}

// Publishes a reading of device 0 over TLS, trusting `caFile`, with the
// options `more` of mosquitto_pub.
void publish(const Mosquitto& broker, const std::string& payload,
             const std::string& caFile = certs().caFile, std::vector<std::string> more = {}) {
  more.insert(more.end(), {"--cafile", caFile});
  testsupport::ChildOutcome o = testsupport::mosquittoPub(
      broker.port(), "homeassistant/sensor/cardvane/0_temperature/state", payload, 1, more);
  ASSERT_EQ(o.status, 0) << o.err;
}

std::string updated(const OutputDir& dir, const std::string& milli, const std::string& celsius) {
  return "Updated " + dir.path() + "/temp_0: " + milli + " (" + celsius + "°C)";
}

std::string failed(const Mosquitto& broker, const std::string& why) {
  return "TLS connection to MQTT broker failed: tls handshake with 127.0.0.1:" +
         std::to_string(broker.port()) + ": " + why;
}

TEST(Tls, AVerifiedConnectionWritesReadings) {
  auto broker = tlsBroker(certs().serverCert);
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + certs().caFile});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker->log();
  EXPECT_TRUE(
      p.waitLine("MQTT TLS: on, the broker's certificate checked against " + certs().caFile, 0ms));
  publish(*broker, "47.5");
  ASSERT_TRUE(p.waitLine(updated(dir, "47500", "47.5"), kSoon)) << p.text();
  EXPECT_EQ(dir.read("temp_0"), "47500");
}

// Each failure says what failed, once, though the attempts go on every 10 s;
// nothing connects, so no reading is written.
TEST(Tls, AFailedVerificationIsLoggedOnceAndRetried) {
  struct Case {
    const char* name;
    std::string cert;
    std::string why;
  } cases[] = {
      {"unknown CA", certs().otherCaServerCert,
       "the broker's certificate could not be verified: unable to get local issuer certificate"},
      {"expired", certs().expiredCert,
       "the broker's certificate could not be verified: certificate has expired"},
      {"wrong name", certs().otherNameCert, "the broker's certificate is not for 127.0.0.1"},
  };
  bool retried = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = tlsBroker(c.cert);
    OutputDir dir;
    HeatloomProcess p(serviceArgs(broker->port(), dir),
                      {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + certs().caFile});
    ASSERT_TRUE(p.waitLine(failed(*broker, c.why), kStart)) << p.text() << broker->log();
    if (!retried) {
      // The next attempt, 10 s later, fails the same way without a line.
      // The broker logs each refused handshake once, but in one of two forms
      // depending on whether its accept or its read loop saw the alert;
      // both name the alert.
      retried = true;
      EXPECT_TRUE(broker->waitForLog("alert unknown ca", 2, 15s)) << broker->log();
    }
    std::vector<std::string> lines;
    for (const auto& l : p.lines()) {
      EXPECT_EQ(l.message.find("Connected to MQTT broker"), std::string::npos);
      if (l.message.starts_with("TLS connection")) lines.push_back(l.message);
    }
    EXPECT_EQ(lines.size(), 1u) << p.text();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/temp_0"));
  }
}

// A broker reached by a name its certificate does not hold: the name to
// check, or no check at all, and the connection is made.
TEST(Tls, TheServerNameOrInsecureMakeAMismatchConnect) {
  struct Case {
    std::vector<std::string> env;
    std::string line;  // a start-up line
  } cases[] = {
      {{"HEATLOOM_TLS_CA_FILE=" + certs().caFile,
        std::string("HEATLOOM_TLS_SERVER_NAME=") + TlsCerts::kOtherName},
       "MQTT TLS: on, the broker's certificate checked against " + certs().caFile +
           " for the name " + TlsCerts::kOtherName},
      {{"HEATLOOM_TLS_INSECURE=1"},
       "TLS: the broker's identity is not checked (HEATLOOM_TLS_INSECURE=1)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    auto broker = tlsBroker(certs().otherNameCert);
    OutputDir dir;
    c.env.push_back("HEATLOOM_TLS=1");
    HeatloomProcess p(serviceArgs(broker->port(), dir), c.env);
    ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker->log();
    EXPECT_TRUE(p.waitLine(c.line, 0ms)) << p.text();
    publish(*broker, "51.25", certs().caFile, {"--insecure"});
    EXPECT_TRUE(p.waitLine(updated(dir, "51250", "51.2"), kSoon)) << p.text();
  }
}

// require_certificate: refused without one; with one, its key from the
// systemd credential directory.
TEST(Tls, ABrokerThatRequiresAClientCertificate) {
  auto broker = tlsBroker(certs().serverCert, true);
  {
    OutputDir dir, credentials;
    std::filesystem::create_directories(credentials.path());
    std::filesystem::copy_file(certs().clientKey, credentials.path() + "/mqtt-tls-key");
    HeatloomProcess p(serviceArgs(broker->port(), dir),
                      {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + certs().caFile,
                       "HEATLOOM_TLS_CERT_FILE=" + certs().clientCert,
                       "CREDENTIALS_DIRECTORY=" + credentials.path()});
    ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker->log();
    EXPECT_TRUE(p.waitLine("MQTT TLS: on, the broker's certificate checked against " +
                               certs().caFile + ", client certificate " + certs().clientCert +
                               " (key: credential mqtt-tls-key)",
                           0ms))
        << p.text();
    publish(*broker, "40", certs().caFile,
            {"--cert", certs().clientCert, "--key", certs().clientKey});
    EXPECT_TRUE(p.waitLine(updated(dir, "40000", "40.0"), kSoon)) << p.text();
  }
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + certs().caFile});
  // TLS 1.3 tells of it after the handshake, on the first read ("tls with
  // ..." then).
  auto line = p.waitLineStarting("TLS connection to MQTT broker failed: tls", kStart);
  ASSERT_TRUE(line) << p.text() << broker->log();
  EXPECT_TRUE(line->message.ends_with(" 127.0.0.1:" + std::to_string(broker->port()) +
                                      ": the broker required a client certificate"))
      << line->message;
  EXPECT_EQ(p.text().find("Connected to MQTT broker"), std::string::npos) << p.text();
}

// The broker comes back with a certificate of another CA, and the CA file
// has been replaced by that CA's meanwhile: the reconnection reads it.
TEST(Tls, ACaFileReplacedWhileTheBrokerRestartsIsUsedAtTheNextConnection) {
  auto broker = tlsBroker(certs().serverCert);
  testsupport::TempDir tmp;
  const std::string caFile = tmp / "ca.pem";
  std::filesystem::copy_file(certs().caFile, caFile);
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + caFile});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker->log();

  broker->stop();
  std::filesystem::copy_file(certs().otherCaFile, caFile,
                             std::filesystem::copy_options::overwrite_existing);
  broker->restartWithTls(serving(certs().otherCaServerCert));
  ASSERT_TRUE(p.waitLine("Connected to MQTT broker", kStart, 2)) << p.text() << broker->log();
  ASSERT_TRUE(p.waitLine("Successfully subscribed to: homeassistant/sensor/cardvane/#", kSoon, 2))
      << p.text();
  publish(*broker, "60", certs().otherCaFile);
  EXPECT_TRUE(p.waitLine(updated(dir, "60000", "60.0"), kSoon)) << p.text();
  EXPECT_EQ(p.text().find("TLS connection to MQTT broker failed"), std::string::npos) << p.text();
}

// DISCONNECT over TLS, then the end, within 250 ms of the signal.
TEST(Tls, TheStopSendsDisconnectWithinTheBound) {
  auto broker = tlsBroker(certs().serverCert);
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir),
                    {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + certs().caFile});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker->log();
  const auto signalled = Clock::now();
  p.signal(SIGTERM);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit) << p.text();
  EXPECT_EQ(exit->status, 0) << "signal " << exit->signal;
  // The bound, and a little for the exit to reach the test.
  EXPECT_LE(exit->at - signalled, 350ms);
  EXPECT_TRUE(broker->waitForLog("Received DISCONNECT from heatloom-", kSoon)) << broker->log();
  EXPECT_EQ(broker->countInLog("closed its connection"), 0u) << broker->log();
}

// Through the SOCKS5 proxy that all_proxy names, TLS runs inside the tunnel:
// the proxy is asked for the broker by name, and the certificate is checked
// against that name, which only the proxy can reach here.
TEST(Tls, ThroughASocks5ProxyTheBrokersNameIsChecked) {
  auto broker = tlsBroker(certs().otherNameCert);
  testsupport::SocksProxy::Options po;
  po.forwardTo = broker->port();
  testsupport::SocksProxy proxy(po);
  OutputDir dir;
  HeatloomProcess p(
      {"--mqtt-host", TlsCerts::kOtherName, "--temp-dir", dir.path()},
      {"HEATLOOM_TLS=1", "HEATLOOM_TLS_CA_FILE=" + certs().caFile, "all_proxy=" + proxy.url()});
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker->log();
  EXPECT_TRUE(p.waitLine(std::string("MQTT Broker: ") + TlsCerts::kOtherName + ":8883", 0ms));
  publish(*broker, "61.5", certs().caFile, {"--insecure"});
  ASSERT_TRUE(p.waitLine(updated(dir, "61500", "61.5"), kSoon)) << p.text();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].host, TlsCerts::kOtherName);
  EXPECT_EQ(proxy.requests()[0].port, 8883);
  EXPECT_EQ(p.text().find("TLS connection to MQTT broker failed"), std::string::npos) << p.text();
}

// Files that cannot be used end the start with status 1 and a line naming
// the variable, before any connection is tried.
TEST(Tls, UnusableFilesEndTheStart) {
  testsupport::TempDir tmp;
  struct Case {
    std::vector<std::string> env;
    std::string fatal;
  } cases[] = {
      {{"HEATLOOM_TLS_CA_FILE=" + (tmp / "ca.pem")},
       "invalid HEATLOOM_TLS_CA_FILE \"" + (tmp / "ca.pem") +
           "\": open: no such file or directory"},
      {{"HEATLOOM_TLS_CERT_FILE=" + certs().clientCert,
        "HEATLOOM_TLS_KEY_FILE=" + certs().serverKey},
       "invalid HEATLOOM_TLS_KEY_FILE \"" + certs().serverKey +
           "\": the key does not match the certificate"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    c.env.push_back("HEATLOOM_TLS=1");
    OutputDir dir;
    HeatloomProcess p(serviceArgs(1, dir), c.env);
    auto exit = p.waitExit(kSoon);
    ASSERT_TRUE(exit) << p.text();
    EXPECT_EQ(exit->status, 1);
    ASSERT_EQ(p.lines().size(), 1u) << p.text();
    EXPECT_EQ(p.lines()[0].message, c.fatal);
  }
}

// No connection needed: the start-up line shows the port that is dialled.
TEST(Tls, ThePortIs8883UnlessOneIsGiven) {
  OutputDir dir;
  HeatloomProcess p({"--mqtt-host", "127.0.0.1", "--temp-dir", dir.path()}, {"HEATLOOM_TLS=1"});
  EXPECT_TRUE(p.waitLine("MQTT Broker: 127.0.0.1:8883", kSoon)) << p.text();
}

}  // namespace
}  // namespace servicetest
