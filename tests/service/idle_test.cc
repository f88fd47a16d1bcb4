// The service at rest, as the machine sees it: over five minutes with the
// broker up, no readings, the failsafe on and the service manager's
// watchdog asking for pings, the process has its main thread and the
// client's loop. The loop wakes at most twice per keep-alive (PINGREQ out,
// PINGRESP in); the main thread once per watchdog ping and once per
// failsafe deadline that falls due, and for nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "lib/sys/sanitizers.h"
#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/service/notify_socket.h"
#include "tests/service/threads.h"
#include "tests/support/temp_dir.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

TEST(Idle, TwoThreadsAndOnlyTheWakeUpsOfTheirTimers) {
#if defined(SYS_THREAD_SANITIZER) || defined(SYS_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizers' runtimes add threads and wake-ups; the plain build measures";
#endif
  constexpr auto kKeepAlive = 60s;
  constexpr auto kQuiet = 300s;
  auto broker = startBroker();
  testsupport::TempDir sockets;
  NotifySocket manager(sockets / "notify");
  // In memory: the failsafe's work on the file (and the reading's) never
  // waits for a disk that other tests keep busy, which would count as a
  // wake-up of its thread.
  OutputDir dir(testsupport::TempDir::Place::kMemory);
  // A ping every 50 s; the reading's file is due 100 s after it, inside the
  // quiet minutes.
  HeatloomProcess p(
      serviceArgs(broker->port(), dir),
      {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=100000000", "HEATLOOM_STALE_AFTER=100"});
  ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 15s)) << p.text();
  ASSERT_EQ(publishReading(broker->port(), "0", "47.5").status, 0);
  ASSERT_TRUE(p.waitLineStarting("Updated " + dir.path() + "/temp_0", 5s)) << p.text();
  // The window starts a second after a ping, and so ends a second after
  // one: no ping falls on its ends, where one could be counted on one side
  // only. (The subscription's task thread has ended by then, too.)
  ASSERT_TRUE(manager.wait("WATCHDOG=1", 60s, manager.count("WATCHDOG=1") + 1)) << manager.dump();
  std::this_thread::sleep_for(1s);

  const auto from = Clock::now();
  const auto before = wakeUps(p.pid());
  std::this_thread::sleep_for(kQuiet);
  const auto after = wakeUps(p.pid());
  const auto to = Clock::now();

  std::set<std::string> names;
  for (const auto& [thread, count] : after) names.insert(thread.substr(thread.find(' ') + 1));
  EXPECT_EQ(names, (std::set<std::string>{"heatloom", "mqtt-loop"}));
  size_t pings = 0;
  for (const auto& d : manager.all()) {
    pings += d.text == "WATCHDOG=1" && d.arrived > from && d.arrived <= to;
  }
  const bool tripped = p.waitLineStarting("Device 0 has had no reading for ", 0ms).has_value();
  EXPECT_TRUE(tripped) << p.text();
  const long loop = since(before, after, "mqtt-loop");
  const long main = since(before, after, "heatloom");
  // A window of five keep-alives holds five pings, or six when one falls on
  // each of its ends.
  const long loopBound = 2 * (kQuiet / kKeepAlive + 1);
  const long mainBound = static_cast<long>(pings) + (tripped ? 1 : 0);
  std::printf(
      "wake-ups in %lld s: client loop %ld (at most %ld), main thread %ld (at most %ld: "
      "%zu pings, %d failsafe deadline)\n",
      static_cast<long long>(kQuiet.count()), loop, loopBound, main, mainBound, pings,
      tripped ? 1 : 0);
  EXPECT_LE(loop, loopBound);
  // One when the PINGRESP is there before the loop sleeps again.
  EXPECT_GE(loop, kQuiet / kKeepAlive - 1) << "the keep-alive did not run";
  // The process as a whole: the keep-alive's, one per ping and one per
  // deadline of the failsafe. The main thread alone is checked against its
  // share with the loop's margin (a window of five keep-alives may hold six):
  // the failsafe's work on the file and its log line may wait once on a
  // machine that other tests keep busy, which counts as a wake-up too.
  EXPECT_LE(loop + main, loopBound + mainBound);
  EXPECT_LE(main, mainBound + 1);
  EXPECT_GE(pings, 5u) << manager.dump();
}

}  // namespace
}  // namespace servicetest
