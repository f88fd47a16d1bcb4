// The stop of the real binary in the states that the service's own process
// tests do not reach: a handler that cannot finish, a frozen broker, and a
// reconnection whose handshake is under way. Each must end with status 0
// within the disconnect's 250 ms after "Shutting down...".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <gtest/gtest.h>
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
// test to read the end of its pipe.
const milliseconds kBound = 250ms;
const milliseconds kExitSlack = 30ms;

std::vector<std::string> args(int port, const TempDir& dir) {
  return {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(port), "--temp-dir", dir.path()};
}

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
  TempDir dir;
  const std::string fifo = dir.path() + "/temp_7";
  ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  HeatloomProcess p(args(broker.port(), dir));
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
  TempDir dir;
  HeatloomProcess p(args(broker.port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  broker.pause();
  expectStop(p, kBound);
  broker.resume();
}

// After a loss the reconnection's CONNECT has reached the broker, which has
// not answered. Unanswered, the attempt is given up with the quiesce time and
// gets no DISCONNECT; answered within it, the connection gets DISCONNECT.
TEST(Shutdown, DuringAReconnectionHandshake) {
  struct Case {
    const char* name;
    bool answer;
  };
  for (Case c : {Case{"unanswered", false}, Case{"answered within the quiesce time", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::FakeBroker broker;
    TempDir dir;
    HeatloomProcess p(args(broker.port(), dir));
    auto first = broker.accept(kStart);
    ASSERT_TRUE(first && first->handshake(0));
    auto sub = first->expect<mqtt::Subscribe>(kSoon);
    ASSERT_TRUE(sub);
    first->send(testsupport::suback(sub->packetId, 1));
    ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

    first->close();
    ASSERT_TRUE(p.waitLine("Connection lost to MQTT broker: EOF", kSoon)) << p.text();
    auto second = broker.accept(kSoon);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->expect<mqtt::Connect>());
    p.signal(SIGTERM);
    auto line = p.waitLine("Shutting down...", kSoon);
    ASSERT_TRUE(line) << p.text();
    if (c.answer) second->send(testsupport::connack(0));
    auto after = second->next(kSoon);
    if (c.answer) {
      EXPECT_TRUE(after && std::holds_alternative<mqtt::Disconnect>(*after));
    } else {
      EXPECT_FALSE(after);
      EXPECT_TRUE(second->eof());
    }
    expectEndWithin(p, *line, kBound + kExitSlack);
  }
}

}  // namespace
}  // namespace servicetest
