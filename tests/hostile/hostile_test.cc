// The MQTT client against a hostile broker: bytes that break the protocol,
// packets announced and never sent, and a flood faster than the handler.
// Every case must end as a lost connection with a clear text, or be handled
// by the protocol's rules; never a crash, never a disconnect() that outlives
// its quiesce time, never memory that grows with what the broker announces
// rather than with what it sends. Timings are milliseconds.
//
// Each runs over plain TCP and over TLS: a TLS terminator in front of the
// scripted broker does the server's side with the test certificates, so the
// same script reaches the client through the TLS stream. A few faults that
// take a new connection or a timer are shown over TLS alone, their plain
// versions being the client's own tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/malformed_packets.h"
#include "tests/support/recorder.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_terminator.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::bytes;
using testsupport::connectThrough;
using testsupport::FakeBroker;
using testsupport::fastOptions;
using testsupport::Gate;
using testsupport::OpenAtExit;
using testsupport::Peer;
using testsupport::Recorder;
using testsupport::TlsCerts;
using testsupport::TlsTerminator;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kQuiesce = 250ms;
// What a loaded machine (or a sanitizer build) may add to a deadline.
constexpr milliseconds kSlack = 150ms;

std::string joined(const Recorder& events) {
  std::string s;
  for (const std::string& e : events.all()) s += (s.empty() ? "" : " | ") + e;
  return "events: " + s;
}

enum class Transport { kPlain, kTls };
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kTls ? "TLS" : "TCP"); }

// The scripted broker, which the client reaches directly or through TLS.
class Scripted : public ::testing::Test {
 protected:
  explicit Scripted(Transport transport) {
    if (transport == Transport::kTls)
      terminator.emplace(broker.port(), TlsCerts::shared().serverCert,
                         TlsCerts::shared().serverKey);
  }
  // Test timings (fastOptions) for the broker over this transport.
  ClientOptions options(Recorder& events) const {
    ClientOptions o = fastOptions(broker, events);
    if (terminator) {
      o.broker = testsupport::brokerOf(terminator->url());
      o.broker->tls.enabled = true;
      o.broker->tls.caFile = TlsCerts::shared().caFile;
    }
    return o;
  }
  FakeBroker broker;
  std::optional<TlsTerminator> terminator;
};

// The parameter is read before Scripted is built: WithParamInterface first.
class Hostile : public ::testing::WithParamInterface<Transport>, public Scripted {
 protected:
  Hostile() : Scripted(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(, Hostile, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) {
                           return info.param == Transport::kTls ? "Tls" : "Plain";
                         });

class HostileTls : public Scripted {
 protected:
  HostileTls() : Scripted(Transport::kTls) {}
};

// Resident memory of this process.
long rssBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Connects, subscribes to "#" with a handler that records each topic, and
// returns the broker's side of the connection.
std::unique_ptr<Peer> connectAndSubscribe(FakeBroker& broker, Client& client, Recorder& events,
                                          MessageHandler handler = nullptr) {
  auto peer = connectThrough(broker, client);
  EXPECT_TRUE(events.waitFor("connected", 2s));
  if (!handler)
    handler = [&events](const Message& m) { events.add("message: " + std::string(m.topic)); };
  auto sub = client.subscribe("#", 1, std::move(handler));
  auto request = peer->expect<Subscribe>();
  EXPECT_TRUE(request);
  if (request) peer->send(testsupport::suback(request->packetId, 1));
  EXPECT_TRUE(sub->waitFor(2s) && sub->error().empty());
  return peer;
}

// Sets both buffers of this process's sockets connected to 127.0.0.1:`port`
// (the client's) to the smallest the kernel allows, which also ends their
// growth. Whether there was one.
bool shrinkBuffers(int port) {
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    const int smallest = 1;
    found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest) == 0;
  }
  return found;
}

// disconnect() must return within its quiesce time, whatever state it meets.
void disconnectInTime(Client& client) {
  auto start = Clock::now();
  client.disconnect(kQuiesce);
  EXPECT_LE(Clock::now() - start, kQuiesce + kSlack);
  EXPECT_FALSE(client.isConnected());
}

// The decoder's own test runs every row of the table as bytes. Here run the
// rows that need a client to show their fault (a packet refused after it
// decoded, a packet cut short by the broker's close), and two decoding
// errors for all the others, which end the connection the same way: one in
// the fixed header, one in a PUBLISH that the handler on "#" would get.
TEST_P(Hostile, MalformedPacketsEndTheConnectionWithAClearText) {
  using Fault = testsupport::MalformedPacket::Fault;
  const std::set<std::string> kDecodingErrors = {"remaining length of five bytes",
                                                 "NUL byte in the topic"};
  size_t decodingErrors = 0;
  for (const auto& c : testsupport::malformedPackets()) {
    if (c.fault == Fault::kDecoder && !kDecodingErrors.contains(c.name)) continue;
    if (c.fault == Fault::kDecoder) ++decodingErrors;
    SCOPED_TRACE(c.name);
    const bool close = c.fault == Fault::kCut;  // the broker closes after sending
    Recorder events;
    Client client(options(events));
    auto peer = connectAndSubscribe(broker, client, events);
    ASSERT_TRUE(peer->send(c.wire));
    if (close) peer->close();
    const std::string lost = std::string("lost: ") + c.text;
    ASSERT_TRUE(events.waitFor(lost, 2s)) << joined(events);
    if (!close) {
      EXPECT_TRUE(peer->waitClosed(2s));  // the client closed its side
    }

    // It reconnects as usual, and nothing of the bad bytes reached a handler.
    auto again = broker.accept();
    ASSERT_TRUE(again && again->handshake(0));
    ASSERT_TRUE(events.waitCount(3, 2s));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", lost, "connected"}));
    disconnectInTime(client);
  }
  EXPECT_EQ(decodingErrors, kDecodingErrors.size()) << "a name above is no longer in the table";
}

TEST_P(Hostile, SubackForAnUnknownIdentifierIsIgnored) {
  Recorder events;
  Client client(options(events));
  auto peer = connectAndSubscribe(broker, client, events);
  peer->send(testsupport::suback(0x1234, 0));  // nobody asked for it
  peer->send(testsupport::publish("a/b", "47.5"));
  ASSERT_TRUE(events.waitFor("message: a/b", 2s));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "message: a/b"}));
  disconnectInTime(client);
}

// The broker announces a PUBLISH of 100 MB, sends a little of it and then
// nothing. The client holds only what arrived, and the keep-alive ends the
// connection.
TEST_P(Hostile, HugeAnnouncedPacketNeitherGrowsMemoryNorHangs) {
  Recorder events;
  auto o = options(events);
  o.keepAlive = 300ms;
  o.keepAliveCheck = 50ms;
  o.pingTimeout = 200ms;
  Client client(std::move(o));
  auto peer = connectAndSubscribe(broker, client, events);
  const long before = rssBytes();

  constexpr uint32_t kAnnounced = 100u << 20;
  std::string header(1, '\x30');  // PUBLISH, QoS 0
  char varint[4];
  header.append(varint, encodeVarint(kAnnounced, varint));
  header += bytes({0x00, 0x03, 'a', '/', 'b'});
  ASSERT_TRUE(peer->send(header + std::string(1 << 20, 'x')));  // 1 MB of the 100

  // The client still writes: its PINGREQ is the moment it waits with
  // everything sent so far in hand.
  auto ping = peer->next(2s);
  ASSERT_TRUE(ping && std::holds_alternative<Pingreq>(*ping));
  const long grown = rssBytes() - before;
  EXPECT_LT(grown, 16l << 20) << "resident memory grew by " << grown << " bytes";

  ASSERT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 2s));
  EXPECT_EQ(events.size(), 2u);  // connected, lost: no message
  disconnectInTime(client);
}

// Sends `pending` without blocking; false once the socket has taken nothing
// for `stall` (the reader stopped reading). What is unsent stays in `pending`.
bool sendOrStall(int fd, std::string& pending, milliseconds stall) {
  while (!pending.empty()) {
    auto n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) == 0) return false;
  }
  return true;
}

// Publishes numbered 1000-byte messages on "flood/t" as fast as the socket
// takes them, until it stalls. Returns the bytes sent; `count` is the number
// of messages begun, `pending` the unsent rest of the last one. Allocates
// nothing per message, so that the memory measured is the client's.
size_t floodUntilStall(Peer& peer, long& count, std::string& pending) {
  constexpr size_t kGiveUp = 256u << 20;  // the client never stopped reading
  std::string packet = testsupport::publish("flood/t", std::string(1000, 'x'));
  const size_t seqAt = packet.size() - 1000;  // the payload begins with 12 digits
  pending.reserve(2 * packet.size());
  size_t sent = 0;
  while (sent < kGiveUp) {
    char seq[13];
    std::snprintf(seq, sizeof seq, "%012ld", count);
    packet.replace(seqAt, 12, seq, 12);
    pending += packet;
    ++count;
    sent += packet.size();
    if (!sendOrStall(peer.fd(), pending, 300ms)) break;
  }
  return sent;
}

// A handler that holds up the first message while the broker sends as fast
// as it can: the client reads nothing while the handler runs, so the socket
// buffers fill, the broker's sends stall and memory stays flat. Released, the handler gets
// every message, in order. Over TLS the terminator holds a chunk at most and
// runs in this process, so what it holds counts too.
TEST_P(Hostile, FloodFasterThanTheHandlerIsHeldBackNotBuffered) {
  Recorder events;
  Client client(options(events));
  Gate gate;
  long delivered = 0;  // the reader thread's only
  std::atomic<long> target{-1};
  std::atomic<bool> inOrder{true};
  auto peer = connectAndSubscribe(broker, client, events, [&](const Message& m) {
    if (delivered == 0) gate.wait();
    if (std::stol(std::string(m.payload.substr(0, 12))) != delivered) inOrder = false;
    if (++delivered == target) events.add("all delivered");
  });
  const long before = rssBytes();

  long count = 0;
  std::string pending;
  const size_t sent = floodUntilStall(*peer, count, pending);
  ASSERT_LT(sent, 256u << 20) << "the client read everything the broker sent";
  const long grown = rssBytes() - before;
  EXPECT_LT(grown, 16l << 20) << "resident memory grew by " << grown << " bytes while " << sent
                              << " bytes were sent";

  target = count;
  gate.open();
  // The rest of the packet that the stall cut short, so the stream stays whole.
  ASSERT_TRUE(sendOrStall(peer->fd(), pending, 5s));
  ASSERT_TRUE(events.waitFor("all delivered", 20s)) << count << " messages sent";
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "all delivered"}));
  disconnectInTime(client);
}

// disconnect() meets a stalled connection: a handler that does not return,
// unread bytes in the socket and half a packet in the decoder.
// It waits for none of them beyond its quiesce time.
TEST_P(Hostile, DisconnectOfAStalledFloodKeepsItsQuiesce) {
  Recorder events;
  Client client(options(events));
  Gate gate;
  auto peer = connectAndSubscribe(broker, client, events, [&](const Message&) { gate.wait(); });
  long count = 0;
  std::string pending;
  ASSERT_LT(floodUntilStall(*peer, count, pending), 256u << 20);
  disconnectInTime(client);
  gate.open();  // the handler returns; the client's destructor joins it
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
}

// The quiesce runs out while a handler holds a QoS 0 message, which asks for
// no acknowledgement: disconnect() shuts the socket down from its own thread
// within its quiesce and nothing more, and when the handler returns the loop
// writes nothing more on the stream (the TLS engine's included), which no
// thread but it ever touches. Again and again, for ThreadSanitizer to see.
TEST_P(Hostile, QuiesceThatRunsOutDuringAHandlerLeavesTheStreamToTheLoop) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Recorder events;
    Client client(options(events));
    Gate gate;
    OpenAtExit opener{gate};
    Recorder held;
    auto peer = connectAndSubscribe(broker, client, events, [&](const Message&) {
      held.add("in");
      gate.wait();
    });
    ASSERT_TRUE(peer->send(testsupport::publish("t", "0", 0)));
    ASSERT_TRUE(held.waitCount(1, 2s));
    auto start = Clock::now();
    client.disconnect(100ms);
    EXPECT_LE(Clock::now() - start, 100ms + kSlack);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_FALSE(client.isConnected());
    gate.open();
    EXPECT_TRUE(peer->waitClosed(2s));
    EXPECT_FALSE(peer->next(0ms));  // no DISCONNECT after the quiesce
    EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
  }
}

// The broker stops reading: the client's big SUBSCRIBEs fill the sockets
// until one is not taken within subscribeHandOver, and a writer of the client
// then waits for room.
void stopReadingAndFill(Peer& peer, Client& client) {
  int small = 4096;
  setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string filter(60'000, 'f');
  std::string error;
  for (int i = 0; i < 2000 && error.empty(); ++i) {
    auto token = client.subscribe(filter, 1, [](const Message&) {});
    if (token->done()) error = token->error();
  }
  EXPECT_EQ(error, "subscribe was broken by timeout");
}

// disconnect() meets that broker, and its DISCONNECT cannot go out. It
// waits for that no longer than its quiesce time.
TEST_P(Hostile, DisconnectWhenTheBrokerStopsReadingKeepsItsQuiesce) {
  Recorder events;
  auto o = options(events);
  o.subscribeHandOver = 50ms;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  stopReadingAndFill(*peer, client);
  disconnectInTime(client);
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
}

// Without disconnect(): no PINGREQ gets past the bytes that wait for room,
// yet the ping timeout ends the connection, and the client comes back.
// The keep-alive is longer than filling the sockets takes: over TLS under a
// sanitizer that is half a second, and a ping timeout that came first would
// leave the fill nothing to find.
TEST_P(Hostile, BrokerThatStopsReadingLosesTheConnectionAtThePingTimeout) {
  Recorder events;
  auto o = options(events);
  o.subscribeHandOver = 50ms;
  o.keepAlive = 2s;
  o.keepAliveCheck = 50ms;
  o.pingTimeout = 200ms;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  stopReadingAndFill(*peer, client);
  const std::string lost = "lost: pingresp not received, disconnecting";
  ASSERT_TRUE(events.waitFor(lost, 5s)) << joined(events);
  auto again = broker.accept();
  ASSERT_TRUE(again && again->handshake(0));
  ASSERT_TRUE(events.waitCount(3, 2s));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", lost, "connected"}));
  disconnectInTime(client);
}

// A broker that pauses reading. The request that is not taken in time is
// not sent at all, and once the broker reads again the stream goes on
// whole: the requests taken before, then the next one. Over TLS each
// request is one record a little larger than what the library hands over
// at once, so the deadline falls while the library still holds the rest of
// the record it made of the request.
TEST_P(Hostile, RequestNotTakenInTimeLeavesTheStreamWhole) {
  Recorder events;
  auto o = options(events);
  o.subscribeHandOver = 50ms;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  const std::string filter(8178, 'f');  // a SUBSCRIBE of 8186 bytes, 8208 in a TLS 1.3 record
  int taken = 0;
  std::string error;
  while (error.empty()) {
    auto token = client.subscribe(filter, 1, [](const Message&) {});
    if (token->done())
      error = token->error();
    else
      ++taken;
  }
  ASSERT_EQ(error, "subscribe was broken by timeout");
  ASSERT_GT(taken, 0);

  // The broker reads again. All but the last request taken are on the wire
  // whole; the rest of the last goes ahead of the next request.
  for (int i = 0; i + 1 < taken; ++i) ASSERT_TRUE(peer->expect<Subscribe>(2s)) << i;
  auto next = client.subscribe("next", 1, [](const Message&) {});
  EXPECT_FALSE(next->done()) << next->error();
  auto last = peer->expect<Subscribe>(2s);
  ASSERT_TRUE(last) << joined(events);
  ASSERT_EQ(last->filters.size(), 1u);
  EXPECT_EQ(last->filters[0].filter, filter);
  auto request = peer->expect<Subscribe>(2s);
  if (!request) events.waitCount(2, 2s);  // the loss, if that is why
  ASSERT_TRUE(request) << joined(events);
  ASSERT_EQ(request->filters.size(), 1u);
  EXPECT_EQ(request->filters[0].filter, "next");
  peer->send(testsupport::suback(request->packetId, 1));
  ASSERT_TRUE(next->waitFor(2s));
  EXPECT_EQ(next->error(), "");
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
  disconnectInTime(client);
}

// A broker that closes each connection after reading CONNECT (over TLS
// with or without a TLS close): every attempt fails as a pair, 3.1.1 then
// 3.1, silently, and none is a TLS failure.
TEST_P(Hostile, BrokerThatClosesBeforeConnackFailsEachAttempt) {
  for (bool tlsClose : {true, false}) {
    if (!terminator && !tlsClose) continue;
    SCOPED_TRACE(tlsClose ? "TLS close" : "socket close alone");
    if (terminator) terminator->closeWithTls(tlsClose);
    Recorder events, failures;
    auto o = options(events);
    o.onAttemptFailed = [&failures](const AttemptFailure& f) {
      if (isTls(f.end.reason)) failures.add(f.end.text);
    };
    Client client(std::move(o));
    auto token = client.connect();
    for (int round = 0; round < 2; ++round) {
      for (auto name : {"MQTT", "MQIsdp"}) {
        auto peer = broker.accept();
        ASSERT_TRUE(peer);
        auto c = peer->expect<Connect>();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->protocolName, name) << round;
        peer->close();
      }
    }
    EXPECT_FALSE(token->done());
    disconnectInTime(client);
    EXPECT_EQ(events.size(), 0u);
    EXPECT_EQ(failures.all(), std::vector<std::string>{});
  }
}

// Bytes in the TLS stream that are no record of the session end the
// connection with the library's reason, and nothing of them reaches a
// handler. A record cut short leaves the library holding part of it: the
// PINGREQ still goes out past it, and the ping timeout ends the connection.
TEST_F(HostileTls, BytesOutsideTheSessionEndTheConnectionWithAClearText) {
  const std::string record = bytes({0x17, 0x03, 0x03, 0x00, 0x20});  // application data, 32 bytes
  struct Case {
    const char* name;
    std::string raw;
    const char* text;  // after "tls with 127.0.0.1:<port>: "; "" for a stall
  };
  const Case cases[] = {
      {"a record that does not decrypt", record + std::string(32, 'x'),
       "decryption failed or bad record mac"},
      {"MQTT in the clear", testsupport::publish("a/b", "47.5"), "wrong version number"},
      {"a record cut short", record + std::string(16, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder events;
    auto o = options(events);
    o.keepAlive = 300ms;
    o.keepAliveCheck = 50ms;
    o.pingTimeout = 200ms;
    Client client(std::move(o));
    auto peer = connectAndSubscribe(broker, client, events);
    ASSERT_TRUE(terminator->sendRaw(c.raw));
    std::string lost = "lost: pingresp not received, disconnecting";
    if (*c.text) {
      lost = "lost: tls with 127.0.0.1:" + std::to_string(terminator->port()) + ": " + c.text;
    } else {
      ASSERT_TRUE(peer->expect<Pingreq>(2s));
    }
    ASSERT_TRUE(events.waitFor(lost, 2s)) << joined(events);
    EXPECT_TRUE(peer->waitClosed(2s));
    auto again = broker.accept();
    ASSERT_TRUE(again && again->handshake(0));
    ASSERT_TRUE(events.waitCount(3, 2s));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", lost, "connected"}));
    disconnectInTime(client);
  }
}

// The broker updates its keys and asks the client to update its own: the
// client answers from its reader, between two readings, and both
// directions go on under the new keys.
TEST_F(HostileTls, KeyUpdateFromTheBrokerIsAnswered) {
  Recorder events;
  Client client(options(events));
  auto peer = connectAndSubscribe(broker, client, events);
  for (uint16_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    terminator->updateKeysBeforeNextChunk();
    ASSERT_TRUE(peer->send(testsupport::publish("k/" + std::to_string(id), "1", 1, id)));
    auto ack = peer->expect<Puback>(2s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->packetId, id);
    EXPECT_EQ(terminator->keyUpdatesReceived(), id);  // it went before the PUBACK
  }
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "message: k/1", "message: k/2",
                                                    "message: k/3"}));
  disconnectInTime(client);
  EXPECT_TRUE(peer->expect<Disconnect>(2s));  // under the client's new keys too
}

// A TLS 1.2 broker asks for a renegotiation right ahead of a message: the
// client answers it, and its PUBACK, which it writes while the handshake is
// under way, waits for the broker's half of it instead of ending the
// connection. The readings go on.
TEST_F(HostileTls, RenegotiationAskedForByATls12BrokerKeepsTheConnection) {
  terminator->speakTls12();
  Recorder events;
  Client client(options(events));
  auto peer = connectAndSubscribe(broker, client, events);
  ASSERT_EQ(terminator->clientHellos(), 1);
  for (uint16_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    terminator->renegotiateBeforeNextChunk();
    ASSERT_TRUE(peer->send(testsupport::publish("r/" + std::to_string(id), "1", 1, id)));
    auto ack = peer->expect<Puback>(2s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->packetId, id);
  }
  EXPECT_EQ(terminator->clientHellos(), 4);  // the first handshake and three more
  ASSERT_TRUE(peer->send(testsupport::publish("r/4", "1", 1, 4)));
  ASSERT_TRUE(peer->expect<Puback>(2s));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "message: r/1", "message: r/2",
                                                    "message: r/3", "message: r/4"}));
  disconnectInTime(client);
  EXPECT_TRUE(peer->expect<Disconnect>(2s));
}

// A TLS broker that stops reading and asks for key updates without end:
// the client's answers wait in its output, and it stops reading in turn.
// Nothing in the client waits for the socket without a deadline:
// disconnect() returns within its quiesce, and left alone the connection
// ends at the ping timeout and the client connects again.
TEST_F(HostileTls, BrokerThatStopsReadingAndAsksForKeyUpdatesIsLostAtThePingTimeout) {
  for (bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "ping timeout");
    Recorder events;
    auto o = options(events);
    if (!disconnect) {
      o.keepAlive = 300ms;
      o.keepAliveCheck = 50ms;
      o.pingTimeout = 200ms;
    }
    Client client(std::move(o));
    auto peer = connectAndSubscribe(broker, client, events);
    // With the socket buffers at their smallest, both ways fill after a
    // few thousand updates rather than hundreds of thousands.
    ASSERT_TRUE(shrinkBuffers(terminator->port()));
    terminator->stopReadingAndAskForKeyUpdates();
    // Wakes the relay, which then stops relaying: the message never arrives.
    ASSERT_TRUE(peer->send(testsupport::publish("k/1", "1", 1, 1)));
    const auto limit = Clock::now() + 10s;
    while (!terminator->stalled() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(terminator->stalled()) << "the client took every key update";
    if (disconnect) {
      disconnectInTime(client);
      EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
      continue;
    }
    ASSERT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 2s)) << joined(events);
    auto again = broker.accept();
    ASSERT_TRUE(again && again->handshake(0));
    ASSERT_TRUE(events.waitCount(3, 2s)) << joined(events);
    disconnectInTime(client);
  }
}

// A broker that refuses MQTT 3.1.1 gets the 3.1 CONNECT on a new TLS
// connection, which takes a handshake of its own.
TEST_F(HostileTls, RefusedLevel4TriesMqtt31OnANewConnection) {
  Recorder events;
  Client client(options(events));
  auto token = client.connect();
  auto first = broker.accept();
  ASSERT_TRUE(first);
  auto c311 = first->expect<Connect>();
  ASSERT_TRUE(c311);
  EXPECT_EQ(c311->protocolName, "MQTT");
  EXPECT_EQ(c311->protocolLevel, 4);
  first->send(testsupport::connack(1));  // unacceptable protocol version
  auto second = broker.accept();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->waitClosed(2s));
  auto c31 = second->handshake(0);
  ASSERT_TRUE(c31);
  EXPECT_EQ(c31->protocolName, "MQIsdp");
  EXPECT_EQ(c31->protocolLevel, 3);
  ASSERT_TRUE(token->waitFor(2s));
  EXPECT_EQ(token->error(), "");
  EXPECT_TRUE(events.waitFor("connected", 2s));
  EXPECT_EQ(terminator->handshakes(), 2);
  disconnectInTime(client);
}

// The broker takes PINGREQ and never answers: the ping timeout ends the
// connection, and the client comes back on a new one.
TEST_F(HostileTls, WithheldPingrespEndsTheConnectionAndTheClientReconnects) {
  Recorder events;
  auto o = options(events);
  o.keepAlive = 200ms;
  o.pingTimeout = 100ms;
  o.keepAliveCheck = 20ms;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  ASSERT_TRUE(peer->expect<Pingreq>(1s));
  auto pinged = Clock::now();
  ASSERT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 2s)) << joined(events);
  auto after = Clock::now() - pinged;
  EXPECT_GE(after, o.pingTimeout - 10ms);  // counted from the write, a little before the receipt
  EXPECT_LE(after, o.pingTimeout + o.keepAliveCheck + kSlack);
  EXPECT_TRUE(peer->waitClosed(2s));

  auto again = broker.accept();
  ASSERT_TRUE(again && again->handshake(0));
  ASSERT_TRUE(events.waitCount(3, 2s));
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{"connected", "lost: pingresp not received, disconnecting",
                                      "connected"}));
  EXPECT_EQ(terminator->handshakes(), 2);
  disconnectInTime(client);
}

}  // namespace
}  // namespace mqtt
