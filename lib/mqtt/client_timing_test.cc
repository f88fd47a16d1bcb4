// The client's own timings on a fake clock, over streams in memory: the
// retry of the first connection, the waits between reconnections, and the
// keep-alive through the whole client. No test here sleeps: each waits until
// the client sleeps on the fake clock until the moment it should, then moves
// the clock there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/mqtt/client.h"
#include "tests/support/fake_broker.h"
#include "tests/support/memory_stream.h"
#include "tests/support/recorder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::MemoryLink;
using testsupport::OpenAtExit;
using testsupport::Recorder;

const std::string kPingreq("\xc0\x00", 2);
const std::string kDisconnect("\xe0\x00", 2);
const std::string kPuback1("\x40\x02\x00\x01", 4);

class ClientTiming : public ::testing::Test {
 protected:
  ClientOptions options() {
    ClientOptions o;
    o.clientID = "heatloom-0aff31";
    o.time = &time;
    o.transport = [this]() -> sys::Result<std::unique_ptr<Stream>> {
      std::lock_guard lock(mu);
      opened.push_back(time.now());
      cv.notify_all();
      if (refuse) return sys::Error{sys::Errc::kSystem, "dial: connection refused"};
      links.push_back(std::make_shared<MemoryLink>());
      return std::unique_ptr<Stream>(std::make_unique<testsupport::MemoryStream>(links.back()));
    };
    o.onConnect = [this](Client&) { events.add("connected"); };
    o.onConnectionLost = [this](Client&, const std::string& e) { events.add("lost: " + e); };
    return o;
  }
  // Waits (real time, bounded) for the n-th attempt; when it was made.
  std::optional<TimePoint> attempt(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return opened.size() >= n; })) return std::nullopt;
    return opened[n - 1];
  }
  void setRefuse(bool on) {
    std::lock_guard lock(mu);
    refuse = on;
  }
  // The broker's side of the newest connection: CONNECT in, CONNACK 0 out.
  std::shared_ptr<MemoryLink> accept() {
    std::shared_ptr<MemoryLink> link;
    {
      std::lock_guard lock(mu);
      link = links.back();
    }
    EXPECT_EQ(link->awaitPacket().substr(0, 1), "\x10");
    link->send(testsupport::connack(0));
    return link;
  }

  // Subscribes `filter` at QoS 1 with `handler` on the newest connection and
  // grants it: the SUBSCRIBE's bytes as the broker read them.
  std::string subscribe(Client& client, const std::string& filter, MessageHandler handler) {
    auto token = client.subscribe(filter, 1, std::move(handler));
    std::shared_ptr<MemoryLink> link;
    {
      std::lock_guard lock(mu);
      link = links.back();
    }
    std::string packet = link->awaitPacket();
    EXPECT_EQ(packet.substr(0, 1), "\x82");
    if (packet.size() >= 4) {
      auto id = static_cast<uint16_t>(static_cast<uint8_t>(packet[2]) << 8 |
                                      static_cast<uint8_t>(packet[3]));
      link->send(testsupport::suback(id, 1));
    }
    EXPECT_TRUE(token->waitFor(5s));
    EXPECT_EQ(token->error(), "");
    return packet;
  }
  // A connected client whose handler of "t" records the payload and then
  // waits for `gate`.
  std::unique_ptr<Client> holding(Gate& gate, ClientOptions o) {
    const size_t before = opened.size();
    auto client = std::make_unique<Client>(std::move(o));
    client->connect();
    EXPECT_TRUE(attempt(before + 1));
    accept();
    EXPECT_TRUE(events.waitFor("connected", 5s));
    subscribe(*client, "t", [this, &gate](const Message& m) {
      held.add(std::string(m.payload));
      gate.wait();
    });
    return client;
  }

  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  Recorder events;
  Recorder held;  // payloads that reached the holding handler
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimePoint> opened;
  std::vector<std::shared_ptr<MemoryLink>> links;
  bool refuse = false;
};

// The first connection is tried again every connectRetryInterval until it
// succeeds; a refused dial tries no MQTT 3.1 in between.
TEST_F(ClientTiming, FirstConnectionRetriedEveryInterval) {
  setRefuse(true);
  auto o = options();
  o.connectRetry = true;
  o.connectRetryInterval = 10s;
  Client client(std::move(o));
  auto token = client.connect();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(attempt(n), t0 + (n - 1) * 10s);
    ASSERT_TRUE(time.awaitSleeper(t0 + n * 10s)) << n;
    if (n == 3) setRefuse(false);
    time.advance(10s);
  }
  ASSERT_EQ(attempt(4), t0 + 30s);
  accept();
  ASSERT_TRUE(token->waitFor(5s));
  EXPECT_EQ(token->error(), "");
  EXPECT_TRUE(events.waitFor("connected", 5s));
  client.disconnect(0ms);
}

// After a loss the client reconnects at once; losses that follow quickly
// wait reconnectBase, then twice as long each time; a failed attempt waits
// reconnectBase and doubles too.
TEST_F(ClientTiming, ReconnectionWaitsBackOff) {
  auto o = options();
  o.reconnectBase = 1s;
  o.quickLossWindow = 6s;
  Client client(std::move(o));
  client.connect();
  ASSERT_TRUE(attempt(1));
  auto link = accept();
  ASSERT_TRUE(events.waitFor("connected", 5s));
  // Loss, at once again; loss, 1 s; loss, 2 s.
  struct Step {
    milliseconds wait;
  } steps[] = {{0s}, {1s}, {2s}};
  size_t n = 1;
  for (const Step& step : steps) {
    const TimePoint lostAt = time.now();
    link->close();
    ++n;
    if (step.wait > 0s) {
      ASSERT_TRUE(time.awaitSleeper(lostAt + step.wait)) << n;
      time.advance(step.wait);
    }
    ASSERT_EQ(attempt(n), lostAt + step.wait) << n;
    link = accept();
    ASSERT_TRUE(events.waitCount(2 * n - 1, 5s)) << n;
  }
  // Failed attempts: 1 s, then 2 s.
  setRefuse(true);
  const TimePoint lostAt = time.now();
  link->close();
  ASSERT_TRUE(time.awaitSleeper(lostAt + 4s));  // the series of losses goes on
  time.advance(4s);
  ASSERT_EQ(attempt(++n), lostAt + 4s);
  ASSERT_TRUE(time.awaitSleeper(lostAt + 5s));
  time.advance(1s);
  ASSERT_EQ(attempt(++n), lostAt + 5s);
  ASSERT_TRUE(time.awaitSleeper(lostAt + 7s));
  client.disconnect(0ms);
}

// The keep-alive through the client: PINGREQ after keepAlive of quiet, the
// loss pingTimeout later when no PINGRESP comes, and a new connection.
TEST_F(ClientTiming, KeepAliveAndPingTimeout) {
  auto o = options();
  o.keepAlive = 60s;
  o.keepAliveCheck = 5s;
  o.pingTimeout = 10s;
  Client client(std::move(o));
  client.connect();
  ASSERT_TRUE(attempt(1));
  auto link = accept();
  ASSERT_TRUE(time.awaitSleeper(t0 + 60s));
  time.advance(60s);
  EXPECT_EQ(link->awaitPacket(), kPingreq);
  link->send(testsupport::pingresp());
  ASSERT_TRUE(time.awaitSleeper(t0 + 120s));
  time.advance(60s);
  EXPECT_EQ(link->awaitPacket(), kPingreq);
  ASSERT_TRUE(time.awaitSleeper(t0 + 130s));
  time.advance(10s);
  ASSERT_TRUE(events.waitFor("lost: pingresp not received, disconnecting", 5s));
  EXPECT_TRUE(link->awaitShutdown());
  EXPECT_EQ(attempt(2), t0 + 130s);
  client.disconnect(0ms);
}

// One loop does everything: while a handler holds it nothing is read or
// written, not even a PINGREQ that falls due; the acknowledgement goes out
// once the handler returns, and the connection goes on.
TEST_F(ClientTiming, AHandlerHoldsTheLoop) {
  Gate gate;
  OpenAtExit opener{gate};
  auto client = holding(gate, options());
  links.back()->send(testsupport::publish("t", "1", 1, 1));
  ASSERT_TRUE(held.waitFor("1", 5s));
  time.advance(60s);
  EXPECT_EQ(links.back()->awaitPacket(100ms), "");
  gate.open();
  EXPECT_EQ(links.back()->awaitPacket(), kPuback1);
  EXPECT_EQ(links.back()->awaitPacket(), kPingreq);  // overdue, now
  EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});
  client->disconnect(0ms);
}

// The handshake ends at its deadline, whether the CONNECT went out and no
// CONNACK came or the stream never took the CONNECT; the 3.1 repetition
// follows on a new connection; without retries the token says why, and a
// failed handshake is no loss.
TEST_F(ClientTiming, HandshakeDeadline) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "no CONNACK" : "CONNECT not taken");
    auto o = options();
    o.connectTimeout = 30s;
    o.connectRetry = false;
    Recorder failures;
    o.onAttemptFailed = [&](const AttemptFailure& f) {
      failures.add(std::string(describe(f.end.reason)) + (f.next ? ", again" : ", no more"));
    };
    const TimePoint begin = time.now();
    const size_t before = opened.size();
    Client client(std::move(o));
    auto token = client.connect();
    for (int level : {4, 3}) {
      ASSERT_TRUE(attempt(before + (level == 4 ? 1 : 2)));
      std::shared_ptr<MemoryLink> link;
      {
        std::lock_guard lock(mu);
        link = links.back();
      }
      if (!taken) link->setRoom(0);
      if (taken) {
        ASSERT_EQ(link->awaitPacket().substr(0, 1), "\x10");
      }
      const TimePoint due = begin + (level == 4 ? 30s : 60s);
      ASSERT_TRUE(time.awaitSleeper(due)) << level;
      time.advance(30s);
      EXPECT_TRUE(link->awaitShutdown());
    }
    ASSERT_TRUE(token->waitFor(5s));
    EXPECT_EQ(token->error(), "handshake: timed out");
    EXPECT_EQ(failures.all(), std::vector<std::string>{"timed out, no more"});
    EXPECT_EQ(events.size(), 0u);  // neither callback
  }
}

// A SUBSCRIBE goes to the stream only when nothing waits there: one that
// the loop could not begin to send by the end of its hand-over fails, one
// begun counts as taken, and its rest goes out ahead of the next packet.
TEST_F(ClientTiming, SubscribeHandOver) {
  auto o = options();
  o.subscribeHandOver = 100ms;
  Client client(std::move(o));
  client.connect();
  ASSERT_TRUE(attempt(1));
  auto link = accept();
  ASSERT_TRUE(events.waitFor("connected", 5s));
  link->setRoom(3);
  auto begun = client.subscribe("a", 1, [](const Message&) {});  // taken, though only 3 bytes fit
  EXPECT_FALSE(begun->done());                                   // it waits for its SUBACK
  const TimePoint asked = time.now();
  TokenPtr refused;
  std::thread writer([&] { refused = client.subscribe("b", 1, [](const Message&) {}); });
  ASSERT_TRUE(time.awaitSleeper(asked + 100ms));
  time.advance(100ms);
  writer.join();
  EXPECT_EQ(refused->error(), "subscribe was broken by timeout");
  link->setRoom(SIZE_MAX);
  auto next = client.subscribe("c", 1, [](const Message&) {});
  EXPECT_EQ(link->awaitPacket(), std::string("\x82\x06\x00\x01\x00\x01"
                                             "a\x01",
                                             8));
  EXPECT_EQ(link->awaitPacket(), std::string("\x82\x06\x00\x02\x00\x01"
                                             "c\x01",
                                             8));
  EXPECT_FALSE(next->done());
  client.disconnect(0ms);
}

// disconnect() lets the message in progress finish within the quiesce: its
// PUBACK goes out, then DISCONNECT. A handler stuck past the quiesce holds
// the loop while disconnect() returns; afterwards nothing more is written,
// neither its PUBACK nor DISCONNECT.
TEST_F(ClientTiming, QuiesceLetsTheMessageInProgressFinish) {
  struct Case {
    const char* name;
    bool handlerReturnsInTime;
    std::string written;
  } cases[] = {
      {"in time", true, kPuback1 + kDisconnect},
      {"stuck", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Gate gate;
    OpenAtExit opener{gate};
    held.clear();
    auto client = holding(gate, options());
    auto link = links.back();
    link->send(testsupport::publish("t", "1", 1, 1));
    ASSERT_TRUE(held.waitFor("1", 5s));
    const TimePoint deadline = time.now() + 250ms;
    std::thread closer([&] { client->disconnect(250ms); });
    ASSERT_TRUE(time.awaitSleeper(deadline));
    if (k.handlerReturnsInTime) {
      gate.open();
      closer.join();
    } else {
      time.advance(250ms);
      closer.join();  // the handler still holds the loop
      gate.open();
    }
    EXPECT_TRUE(link->awaitShutdown());
    std::string all;
    for (std::string p; !(p = link->awaitPacket(0ms)).empty();) all += p;
    EXPECT_EQ(all, k.written);
    EXPECT_FALSE(client->isConnected());
    client.reset();
    EXPECT_EQ(events.all(), std::vector<std::string>{"connected"});  // a disconnect is no loss
    events.clear();
  }
}

// A subscription that the broker refuses is asked for again on the same
// connection after 1 s, then 2 s, 4 s, ..., until it is granted; the
// request's token has the first refusal, and the grant is reported once.
TEST_F(ClientTiming, ARefusedSubscriptionIsAskedAgainWithBackoff) {
  auto o = options();
  o.reconnectBase = 1s;
  o.maxReconnectInterval = 4s;
  o.resubscribeRefused = true;
  Recorder granted;
  o.onResubscribed = [&](std::string_view filter) { granted.add(std::string(filter)); };
  Client client(std::move(o));
  client.connect();
  ASSERT_TRUE(attempt(1));
  auto link = accept();
  ASSERT_TRUE(events.waitFor("connected", 5s));
  auto token = client.subscribe("acl/#", 1, [](const Message&) {});
  // SUBSCRIBE acl/# under `id`.
  auto expectAsked = [&](uint8_t id) {
    EXPECT_EQ(link->awaitPacket(), std::string("\x82\x0a\x00", 3) + static_cast<char>(id) +
                                       std::string("\x00\x05", 2) + "acl/#\x01")
        << int(id);
  };
  expectAsked(1);
  const TimePoint refusedAt = time.now();
  link->send(testsupport::suback(1, 0x80));
  ASSERT_TRUE(token->waitFor(5s));
  EXPECT_EQ(token->error(), "subscription refused by the broker (return code 0x80)");
  struct Step {
    milliseconds after;  // since refusedAt
    uint8_t id, answer;
  } steps[] = {{1s, 2, 0x80}, {3s, 3, 0x80}, {7s, 4, 0x80}, {11s, 5, 0x01}};
  TimePoint now = refusedAt;
  for (const Step& step : steps) {
    ASSERT_TRUE(time.awaitSleeper(refusedAt + step.after)) << int(step.id);
    time.advance(refusedAt + step.after - now);
    now = refusedAt + step.after;
    expectAsked(step.id);
    link->send(testsupport::suback(step.id, step.answer));
  }
  ASSERT_TRUE(granted.waitFor("acl/#", 5s));
  // Granted: nothing more is asked, however long it waits.
  time.advance(20s);
  EXPECT_EQ(link->awaitPacket(100ms), "");
  EXPECT_EQ(granted.size(), 1u);
  client.disconnect(0ms);
}

// A PINGREQ that cannot be written loses the connection, and nothing of it
// is left to go out ahead of the next connection's CONNECT.
TEST_F(ClientTiming, AFailedWriteLeavesNothingForTheNextConnection) {
  auto o = options();
  o.keepAlive = 60s;
  Client client(std::move(o));
  client.connect();
  ASSERT_TRUE(attempt(1));
  auto link = accept();
  ASSERT_TRUE(events.waitFor("connected", 5s));
  link->breakWrites();
  ASSERT_TRUE(time.awaitSleeper(t0 + 60s));
  time.advance(60s);
  ASSERT_TRUE(events.waitFor("lost: write: broken pipe", 5s));
  ASSERT_TRUE(attempt(2));
  std::shared_ptr<MemoryLink> next;
  {
    std::lock_guard lock(mu);
    next = links.back();
  }
  EXPECT_EQ(next->awaitPacket().substr(0, 1), "\x10");  // CONNECT first, and alone
  client.disconnect(0ms);
}

}  // namespace
}  // namespace mqtt
