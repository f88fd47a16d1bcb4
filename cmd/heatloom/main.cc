#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "cmd/heatloom/cli.h"
#include "cmd/heatloom/execute.h"
#include "lib/log/guard.h"
#include "lib/sys/sanitizers.h"

#ifdef SYS_THREAD_SANITIZER
// The process ends with the MQTT client's threads unjoined on purpose (see
// main), which ThreadSanitizer would report as leaked threads; and its
// default pause of 1 s at exit would break the bound on the shutdown.
extern "C" const char* __tsan_default_options() {
  return "report_thread_leaks=0:atexit_sleep_ms=0";
}
#endif

int main(int argc, char** argv) {
  // A write to a closed standard error (a pipe whose reader has gone) is a
  // dropped log line, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // No core file and no ptrace by other processes of the user: the memory
  // holds the broker password.
  prctl(PR_SET_DUMPABLE, 0);
  heatloom::Settings settings;
  std::unique_ptr<flags::Command> rootCmd = heatloom::newRootCmd(settings);
  int status = 1;
  // A thread that cannot be started (the stale-readings thread, the
  // client's) ends the start with one line, not with std::terminate.
  logging::guarded("main", [&] { status = heatloom::execute(*rootCmd, settings, argc, argv); });
  // After a run the MQTT client's threads are still alive; ending here with
  // _exit runs no destructor under them and waits for none of them.
  fflush(nullptr);
  _exit(status);
}
