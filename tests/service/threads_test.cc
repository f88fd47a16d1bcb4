// The service's threads as /proc shows them: the main thread and the MQTT
// client's loop, whatever the broker does; a helper while a name is
// resolved, and the subscription's task in the second after a connection.
// And a loss while no thread can be had (the service user's limit full):
// the loss is logged and made good, or, where the subscription needs its
// task, the process ends with one line and a status that systemd restarts.
#include "tests/service/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "lib/sys/sanitizers.h"
#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

// The names of the threads of `pid` and how many of each.
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& [thread, count] : wakeUps(pid))
    names.insert(thread.substr(thread.find(' ') + 1));
  return names;
}

// Every name seen by samples of `pid` every 10 ms for `span`, and the most
// threads seen at once.
struct Seen {
  std::set<std::string> names;
  size_t most = 0;
};
Seen sample(pid_t pid, milliseconds span) {
  Seen seen;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto names = threadNames(pid);
    seen.most = std::max(seen.most, names.size());
    seen.names.insert(names.begin(), names.end());
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

const std::multiset<std::string> kAtRest = {"heatloom", "mqtt-loop"};

TEST(Threads, TheLoopAloneBesideMainWhateverTheBrokerDoes) {
#if defined(SYS_THREAD_SANITIZER) || defined(SYS_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizers' runtimes add threads of their own; the plain build counts";
#endif
  auto broker = startBroker();
  const int port = broker->port();
  broker->stop();
  OutputDir dir;
  // A name, so that each attempt resolves it first.
  HeatloomProcess p(
      {"--mqtt-host", "localhost", "--mqtt-port", std::to_string(port), "--temp-dir", dir.path()});
  ASSERT_TRUE(p.waitLine("MQTT Username: (none)", 5s)) << p.text();
  // The first attempt and the retry 10 s later, both refused.
  Seen down = sample(p.pid(), 10'500ms);
  EXPECT_EQ(down.names, (std::set<std::string>{"heatloom", "mqtt-loop", "mqtt-lookup"}));
  EXPECT_LE(down.most, 3u);
  EXPECT_EQ(threadNames(p.pid()), kAtRest);

  broker->start();
  ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 15s)) << p.text();
  std::this_thread::sleep_for(200ms);  // the task ends once it has logged
  EXPECT_EQ(threadNames(p.pid()), kAtRest);

  // Three losses and reconnections; the subscription's task lives in the
  // second after each.
  for (int loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(loss);
    broker->stop();
    ASSERT_TRUE(p.waitLine("Connection lost to MQTT broker: EOF", 5s, loss)) << p.text();
    broker->start();
    auto connected = p.waitLine("Connected to MQTT broker", 15s, loss + 1);
    ASSERT_TRUE(connected) << p.text();
    ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 5s, loss + 1)) << p.text();
    EXPECT_LE(Clock::now() - *connected, 1500ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(threadNames(p.pid()), kAtRest);
  }
}

// The limit of threads of the service's user, filled: heatloom runs as
// nobody, and its RLIMIT_NPROC is set below what that user has.
void fillThreadLimit(pid_t pid, bool full) {
  rlimit limit{full ? 1 : RLIM_INFINITY, full ? 1 : RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_NPROC, &limit, nullptr), 0);
}

TEST(Threads, ALossWhileNoThreadCanBeHad) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start heatloom as nobody";
  for (bool liftedBeforeTheReturn : {true, false}) {
    SCOPED_TRACE(liftedBeforeTheReturn ? "lifted before the broker returns" : "kept");
    auto broker = startBroker();
    testsupport::TempDir parent;
    ASSERT_EQ(chmod(parent.path().c_str(), 0755), 0);
    const std::string out = parent / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    const std::string nobody = std::to_string(testsupport::kNobody);
    HeatloomProcess p({"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"},
                      {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(broker->port()),
                       "--temp-dir", out},
                      {});
    ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 15s)) << p.text();
    fillThreadLimit(p.pid(), true);
    broker->stop();
    ASSERT_TRUE(p.waitLine("Connection lost to MQTT broker: EOF", 5s)) << p.text();
    // Attempts fail while the broker is away (at once, then after 1 s).
    std::this_thread::sleep_for(1500ms);
    if (liftedBeforeTheReturn) fillThreadLimit(p.pid(), false);
    broker->start();
    ASSERT_TRUE(p.waitLine("Connected to MQTT broker", 10s, 2)) << p.text();
    if (liftedBeforeTheReturn) {
      ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 5s, 2)) << p.text();
      ASSERT_EQ(publishReading(broker->port(), "0", "47.5").status, 0);
      EXPECT_TRUE(p.waitLine("Updated " + out + "/temp_0: 47500 (47.5°C)", 5s)) << p.text();
      p.signal(SIGTERM);
      auto exit = p.waitExit(5s);
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->status, 0);
    } else {
      // The subscription needs its task: a new start makes it.
      auto exit = p.waitExit(5s);
      ASSERT_TRUE(exit) << p.text();
      EXPECT_EQ(exit->status, 75);
      auto lines = p.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().message,
                "Failed to start the subscription task: Resource temporarily unavailable");
    }
  }
}

}  // namespace
}  // namespace servicetest
