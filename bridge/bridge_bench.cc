// One accepted message through the handler into a file on tmpfs, beside the
// bare system calls of the same work. Run: build/bridge/bridge_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bridge/bridge.h"
#include "lib/log/log.h"

namespace {

// A scratch directory on tmpfs and the log sent to /dev/null, for one run.
class Setup {
 public:
  Setup() {
    char pattern[] = "/dev/shm/heatloom-bench-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    previous_ = logging::setLogFd(null_);
  }
  ~Setup() {
    logging::setLogFd(previous_);
    close(null_);
    std::error_code ec;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const heatloom::TemperatureBridge& bridge() const { return bridge_; }
  int null() const { return null_; }

 private:
  std::string dir_;
  int null_;
  int previous_;
  heatloom::TemperatureBridge bridge_{dir_};
};

void BM_Handler(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    setup.bridge().onTemperatureMessage("homeassistant/sensor/cardvane/0_temperature/state",
                                        "47.5");
  }
}
BENCHMARK(BM_Handler);

// The floor: the same two log lines and the same file work as plain system
// calls with everything formatted in advance.
void BM_Syscalls(benchmark::State& state) {
  Setup setup;
  const std::string path = setup.dir() + "/temp_0";
  const std::string received = "2024/01/01 00:00:00 Received temperature for device 0: 47.5°C\n";
  const std::string updated = "2024/01/01 00:00:00 Updated " + path +
                              ": 47500 (47.5\xc2\xb0"
                              "C)\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(setup.null(), received.data(), received.size()));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(write(fd, "47500", 5));
    close(fd);
    benchmark::DoNotOptimize(write(setup.null(), updated.data(), updated.size()));
  }
}
BENCHMARK(BM_Syscalls);

}  // namespace

BENCHMARK_MAIN();
