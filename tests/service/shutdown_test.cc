// The stop of the real binary in the states that the service's own process
// tests do not reach: a handler that cannot finish, a frozen broker, and a
// reconnection whose handshake is under way. Each must end with status 0
// within the disconnect's 250 ms after "Shutting down...".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/heatloom_process.h"
#include "tests/support/fake_broker.h"
#include "tests/support/mosquitto.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;
const std::string kNode = "homeassistant/sensor/cardvane/";
// The quiesce time of the disconnect bounds the stop. A stop that has to use
// all of it ends a little after it: the process still has to exit and the
// test to read the end of its pipe, which takes 1 to 12 ms here and several
// times that under ThreadSanitizer on a loaded machine.
const milliseconds kBound = 250ms;
const milliseconds kExitSlack = 100ms;

// Waits for the end that follows "Shutting down...": status 0, within
// `bound` of that line. Prints how long it took.
void expectEndWithin(HeatloomProcess& p, Clock::time_point shuttingDown, milliseconds bound) {
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit) << p.text();
  auto took = std::chrono::duration_cast<milliseconds>(exit->at - shuttingDown);
  EXPECT_EQ(exit->status, 0) << "signal " << exit->signal;
  EXPECT_LE(took, bound) << p.text();
  std::printf("ended %lld ms after \"Shutting down...\"\n", static_cast<long long>(took.count()));
}

// Sends SIGTERM; "Shutting down..." is the last line and the end follows
// within `bound`.
void expectStop(HeatloomProcess& p, milliseconds bound) {
  p.signal(SIGTERM);
  auto line = p.waitLine("Shutting down...", kSoon);
  ASSERT_TRUE(line) << p.text();
  expectEndWithin(p, *line, bound);
  EXPECT_EQ(p.lines().back().message, "Shutting down...");
}

// The handler is stuck: temp_7 is a FIFO whose buffer the test has filled
// and keeps open, so the handler's write of the reading blocks for good. The
// shutdown does not wait for it beyond the quiesce time.
TEST(Shutdown, DuringAHandlerThatCannotFinish) {
  testsupport::Mosquitto broker;
  OutputDir dir;
  const std::string fifo = dir.path() + "/temp_7";
  ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Whole pages first, then single bytes: a write that fits a pipe's atomic
  // size is refused whole, so the pages alone could leave room.
  char block[4096] = {};
  for (size_t size : {sizeof block, size_t{1}}) {
    while (write(fd, block, size) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  HeatloomProcess p(serviceArgs(broker.port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  testsupport::Publisher pub(broker.port(), "shutdown-test");
  ASSERT_TRUE(pub.publish(kNode + "7_temperature/state", "50", 1));
  ASSERT_TRUE(pub.flush());
  ASSERT_TRUE(p.waitLine("Received temperature for device 7: 50.0°C", kSoon)) << p.text();
  expectStop(p, kBound + kExitSlack);
  close(fd);
}

// The broker is stopped (SIGSTOP): it keeps the connection open and reads
// nothing. DISCONNECT goes into the socket's buffer; nothing waits for it.
TEST(Shutdown, WithTheBrokerFrozen) {
  testsupport::Mosquitto broker;
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker.port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  broker.pause();
  expectStop(p, kBound);
  broker.resume();
}

// heatloom connected to the scripted broker, then the connection dropped and
// the reconnection's CONNECT received, unanswered; then SIGTERM. Returns the
// arrival of "Shutting down...".
std::optional<Clock::time_point> stopDuringReconnection(
    testsupport::FakeBroker& broker, HeatloomProcess& p,
    std::unique_ptr<testsupport::Peer>& second) {
  auto first = broker.accept(kStart);
  if (!first || !first->handshake(0)) return std::nullopt;
  auto sub = first->expect<mqtt::Subscribe>(kSoon);
  if (!sub) return std::nullopt;
  first->send(testsupport::suback(sub->packetId, 1));
  if (!p.waitLine("Press Ctrl+C to stop", kStart)) return std::nullopt;
  first->close();
  if (!p.waitLine("Connection lost to MQTT broker: EOF", kSoon)) return std::nullopt;
  second = broker.accept(kSoon);
  if (!second || !second->expect<mqtt::Connect>()) return std::nullopt;
  p.signal(SIGTERM);
  return p.waitLine("Shutting down...", kSoon);
}

// Unanswered, the attempt is given up with the quiesce time and gets no
// DISCONNECT.
TEST(Shutdown, DuringAnUnansweredReconnectionHandshake) {
  testsupport::FakeBroker broker;
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker.port(), dir));
  std::unique_ptr<testsupport::Peer> second;
  auto line = stopDuringReconnection(broker, p, second);
  ASSERT_TRUE(line) << p.text();
  EXPECT_FALSE(second->next(kSoon));
  EXPECT_TRUE(second->eof());
  expectEndWithin(p, *line, kBound + kExitSlack);
}

// Answered within the quiesce time, the attempt ends in a connection, which
// gets DISCONNECT before the process ends.
TEST(Shutdown, DuringAReconnectionHandshakeAnsweredInTime) {
  testsupport::FakeBroker broker;
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker.port(), dir));
  std::unique_ptr<testsupport::Peer> second;
  auto line = stopDuringReconnection(broker, p, second);
  ASSERT_TRUE(line) << p.text();
  second->send(testsupport::connack(0));
  auto after = second->next(kSoon);
  ASSERT_TRUE(after) << "the connection closed without DISCONNECT";
  EXPECT_EQ(mqtt::toString(mqtt::typeOf(*after)), "DISCONNECT");
  expectEndWithin(p, *line, kBound + kExitSlack);
}

}  // namespace
}  // namespace servicetest
