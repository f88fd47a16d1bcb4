// The client's TLS against mosquitto's TLS listener with certificates made
// for the test binary, through the SOCKS5 test proxy, and against peers that
// speak no TLS at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/memory_stream.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mosquitto_pub.h"
#include "tests/support/recorder.h"
#include "tests/support/socks_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FakeBroker;
using testsupport::Mosquitto;
using testsupport::Recorder;
using testsupport::TlsCerts;
using Clock = std::chrono::steady_clock;

const TlsCerts& certs() { return TlsCerts::shared(); }

// A TLS listener that serves `cert` (the fixture's server certificates all
// have serverKey) alone, as the broker knows no CA.
Mosquitto::Tls leaf(const std::string& cert) {
  return Mosquitto::Tls{"", cert, certs().serverKey, false, ""};
}
// The same with the fixture's CA as the broker's CA file: mosquitto then
// sends the CA's certificate after its own, and asks clients for theirs
// when `requireCertificate`.
Mosquitto::Tls withChain(const std::string& cert, bool requireCertificate = false,
                         const std::string& maxVersion = "") {
  return Mosquitto::Tls{certs().caFile, cert, certs().serverKey, requireCertificate, maxVersion};
}
Mosquitto::Options serving(const Mosquitto::Tls& tls) {
  Mosquitto::Options o;
  o.tls = tls;
  return o;
}

std::string urlOf(const std::string& host, int port) {
  return "tcp://" + host + ":" + std::to_string(port);
}

// Test timings (50 ms between attempts), TLS on with the fixture's CA, TLS
// failures recorded in `failures`.
ClientOptions tlsOptions(const std::string& url, const std::string& clientID, Recorder& events,
                         Recorder& failures) {
  ClientOptions o = testsupport::fastOptions(url, clientID, events);
  o.connectTimeout = 2s;
  o.dialTimeout = 2s;
  o.maxReconnectInterval = 200ms;
  o.broker->tls.enabled = true;
  o.broker->tls.caFile = certs().caFile;
  o.onAttemptFailed = [&failures](const AttemptFailure& f) {
    if (isTls(f.end.reason)) failures.add(f.end.text);
  };
  return o;
}

void connect(Client& client) {
  auto token = client.connect();
  ASSERT_TRUE(token->waitFor(5s));
  ASSERT_EQ(token->error(), "");
}

long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(ClientTls, VerifiedConnectionCarriesMessagesAndEndsCleanly) {
  Mosquitto broker(serving(leaf(certs().serverCert)));
  // More than one TLS record, so that the reader must take what the library
  // has decrypted already before it waits for the socket again.
  const std::string big(100'000, 'x');
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Recorder events, failures, messages;
    std::string id = "tls-" + host;
    Client client(tlsOptions(urlOf(host, broker.port()), id, events, failures));
    connect(client);
    auto token = client.subscribe("t/#", 1, [&](const Message& m) {
      messages.add(m.payload == big ? "big" : std::string(m.payload));
    });
    ASSERT_TRUE(token->waitFor(5s));
    ASSERT_EQ(token->error(), "");
    for (const std::string& payload : {std::string("small"), big}) {
      auto pub = testsupport::mosquittoPub(broker.port(), "t/" + host, payload, 1,
                                           {"--cafile", certs().caFile});
      ASSERT_EQ(pub.status, 0) << pub.err;
    }
    ASSERT_TRUE(messages.waitCount(2, 5s));
    EXPECT_EQ(messages.all(), (std::vector<std::string>{"small", "big"}));

    auto start = Clock::now();
    client.disconnect(250ms);
    EXPECT_LT(msSince(start), 300);
    EXPECT_TRUE(broker.waitForLog("Received DISCONNECT from " + id, 5s)) << broker.log();
    EXPECT_TRUE(broker.waitForLog("Client " + id + " disconnected.", 5s)) << broker.log();
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
  }
}

// The keep-alive over TLS, on the fake clock: PINGREQ out and PINGRESP in
// through the same loop that waits for the broker's messages.
TEST(ClientTls, KeepAliveRunsBesideTheReader) {
  Mosquitto broker(serving(leaf(certs().serverCert)));
  Recorder events, failures;
  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  auto o = tlsOptions(urlOf("localhost", broker.port()), "tls-ping", events, failures);
  o.time = &time;
  o.keepAlive = 60s;
  o.pingTimeout = 10s;
  o.keepAliveCheck = 5s;
  Client client(std::move(o));
  connect(client);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(time.awaitSleeper(t0 + n * 60s)) << n;
    time.advance(60s);
    EXPECT_TRUE(broker.waitForLog("Sending PINGRESP to tls-ping", n, 5s)) << broker.log();
  }
  client.disconnect(0ms);
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});  // never lost
}

TEST(ClientTls, FailedVerificationIsReportedAtEveryAttempt) {
  const std::string missing = certs().dir() + "/missing.pem";
  struct Case {
    const char* name;
    Mosquitto::Tls served;
    std::string caFile;  // the client's
    const char* host;
    const char* serverName;
    std::string want;
    bool inHandshake;  // else a file of the client's is at fault
  };
  const Case cases[] = {
      {"unknown CA", leaf(certs().serverCert), certs().otherCaFile, "localhost", "",
       "the broker's certificate could not be verified: unable to get local issuer certificate",
       true},
      {"unknown CA, chain sent", withChain(certs().serverCert), certs().otherCaFile, "localhost",
       "",
       "the broker's certificate could not be verified: self-signed certificate in certificate "
       "chain",
       true},
      // No CA file: the system's trust store, which knows no test CA.
      {"system trust store", leaf(certs().serverCert), "", "localhost", "",
       "the broker's certificate could not be verified: unable to get local issuer certificate",
       true},
      {"expired", withChain(certs().expiredCert), certs().caFile, "localhost", "",
       "the broker's certificate could not be verified: certificate has expired", true},
      {"other name", leaf(certs().otherNameCert), certs().caFile, "localhost", "",
       "the broker's certificate is not for localhost", true},
      {"other name at an address", leaf(certs().otherNameCert), certs().caFile, "127.0.0.1", "",
       "the broker's certificate is not for 127.0.0.1", true},
      {"server name not in the certificate", leaf(certs().serverCert), certs().caFile, "localhost",
       TlsCerts::kOtherName, "the broker's certificate is not for other.example", true},
      {"missing CA file", leaf(certs().serverCert), missing, "localhost", "",
       "tls: CA file " + missing + ": ", false},
      // The library would check no name at all, and let any name through.
      {"no host to check the name against", leaf(certs().serverCert), certs().caFile, "", "",
       "tls: no host name to verify the broker's certificate against", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mosquitto broker(serving(c.served));
    Recorder events, failures;
    auto o = tlsOptions(urlOf(c.host, broker.port()), "tls-fail", events, failures);
    o.broker->tls.caFile = c.caFile;
    o.broker->tls.serverName = c.serverName;
    Client client(std::move(o));
    auto token = client.connect();
    ASSERT_TRUE(failures.waitCount(3, 5s));  // the retries go on
    for (const auto& e : failures.all()) {
      EXPECT_THAT(e, HasSubstr(c.want));
      if (c.inHandshake) {
        EXPECT_THAT(e, StartsWith("tls handshake with " + std::string(c.host) + ":" +
                                  std::to_string(broker.port()) + ": "));
      }
    }
    EXPECT_FALSE(token->waitFor(0ms));
    EXPECT_TRUE(client.isConnected());  // still retrying
    client.disconnect(250ms);
    EXPECT_EQ(events.size(), 0u);
    EXPECT_EQ(broker.countInLog("New client connected"), 0u) << broker.log();
  }
}

// Each attempt's TLS reason, also when the broker's alert comes after the
// client's side of the handshake: a TLS 1.3 broker that wants a client
// certificate sends it while the client writes CONNECT, then closes, and the
// socket's reset must not hide the alert. Repeated, as the order of the two
// varies from run to run.
TEST(ClientTls, WithoutRetriesTheTokenCarriesTheTlsError) {
  struct Case {
    const char* name;
    Mosquitto::Tls served;
    const char* want;
  };
  const Case cases[] = {
      {"expired", leaf(certs().expiredCert), "certificate has expired"},
      {"client certificate required", withChain(certs().serverCert, true),
       "the broker required a client certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mosquitto broker(serving(c.served));
    for (int attempt = 0; attempt < 10; ++attempt) {
      Recorder events, failures;
      auto o = tlsOptions(urlOf("localhost", broker.port()), "tls-once", events, failures);
      o.connectRetry = false;
      Client client(std::move(o));
      auto token = client.connect();
      ASSERT_TRUE(token->waitFor(5s));
      EXPECT_THAT(token->error(), HasSubstr(c.want));
      failures.waitCount(1, 1s);  // the callback may come after the token
      EXPECT_EQ(failures.all(), std::vector<std::string>{token->error()});
      client.disconnect(250ms);
    }
  }
}

TEST(ClientTls, ServerNameOrNoVerificationLetsTheConnectionThrough) {
  struct Case {
    const char* name;
    std::string served;  // alone
    std::string caFile;
    const char* serverName;
    bool verify;
  };
  const Case cases[] = {
      {"server name of the certificate", certs().otherNameCert, certs().caFile,
       TlsCerts::kOtherName, true},
      {"other name, unverified", certs().otherNameCert, certs().caFile, "", false},
      {"unknown CA, unverified", certs().serverCert, certs().otherCaFile, "", false},
      {"expired, unverified", certs().expiredCert, certs().caFile, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mosquitto broker(serving(leaf(c.served)));
    Recorder events, failures;
    auto o = tlsOptions(urlOf("localhost", broker.port()), "tls-pass", events, failures);
    o.broker->tls.caFile = c.caFile;
    o.broker->tls.serverName = c.serverName;
    o.broker->tls.verify = c.verify;
    Client client(std::move(o));
    connect(client);
    client.disconnect(250ms);
    EXPECT_EQ(failures.all(), std::vector<std::string>{});
    EXPECT_TRUE(broker.waitForLog("Client tls-pass disconnected.", 5s)) << broker.log();
  }
}

// TLS 1.3 tells the client of a missing certificate only after its side of
// the handshake, on the first read; TLS 1.2 within the handshake.
TEST(ClientTls, BrokerThatRequiresAClientCertificate) {
  for (const char* version : {"", "TLSv1.2"}) {
    SCOPED_TRACE(version);
    Mosquitto broker(serving(withChain(certs().serverCert, true, version)));
    {
      Recorder events, failures;
      Client client(tlsOptions(urlOf("localhost", broker.port()), "tls-anon", events, failures));
      auto token = client.connect();
      ASSERT_TRUE(failures.waitCount(2, 5s));
      for (const auto& e : failures.all())
        EXPECT_THAT(e, HasSubstr("the broker required a client certificate"));
      EXPECT_FALSE(token->waitFor(0ms));
      client.disconnect(250ms);
      EXPECT_EQ(events.size(), 0u);
    }
    Recorder events, failures;
    auto o = tlsOptions(urlOf("localhost", broker.port()), "tls-cert", events, failures);
    o.broker->tls.certFile = certs().clientCert;
    o.broker->tls.keyFile = certs().clientKey;
    Client client(std::move(o));
    connect(client);
    client.disconnect(250ms);
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_EQ(broker.countInLog("New client connected"), 1u) << broker.log();
  }
}

// The broker moves to certificates of another CA; once the client's CA file
// is replaced at its path, the next attempt of the same client trusts it.
TEST(ClientTls, ReadsTheCaFileAgainAtEveryAttempt) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  std::string caFile = dir / "ca.pem";
  fs::copy_file(certs().caFile, caFile);
  Mosquitto broker(serving(leaf(certs().serverCert)));
  Recorder events, failures;
  auto o = tlsOptions(urlOf("localhost", broker.port()), "tls-renew", events, failures);
  o.broker->tls.caFile = caFile;
  Client client(std::move(o));
  connect(client);

  broker.restartWithTls(leaf(certs().otherCaServerCert));
  ASSERT_TRUE(failures.waitCount(1, 5s));
  EXPECT_THAT(failures.all()[0], HasSubstr("the broker's certificate could not be verified"));
  // Replaced as an installer would: written beside it, then renamed over it.
  fs::copy_file(certs().otherCaFile, dir / "ca.pem.new");
  fs::rename(dir / "ca.pem.new", caFile);
  ASSERT_TRUE(events.waitCount(3, 5s));  // connected, lost, connected
  EXPECT_EQ(events.all().back(), "connected");
  client.disconnect(250ms);
  EXPECT_TRUE(broker.waitForLog("Client tls-renew disconnected.", 5s)) << broker.log();
}

// Through a proxy the client resolves nothing itself: it names the broker
// to the proxy and checks the certificate against that name, here one that
// only the proxy can reach.
TEST(ClientTls, ThroughSocksProxyChecksTheBrokersName) {
  Mosquitto broker(serving(leaf(certs().otherNameCert)));
  testsupport::SocksProxy::Options po;
  po.forwardTo = broker.port();
  testsupport::SocksProxy proxy(po);
  testsupport::ScopedEnv env;
  env.set("all_proxy", proxy.url());
  Recorder events, failures, messages;
  Client client(tlsOptions(urlOf(TlsCerts::kOtherName, 8883), "tls-proxied", events, failures));
  connect(client);
  auto token =
      client.subscribe("t", 1, [&](const Message& m) { messages.add(std::string(m.payload)); });
  ASSERT_TRUE(token->waitFor(5s));
  ASSERT_EQ(token->error(), "");
  auto pub = testsupport::mosquittoPub(broker.port(), "t", "relayed", 1,
                                       {"--cafile", certs().caFile, "--insecure"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  EXPECT_TRUE(messages.waitFor("relayed", 5s));
  client.disconnect(250ms);
  EXPECT_TRUE(broker.waitForLog("Client tls-proxied disconnected.", 5s)) << broker.log();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].host, TlsCerts::kOtherName);
  EXPECT_EQ(failures.size(), 0u);
}

// The first TLS record from the client, which holds its ClientHello, or ""
// when none arrives.
std::string readClientHello(int fd) {
  unsigned char head[5];
  if (!testsupport::readExact(fd, head, 5) || head[0] != 0x16) return "";
  std::string body(static_cast<size_t>(head[3] << 8 | head[4]), '\0');
  if (!testsupport::readExact(fd, body.data(), body.size())) return "";
  return body;
}

// The name in the ClientHello's server_name extension tells the broker which
// certificate to present; an address is never sent as one.
TEST(ClientTls, SendsTheNameItChecksAsSni) {
  struct Case {
    const char* host;
    const char* serverName;
    const char* sent;  // "": none
  };
  const Case cases[] = {
      {"localhost", "", "localhost"},
      {"127.0.0.1", "", ""},
      {"127.0.0.1", TlsCerts::kOtherName, TlsCerts::kOtherName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.serverName);
    FakeBroker broker;
    Recorder events, failures;
    auto o = tlsOptions(urlOf(c.host, broker.port()), "tls-sni", events, failures);
    o.broker->tls.serverName = c.serverName;
    Client client(std::move(o));
    client.connect();
    auto peer = broker.accept();
    ASSERT_TRUE(peer);
    std::string hello = readClientHello(peer->fd());
    ASSERT_NE(hello, "");
    if (*c.sent) {
      EXPECT_THAT(hello, HasSubstr(c.sent));
    } else {
      EXPECT_THAT(hello, Not(HasSubstr(c.host)));
    }
    // The handshake waits for an answer that never comes; disconnect() ends it.
    auto start = Clock::now();
    client.disconnect(250ms);
    EXPECT_LT(msSince(start), 300);
  }
}

TEST(ClientTls, PeerThatSpeaksNoTlsFailsTheAttempt) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // after the ClientHello, then it closes; none: silence
    const char* want;
  };
  const Case cases[] = {
      {"closes after the hello", "", "the broker closed the connection"},
      {"never answers", std::nullopt, "i/o timeout"},
      {"answers in plain text", "HTTP/1.1 400 Bad Request\r\n\r\n", ""},
      // A fatal handshake_failure alert, as a broker that likes no offered
      // cipher sends it.
      {"answers with an alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), ""},
      {"cuts a record short", std::string("\x16\x03\x03\x01\x00\x02", 6), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    Recorder events, failures;
    auto o = tlsOptions(broker.url(), "tls-hostile", events, failures);
    o.connectTimeout = 200ms;
    Client client(std::move(o));
    auto token = client.connect();
    std::vector<std::unique_ptr<testsupport::Peer>> peers;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto peer = broker.accept();
      ASSERT_TRUE(peer);
      ASSERT_NE(readClientHello(peer->fd()), "");
      if (c.reply) {
        peer->send(*c.reply);
        peer->close();
      }
      peers.push_back(std::move(peer));
    }
    ASSERT_TRUE(failures.waitCount(2, 5s));
    for (const auto& e : failures.all()) {
      EXPECT_THAT(
          e, StartsWith("tls handshake with 127.0.0.1:" + std::to_string(broker.port()) + ": "));
      EXPECT_THAT(e, HasSubstr(c.want));
    }
    EXPECT_FALSE(token->waitFor(0ms));
    client.disconnect(250ms);
    EXPECT_EQ(events.size(), 0u);
  }
}

}  // namespace
}  // namespace mqtt
