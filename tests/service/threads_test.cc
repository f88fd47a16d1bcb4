// The service's threads as /proc shows them: the main thread and the MQTT
// client's loop, whatever the broker does; a helper while a name is
// resolved, and the subscription's task in the second after a connection.
// And a loss while no thread can be had (the service user's limit full):
// the loss is logged and made good, or, where the subscription needs its
// task, the process ends with one line and a status that systemd restarts.
#include "tests/service/threads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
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
  // Each resolves the name on a helper (from /etc/hosts: too quick to be
  // seen every time).
  Seen down = sample(p.pid(), 10'500ms);
  const std::set<std::string> allowed = {"heatloom", "mqtt-loop", "mqtt-lookup"};
  EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), down.names.begin(), down.names.end()))
      << ::testing::PrintToString(down.names);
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

// The limit of threads of the service's user, kLimit, filled by a process
// of that user that starts threads until no more can be had, and emptied
// again when it goes.
constexpr int kLimit = 64;
class ThreadLimitFilled {
 public:
  ThreadLimitFilled()
      : filler_(
            "setpriv", launcher("/usr/bin/python3"),
            [this](std::string_view line, Clock::time_point) { said_ = std::string(line); },
            testsupport::ChildProcess::Output::kStdoutAndStderr) {}
  static std::vector<std::string> launcher(const std::string& program) {
    const std::string nobody = std::to_string(testsupport::kNobody);
    return {"--reuid=" + nobody,
            "--regid=" + nobody,
            "--clear-groups",
            program,
            "-c",
            "import resource, threading, time\n"
            "resource.setrlimit(resource.RLIMIT_NPROC, (" +
                std::to_string(kLimit) + ", " + std::to_string(kLimit) +
                "))\n"
                "n = 0\n"
                "try:\n"
                "    while True:\n"
                "        threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()\n"
                "        n += 1\n"
                "except RuntimeError:\n"
                "    print('full', n, flush=True)\n"
                "time.sleep(3600)\n"};
  }
  bool full(milliseconds limit) {
    return filler_.waitUntil(limit, [this] { return said_.rfind("full", 0) == 0; });
  }

 private:
  std::string said_;  // guarded by filler_'s lock
  testsupport::ChildProcess filler_;
};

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
    HeatloomProcess p({"prlimit", "--nproc=" + std::to_string(kLimit), "setpriv",
                       "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"},
                      {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(broker->port()),
                       "--temp-dir", out},
                      {});
    ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", 15s)) << p.text();
    std::optional<ThreadLimitFilled> filled(std::in_place);
    ASSERT_TRUE(filled->full(10s));
    broker->stop();
    ASSERT_TRUE(p.waitLine("Connection lost to MQTT broker: EOF", 5s)) << p.text();
    // Attempts fail while the broker is away (at once, then after 1 s).
    std::this_thread::sleep_for(1500ms);
    if (liftedBeforeTheReturn) filled.reset();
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
