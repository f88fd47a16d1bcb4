#include "lib/mqtt/url.h"

#include <gtest/gtest.h>

namespace mqtt {
namespace {

struct Valid {
  const char* text;
  const char* host;
  const char* port;
};

TEST(ParseBrokerURL, HostAndPort) {
  const Valid cases[] = {
      {"tcp://localhost:1883", "localhost", "1883"},
      {"tcp://:1883", "", "1883"},                      // empty host: the local machine
      {"tcp://localhost:99999", "localhost", "99999"},  // out of range, yet a URL
      {"tcp://localhost:", "localhost", ""},
      {"tcp://localhost", "localhost", ""},
      {"tcp://[::1]:1883", "[::1]", "1883"},
      {"tcp://[::1]", "[::1]", ""},
      {"tcp://::1:1883", "::1", "1883"},         // bare IPv6: valid, undialable
      {"tcp://mqtt://broker:1883", "mqtt", ""},  // the rest is a path
      {"tcp://broker:1884:1883", "broker:1884", "1883"},
      {"tcp://broker/x:1883", "broker", ""},
      {"tcp://broker?x:1883", "broker", ""},
      {"tcp://broker#x:1883", "broker", ""},
      {"tcp://broker?%zz:1883", "broker", ""},   // the query is not checked
      {"tcp://broker#\x01:1883", "broker", ""},  // nor the fragment's characters
      {"tcp://b-r_o.k~e!r$&'()*+,;=<>\":1", "b-r_o.k~e!r$&'()*+,;=<>\"", "1"},
      {"tcp://bro%C3%A9ker:1883", "bro\xC3\xA9ker", "1883"},
      {"tcp://bro\xC3\xA9ker:1883", "bro\xC3\xA9ker", "1883"},
      {"tcp://a%25b:1883", "a%b", "1883"},
      {"tcp://[fe80::1%25eth0]:1883", "[fe80::1%eth0]", "1883"},
      {"tcp://[fe80::1%25my%20zone]:1", "[fe80::1%my zone]", "1"},
      {"tcp://broker:01883/path/%41", "broker", "01883"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseBrokerURL(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "tcp");
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_FALSE(url->hasUser);
  }
}

TEST(ParseBrokerURL, Invalid) {
  const char* cases[] = {
      "tcp://localhost:-1",
      "tcp://localhost:1883x",
      "tcp://bro ker:1883",
      "tcp://bro{ker:1883",
      "tcp://bro}ker:1883",
      "tcp://bro|ker:1883",
      "tcp://bro\\ker:1883",
      "tcp://bro^ker:1883",
      "tcp://bro`ker:1883",
      "tcp://bro%zzker:1883",
      "tcp://bro%4:1883",
      "tcp://broker%:1883",
      "tcp://bro%41ker:1883",  // ASCII may not be escaped in a host
      "tcp://bro\x01ker:1883",
      "tcp://bro\x7fker:1883",
      "tcp://broker:1883/\x1f",
      "tcp://[::1:1883",
      "tcp://[::1]x:1883",
      "tcp://[::1]:-1",
      "tcp://[fe80::1%25%00]:1883",  // a zone may not escape what it may not hold
      "tcp://broker:1883/pa%zzth",
      "tcp://broker:1883#frag%z",
      "tcp://us er@broker:1883",
      "tcp://us\xC3\xA9r@broker:1883",  // user info is ASCII only
      "tcp://us%zzer@broker:1883",
      "://broker:1883",
      "1883:x",  // no scheme, and a colon in the first segment
  };
  for (const char* c : cases) {
    EXPECT_FALSE(parseBrokerURL(c)) << c;
  }
}

TEST(ParseBrokerURL, UserInfo) {
  struct Case {
    const char* text;
    const char* user;
    bool hasPassword;
    const char* password;
    const char* host;
  };
  const Case cases[] = {
      {"tcp://alice@broker:1883", "alice", false, "", "broker"},
      {"tcp://alice:@broker:1883", "alice", true, "", "broker"},
      {"tcp://alice:s%40cret:x@broker:1883", "alice", true, "s@cret:x", "broker"},
      {"tcp://a@b@broker:1883", "a@b", false, "", "broker"},  // the last '@' ends it
      {"tcp://:pw@broker:1883", "", true, "pw", "broker"},
      {"tcp://al+ice:p!$&'()*+,;=@[::1]:1883", "al+ice", true, "p!$&'()*+,;=", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseBrokerURL(c.text);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->hasUser);
    EXPECT_EQ(url->username, c.user);
    EXPECT_EQ(url->hasPassword, c.hasPassword);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, "1883");
  }
}

TEST(ParseBrokerURL, Schemes) {
  EXPECT_EQ(parseBrokerURL("SOCKS5h://proxy")->scheme, "socks5h");
  // No scheme at all: a relative reference, no host.
  auto relative = parseBrokerURL("proxy/1080");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->scheme, "");
  EXPECT_EQ(relative->host, "");
  // A scheme without "//" is opaque: no host either.
  auto opaque = parseBrokerURL("localhost:1080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");
}

}  // namespace
}  // namespace mqtt
