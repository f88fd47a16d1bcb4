#include "bench/phases.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/files.h"
#include "bench/floor.h"
#include "bench/proc.h"
#include "tests/support/net.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNode = "homeassistant/sensor/cardvane/";

std::string topicOf(const std::string& device) { return kNode + device + "_temperature/state"; }

void writeBrokerConfig(const std::string& path, int port, const ServiceOptions& o) {
  std::ofstream conf(path);
  conf << "listener " << port << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       // Nothing may be dropped on the way: no queue limits.
       << "max_queued_messages 0\n"
       << "max_queued_bytes 0\n"
       << "max_inflight_messages " << o.brokerInflight << "\n"
       << "log_dest file " << o.dir << "/broker.log\n"
       << "log_type error\nlog_type warning\nlog_type notice\n";
  if (o.nodelay) conf << "set_tcp_nodelay true\n";
  // As root mosquitto would switch to its own user, which cannot write here.
  if (::geteuid() == 0) conf << "user root\n";
}

// "Updated " lines of the log written from byte `from` on.
long updatedLines(const std::string& log, std::streamoff from) {
  std::ifstream in(log);
  in.seekg(from);
  long count = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("Updated ") != std::string::npos && line.find("/temp_gpu") != std::string::npos)
      ++count;
  return count;
}

std::streamoff sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string milli(long value) { return std::to_string(value); }

// Sleeps until `at` on CLOCK_MONOTONIC, steady_clock's clock here: absolute
// deadlines, so that a late wake-up does not move the ones after it.
void sleepUntil(Clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// Waits until the log holds `want` "Updated" lines past byte `from`, or 2 s
// have passed: a file is written before its line. Returns the count.
long waitUpdated(const std::string& log, std::streamoff from, long want) {
  Watch logWatch(log, IN_MODIFY);
  long count = 0;
  for (int tries = 0; tries < 20; ++tries) {
    count = updatedLines(log, from);
    if (count >= want) break;
    logWatch.wait(milliseconds(100));
  }
  return count;
}

}  // namespace

Service::Service(const ServiceOptions& o) {
  ::mkdir(o.dir.c_str(), 0755);
  tempDir_ = o.dir + "/temp";
  ::mkdir(tempDir_.c_str(), 0755);
  log_ = o.dir + "/heatloom.log";
  int port = testsupport::freePort();
  writeBrokerConfig(o.dir + "/mosquitto.conf", port, o);
  broker_ = spawn({"/usr/sbin/mosquitto", "-c", o.dir + "/mosquitto.conf"}, o.dir + "/broker.out");
  if (!testsupport::waitListening(port, milliseconds(10'000))) die("mosquitto did not start");
  heatloom_ = spawn({o.binary, "--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(port),
                     "--temp-dir", tempDir_},
                    log_);
  pub_ = std::make_unique<Publisher>();
  if (std::string error = pub_->connect(port, "heatloom-bench"); !error.empty()) die(error);

  // heatloom subscribes a few seconds after its start: a probe reading every
  // 250 ms until one arrives.
  Watch watch(tempDir_, IN_CLOSE_WRITE);
  const std::string probe = topicOf("probe");
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    pub_->add(probe, "21.5", 0);
    if (!pub_->flush()) die("probe: publish failed");
    if (waitForText(watch, tempDir_ + "/temp_probe", "21500", milliseconds(250))) break;
    if (Clock::now() > deadline) die("heatloom did not subscribe within 30 s; see " + log_);
  }
}

Service::~Service() {
  pub_.reset();
  stop(heatloom_);
  stop(broker_);
}

ThroughputResult runThroughput(Service& service, uint8_t qos, long n, int devices, size_t window) {
  const std::string& dir = service.tempDir();
  std::vector<std::string> topics, files;
  for (int k = 0; k < devices; ++k) {
    topics.push_back(topicOf("gpu" + std::to_string(k)));
    files.push_back(dir + "/temp_gpu" + std::to_string(k));
    // Made beforehand so that the last one can be watched from the start.
    ::close(::open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  Watch last(files.back(), IN_CLOSE_WRITE);
  Publisher& pub = service.publisher();
  const pid_t pid = service.pid();

  ThroughputResult r;
  r.published = n + devices;
  const auto logFrom = sizeOf(service.logPath());
  const int64_t cpu0 = cpuTicks(pid), wakes0 = contextSwitches(pid);
  const auto threads0 = threadTicks(pid);
  const auto start = Clock::now();
  char payload[32];
  for (long i = 0; i < r.published; ++i) {
    const int k = static_cast<int>(i % devices);
    const double value = i < n ? readingValue(i) : 99.125 + k;
    int len = std::snprintf(payload, sizeof payload, i < n ? "%.1f" : "%.3f", value);
    while (qos > 0 && pub.outstanding() >= window) {
      if (!pub.flush() || !pub.readAcks(10'000)) die("publish: broker connection failed");
    }
    pub.add(topics[static_cast<size_t>(k)], std::string_view(payload, static_cast<size_t>(len)),
            qos);
    if (pub.pending() >= 32 * 1024 && !pub.flush()) die("publish: broker connection failed");
    if (i == n / 10) r.earlyRssKb = statusKb(pid, "VmRSS");
  }
  if (!pub.flush()) die("publish: broker connection failed");

  const std::string sentinel = milli(99125 + 1000L * (devices - 1));
  bool done = waitForText(last, files.back(), sentinel, milliseconds(60'000));
  r.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ticksToSeconds(cpuTicks(pid) - cpu0);
  r.wakes = contextSwitches(pid) - wakes0;
  for (const auto& [name, ticks] : threadTicks(pid)) {
    auto before = threads0.find(name);
    if (before != threads0.end()) r.threadSeconds[name] = ticksToSeconds(ticks - before->second);
  }
  r.peakRssKb = statusKb(pid, "VmHWM");
  r.endRssKb = statusKb(pid, "VmRSS");
  r.filesOk = done;
  for (int k = 0; k < devices && r.filesOk; ++k)
    r.filesOk = readSmall(files[static_cast<size_t>(k)]) == milli(99125 + 1000L * k);
  // The acknowledgements of the last window, so that the next phase starts clean.
  for (int tries = 0; qos > 0 && pub.outstanding() > 0 && tries < 10; ++tries) pub.readAcks(1'000);
  r.handled = waitUpdated(service.logPath(), logFrom, r.published);
  return r;
}

LowRateResult runLowRate(Service& service, uint8_t qos, double rate, double seconds) {
  // A device of its own per QoS level: a file left by the other level cannot
  // pass for this run's last reading.
  const std::string device = "gpu" + std::to_string(qos);
  const std::string topic = topicOf(device);
  const std::string file = service.tempDir() + "/temp_" + device;
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  Watch watch(file, IN_CLOSE_WRITE);
  Publisher& pub = service.publisher();
  const pid_t pid = service.pid();

  LowRateResult r;
  r.published = std::max(1L, std::lround(rate * seconds));
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
  // What came before stays outside: the probe, an earlier phase, and the
  // service's own start, whose threads may still wake once a second or two
  // after the subscription. The window opens after a span in which no
  // thread woke: a second, or the window's length when that is shorter (a
  // smoke run), tried ten times at most.
  const auto span = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(1.0, seconds)));
  auto quiet = voluntarySwitches(pid);
  for (int tries = 0; tries < 10; ++tries) {
    std::this_thread::sleep_for(span);
    auto now = voluntarySwitches(pid);
    if (now == quiet) break;
    quiet = std::move(now);
  }
  const auto logFrom = sizeOf(service.logPath());
  const auto wakes0 = voluntarySwitches(pid);
  const int64_t nanos0 = cpuNanos(pid), ticks0 = cpuTicks(pid);
  const auto start = Clock::now();
  char payload[32];
  // Reading i in the middle of period i: each has half a period to be
  // handled before the window closes, and the window is whole periods.
  // A reading never waits for the one before it to be acknowledged.
  for (long i = 0; i < r.published; ++i) {
    const auto due = start + period * i + period / 2;
    sleepUntil(due);
    if (Clock::now() - due >= period) ++r.late;
    int len = std::snprintf(payload, sizeof payload, "%.3f", 30.0 + static_cast<double>(i) / 8);
    pub.add(topic, std::string_view(payload, static_cast<size_t>(len)), qos);
    if (!pub.flush()) die("low rate: publish failed");
    if (qos > 0 && !pub.readAcks(0)) die("low rate: broker connection failed");
  }
  sleepUntil(start + period * r.published);
  // Under load the last reading may still be on its way: the window stays
  // open until it is in its file, so that every reading is paid for.
  const long last = r.published - 1;
  r.fileOk = waitForText(watch, file, milli(30000 + 125 * last), milliseconds(5'000));
  const auto wakes1 = voluntarySwitches(pid);
  const int64_t nanos1 = cpuNanos(pid), ticks1 = cpuTicks(pid);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = nanos0 >= 0 && nanos1 >= 0 ? static_cast<double>(nanos1 - nanos0) / 1e9
                                            : ticksToSeconds(ticks1 - ticks0);
  // A thread born in the window counts from zero; one that ended is lost.
  for (const auto& [name, count] : wakes1) {
    auto before = wakes0.find(name);
    int64_t n = count - (before == wakes0.end() ? 0 : before->second);
    r.threadWakes[name] = n;
    r.wakes += n;
  }

  for (int tries = 0; qos > 0 && pub.outstanding() > 0 && tries < 10; ++tries) pub.readAcks(1'000);
  r.handled = waitUpdated(service.logPath(), logFrom, r.published);
  return r;
}

int64_t idleWakes(Service& service, int seconds) {
  // The traffic's tail first: the last acknowledgements and the end of the
  // watch that the messages kept running.
  std::this_thread::sleep_for(milliseconds(500));
  const int64_t before = contextSwitches(service.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return contextSwitches(service.pid()) - before;
}

}  // namespace bench
