// The service at rest, as the machine sees it: over five minutes with the
// broker up and no readings, the process has its main thread and the
// client's loop, and wakes at most twice per keep-alive (PINGREQ out,
// PINGRESP in).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "lib/sys/sanitizers.h"
#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/service/threads.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

TEST(Idle, TwoThreadsAndTwoWakeUpsPerKeepAlive) {
#if defined(SYS_THREAD_SANITIZER) || defined(SYS_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizers' runtimes add threads and wake-ups; the plain build measures";
#endif
  constexpr auto kKeepAlive = 60s;
  constexpr auto kQuiet = 300s;
  auto broker = startBroker();
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir));
  ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 15s)) << p.text();
  ASSERT_EQ(publishReading(broker->port(), "0", "47.5").status, 0);
  ASSERT_TRUE(p.waitLineStarting("Updated " + dir.path() + "/temp_0", 5s)) << p.text();
  // The subscription's task thread ends once it has logged.
  std::this_thread::sleep_for(1s);

  const auto before = wakeUps(p.pid());
  std::this_thread::sleep_for(kQuiet);
  const auto after = wakeUps(p.pid());

  std::set<std::string> names;
  for (const auto& [thread, count] : after) names.insert(thread.substr(thread.find(' ') + 1));
  EXPECT_EQ(names, (std::set<std::string>{"heatloom", "mqtt-loop"}));
  const long total = since(before, after);
  // A window of five keep-alives holds five pings, or six when one falls on
  // each of its ends.
  const long bound = 2 * (kQuiet / kKeepAlive + 1);
  std::printf("wake-ups in %lld s: %ld (at most %ld)\n", static_cast<long long>(kQuiet.count()),
              total, bound);
  EXPECT_LE(total, bound);
  // One when the PINGRESP is there before the loop sleeps again.
  EXPECT_GE(total, kQuiet / kKeepAlive - 1) << "the keep-alive did not run";
}

}  // namespace
}  // namespace servicetest
