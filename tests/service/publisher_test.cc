// The real binary in front of what a publisher or a broker may send: text
// that would forge log lines or steer a terminal, payloads of any size, a
// subscription that the broker refuses; and a stop while nobody reads the
// log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/mosquitto_pub.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;  // "..."s keeps NUL bytes

const milliseconds kStart = 15s;  // connect, 1 s settling, 2 s pause, slow machines
const milliseconds kSoon = 5s;
const std::string kAllDevices = "homeassistant/sensor/cardvane/#";
const std::string kNode = "homeassistant/sensor/cardvane/";

// The lines that the service logs of its own up to "Press Ctrl+C to stop",
// once the subscription has been answered with `subscribed`.
std::vector<std::string> ownLines(int port, const OutputDir& dir, const std::string& subscribed) {
  return {"Starting heatloom",
          "MQTT Broker: 127.0.0.1:" + std::to_string(port),
          "Temperature directory: " + dir.path(),
          "MQTT Username: (none)",
          "Connected to MQTT broker",
          subscribed,
          "Monitoring GPU temperatures from Home Assistant...",
          "Press Ctrl+C to stop"};
}

std::vector<std::string> messages(const HeatloomProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines()) out.push_back(l.message);
  return out;
}

// Publishes at QoS 1 with Debian's mosquitto_pub; the payload may hold any
// byte and be of any size.
void publish(int port, const std::string& topic, const std::string& payload) {
  testsupport::ChildOutcome o = testsupport::mosquittoPub(port, topic, payload, 1);
  ASSERT_EQ(o.status, 0) << topic << ": " << o.err;
}

// Each message yields exactly its own lines, whatever its topic and payload
// hold: nothing in them can start a line, and no field shows more than 256
// bytes. A payload over the client's 64 KiB limit is not read at all.
TEST(Publisher, EachMessageLogsOnlyItsOwnLinesEscapedAndCut) {
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();

  const std::string temp0 = kNode + "0_temperature/state";
  auto parseFailure = [](const std::string& shown, const std::string& reason) {
    return std::vector<std::string>{"Failed to parse temperature from payload '" + shown +
                                    "': " + reason};
  };
  const std::string d300(300, 'd'), shownD = std::string(256, 'd') + "... (300 bytes)";
  struct Case {
    const char* name;
    std::string topic, payload;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an ordinary reading", temp0, "47.5",
       std::vector<std::string>{"Received temperature for device 0: 47.5°C",
                                "Updated " + dir.path() + "/temp_0: 47500 (47.5°C)"}},
      {"a forged line", temp0,
       "x\n2026/12/16 05:31:22 Updated /run/heatloom/temp_0: 30000 (30.0°C)",
       parseFailure("x\\x0a2026/12/16 05:31:22 Updated /run/heatloom/temp_0: 30000 (30.0°C)",
                    "invalid character 'x' at offset 0")},
      {"CR", temp0, "47.5\r31.0",
       parseFailure("47.5\\x0d31.0", "invalid character '3' after the value at offset 5")},
      {"ESC", temp0, "\x1b[2J\x1b[31m47.5",
       parseFailure("\\x1b[2J\\x1b[31m47.5", "invalid character '\\x1b' at offset 0")},
      {"NUL", temp0, "47.5\0"s,
       parseFailure("47.5\\x00", "invalid character '\\x00' after the value at offset 4")},
      {"invalid UTF-8", temp0,
       "\xff\xfe\xc0\xaf"
       "47",
       parseFailure("\\xff\\xfe\\xc0\\xaf47", "invalid character '\\xff' at offset 0")},
      {"300 bytes", temp0, std::string(300, 'x'),
       parseFailure(std::string(256, 'x') + "... (300 bytes)",
                    "invalid character 'x' at offset 0")},
      // The file name is too long for the file system: the path shows the
      // device cut, also inside the error.
      {"a long topic", kNode + d300 + "_temperature/state", "47.5",
       std::vector<std::string>{"Received temperature for device " + shownD + ": 47.5°C",
                                "Failed to write temperature file " + dir.path() + "/temp_" +
                                    shownD + ": failed to create file: open " + dir.path() +
                                    "/temp_" + shownD + ": file name too long"}},
      // Over the client's 64 KiB packet limit: read past, never held.
      {"1 MiB", temp0, std::string(1 << 20, '7'),
       std::vector<std::string>{"Message on " + temp0 +
                                " not read: its payload of 1048576 bytes is over the size limit"}},
  };
  std::vector<std::string> want =
      ownLines(broker->port(), dir, "Successfully subscribed to: " + kAllDevices);
  ASSERT_EQ(messages(p), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(publish(broker->port(), c.topic, c.payload));
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    // Delivered in the order published, each message's lines whole: the
    // log holds exactly these lines so far.
    ASSERT_TRUE(p.waitLines(want.size(), kSoon)) << p.text();
    ASSERT_EQ(messages(p), want);
  }
  EXPECT_EQ(dir.read("temp_0"), "47500");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"temp_0"});
}

// aedes answers a subscription that its authorizer refuses with 0x80.
// (Mosquitto 2.0 grants one that its ACL denies and delivers nothing.)
TEST(Publisher, RefusedSubscriptionIsLoggedAsAFailure) {
  Broker::Options options;
  options.refuseSubscriptions = true;
  auto broker = startBroker(BrokerKind::kAedes, options);
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text();
  EXPECT_EQ(messages(p),
            ownLines(broker->port(), dir,
                     "Failed to subscribe to temperature topics: failed to subscribe to " +
                         kAllDevices + ": subscription refused by the broker (return code 0x80)"));
}

// Standard error is a pipe that nobody reads once the service runs, filled
// to the brim: "Shutting down..." cannot be written. The stop still sends
// DISCONNECT and ends the process within the 250 ms from the signal.
TEST(Publisher, StopKeepsItsBoundWhileNobodyReadsTheLog) {
  auto broker = startBroker();
  OutputDir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const char* bin = std::getenv("HEATLOOM_BIN");
  ASSERT_NE(bin, nullptr);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  testsupport::ChildOptions options;
  options.out = devNull;
  options.err = fds[1];
  // Killed if the test stops early.
  testsupport::Child child(bin, serviceArgs(broker->port(), dir), options);
  close(devNull);

  // Read until the service runs.
  std::string log;
  const auto limit = std::chrono::steady_clock::now() + kStart;
  while (log.find("Press Ctrl+C to stop\n") == std::string::npos) {
    pollfd pfd{fds[0], POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<milliseconds>(limit - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << log;
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << log;
    log.append(buf, static_cast<size_t>(n));
  }
  // Fill the pipe through a file description of our own, so that only ours
  // does not block: whole pages first, then single bytes, since a write that
  // fits the pipe's atomic size is refused whole.
  std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
  int filler = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  char block[4096] = {};
  for (size_t size : {sizeof block, size_t{1}}) {
    while (write(filler, block, size) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  const std::optional<testsupport::ChildExit> exit = child.waitExit(kSoon);
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
  if (!exit) child.signal(SIGKILL);
  child.waitExit(testsupport::Child::kForever);
  close(filler);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(exit) << "still running after " << kSoon.count() << " ms";
  ASSERT_TRUE(exit->signal == 0);
  EXPECT_EQ(exit->status, 0);
  // The bound and what the exit may add on a loaded machine.
  EXPECT_LT(took, 250ms + 100ms);
  std::printf("ended %lld ms after the signal\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(broker->waitCleanDisconnect(kSoon)) << broker->log();
}

}  // namespace
}  // namespace servicetest
