// The MQTT client against a hostile broker: bytes that break the protocol,
// packets announced and never sent, and a flood faster than the handler.
// Every case must end as a lost connection with a clear text, or be handled
// by the protocol's rules; never a crash, never a disconnect() that outlives
// its quiesce time, never memory that grows with what the broker announces
// rather than with what it sends. Timings are milliseconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/malformed_packets.h"
#include "tests/support/recorder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::bytes;
using testsupport::connectThrough;
using testsupport::FakeBroker;
using testsupport::fastOptions;
using testsupport::Gate;
using testsupport::Peer;
using testsupport::Recorder;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kQuiesce = 250ms;
// What a loaded machine (or a sanitizer build) may add to a deadline.
constexpr milliseconds kSlack = 150ms;

std::string joined(const Recorder& events) {
  std::string s;
  for (const std::string& e : events.all()) s += (s.empty() ? "" : " | ") + e;
  return "events: " + s;
}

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
TEST(Hostile, MalformedPacketsEndTheConnectionWithAClearText) {
  using Fault = testsupport::MalformedPacket::Fault;
  const std::set<std::string> kDecodingErrors = {"remaining length of five bytes",
                                                 "NUL byte in the topic"};
  FakeBroker broker;
  size_t decodingErrors = 0;
  for (const auto& c : testsupport::malformedPackets()) {
    if (c.fault == Fault::kDecoder && !kDecodingErrors.contains(c.name)) continue;
    if (c.fault == Fault::kDecoder) ++decodingErrors;
    SCOPED_TRACE(c.name);
    const bool close = c.fault == Fault::kCut;  // the broker closes after sending
    Recorder events;
    Client client(fastOptions(broker, events));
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

TEST(Hostile, SubackForAnUnknownIdentifierIsIgnored) {
  FakeBroker broker;
  Recorder events;
  Client client(fastOptions(broker, events));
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
TEST(Hostile, HugeAnnouncedPacketNeitherGrowsMemoryNorHangs) {
  FakeBroker broker;
  Recorder events;
  auto o = fastOptions(broker, events);
  o.keepAlive = 300ms;
  o.keepAliveCheck = 50ms;
  o.pingTimeout = 200ms;
  Client client(o);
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
// every message, in order.
TEST(Hostile, FloodFasterThanTheHandlerIsHeldBackNotBuffered) {
  FakeBroker broker;
  Recorder events;
  Client client(fastOptions(broker, events));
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
TEST(Hostile, DisconnectOfAStalledFloodKeepsItsQuiesce) {
  FakeBroker broker;
  Recorder events;
  Client client(fastOptions(broker, events));
  Gate gate;
  auto peer = connectAndSubscribe(broker, client, events, [&](const Message&) { gate.wait(); });
  long count = 0;
  std::string pending;
  ASSERT_LT(floodUntilStall(*peer, count, pending), 256u << 20);
  disconnectInTime(client);
  gate.open();  // the handler returns; the client's destructor joins it
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
}

}  // namespace
}  // namespace mqtt
