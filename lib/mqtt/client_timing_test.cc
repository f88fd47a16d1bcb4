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
using testsupport::MemoryLink;
using testsupport::Recorder;

const std::string kPingreq("\xc0\x00", 2);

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

  testsupport::FakeTime time;
  const TimePoint t0 = time.now();
  Recorder events;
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

}  // namespace
}  // namespace mqtt
