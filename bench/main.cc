// heatloom_bench: throughput, CPU per message, memory, latency, wake-ups per
// reading at a low rate and idle wake-ups of heatloom against a private
// mosquitto, beside the floor of the same file and log work measured in the
// same run. scripts/bench builds and runs it; --help lists the options.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/latency.h"
#include "bench/phases.h"
#include "bench/proc.h"

namespace bench {
namespace {

// The defaults apply to whatever the command line leaves out; parse checks the counts and rates
// before run sees them.
struct Options {
  std::string heatloom;
  std::string peer;  ///< optional: another bridge with the same options, run beside heatloom
  long n = 100'000;
  int devices = 100;
  int rounds = 3;
  std::vector<uint8_t> qos{0, 1};
  size_t window = 1000;
  int rate = 1000;
  long count = 5000;
  int latencyDevices = 8;
  int idleSeconds = 3;
  double lowRate = 2;
  double lowSeconds = 10;
  bool latency = true;
  bool keep = false;
};

constexpr const char* kUsage =
    "usage: heatloom_bench --heatloom PATH [--peer PATH] [-n N] [-d D] [-r ROUNDS] [-q \"0 1\"]\n"
    "                      [--window W] [--rate R] [--count C] [--latency-devices D]\n"
    "                      [--low-rate R] [--low-seconds S] [--idle S] [--no-latency] [--keep]\n"
    "  --peer PATH        another bridge taking heatloom's options, measured beside it\n"
    "  -n N               readings per throughput run (default 100000)\n"
    "  -d D               devices of the throughput runs (default 100)\n"
    "  -r ROUNDS          throughput rounds, heatloom and floor interleaved (default 3)\n"
    "  -q LIST            QoS levels (default \"0 1\")\n"
    "  --window W         unacknowledged QoS 1 publishes at most (default 1000)\n"
    "  --rate R, --count C  latency: C readings at R per second (default 1000, 5000)\n"
    "  --latency-devices D  devices of the latency runs (default 8)\n"
    "  --low-rate R       low rate: readings per second to one device (default 2)\n"
    "  --low-seconds S    low rate: seconds per QoS level (default 10; 0: skip)\n"
    "  --idle S           seconds of the idle wake-up count (default 3; 0: skip)\n"
    "  --keep             keep the run folder in /dev/shm\n";

Options parse(int argc, char** argv) {
  Options o;
  // Takes the loop's index by reference and moves it on, so the loop doesn't read the value as the
  // next option.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  // Text that is no number turns into 0 through atoi and its kin. For counts such as -n the range
  // check after the loop rejects that; for --idle and --low-seconds 0 means the phase is skipped.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--heatloom")
      o.heatloom = value(i);
    else if (a == "--peer")
      o.peer = value(i);
    else if (a == "-n")
      o.n = std::atol(value(i).c_str());
    else if (a == "-d")
      o.devices = std::atoi(value(i).c_str());
    else if (a == "-r")
      o.rounds = std::atoi(value(i).c_str());
    else if (a == "--window")
      o.window = static_cast<size_t>(std::atol(value(i).c_str()));
    else if (a == "--rate")
      o.rate = std::atoi(value(i).c_str());
    else if (a == "--count")
      o.count = std::atol(value(i).c_str());
    else if (a == "--latency-devices")
      o.latencyDevices = std::atoi(value(i).c_str());
    else if (a == "--low-rate")
      o.lowRate = std::atof(value(i).c_str());
    else if (a == "--low-seconds")
      o.lowSeconds = std::atof(value(i).c_str());
    else if (a == "--idle")
      o.idleSeconds = std::atoi(value(i).c_str());
    else if (a == "--no-latency")
      o.latency = false;
    else if (a == "--keep")
      o.keep = true;
    else if (a == "-q") {
      // The list replaces the default instead of adding to it. Characters other than 0 and 1 are
      // passed over, so "0 1" and "0,1" mean the same, and a list with neither digit stays empty
      // and is rejected below.
      o.qos.clear();
      for (char c : value(i))
        if (c == '0' || c == '1') o.qos.push_back(static_cast<uint8_t>(c - '0'));
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      die("unknown option " + a + "\n" + kUsage);
    }
  }
  if (o.heatloom.empty()) die(std::string("--heatloom is required\n") + kUsage);
  // The rates are tested as !(x > 0) because atof can return NaN, which fails every comparison and
  // would slip through x <= 0.
  if (o.n < 10 || o.devices < 1 || o.rounds < 1 || o.rate < 1 || o.count < 1 ||
      o.latencyDevices < 1 || o.qos.empty() || !(o.lowRate > 0) || !(o.lowSeconds >= 0))
    die(std::string("a count is out of range\n") + kUsage);
  return o;
}

// Sorts its own copy, so the caller's values stay in round order. An even count gives the mean of
// the middle two: 1, 2, 4, 8 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Subject {
  std::string name, binary;
};

// The runs of one QoS: per subject (heatloom first, then the peer), and the floor.
struct QosRuns {
  // Indexed by subject, then by round; floor is indexed by round alone. Equal round numbers belong
  // together, which printSubject relies on when it divides one by the other.
  std::vector<std::vector<ThroughputResult>> subjects;
  std::vector<FloorResult> floor;
};

// Divides by the readings the floor run itself handled, which are more than -n: 2 s of CPU over
// 100,000 readings is 20 µs.
double floorMicros(const FloorResult& f) {
  return f.cpuSeconds * 1e6 / static_cast<double>(f.messages);
}

// Gives the same median as the CPU column of the table, for use in the summary.
double medianCpu(const std::vector<ThroughputResult>& runs) {
  std::vector<double> c;
  for (const auto& h : runs) c.push_back(h.cpuMicrosPerMessage());
  return median(c);
}

// Prints one subject's row; returns the median over rounds of its CPU per
// message divided by the floor's of the same round.
double printSubject(uint8_t qos, const std::string& name, const std::vector<ThroughputResult>& runs,
                    const std::vector<FloorResult>& floor) {
  // The ratio is formed within each round before the median is taken, so a slow spell of the
  // machine that hits both runs of a round largely cancels out. It may therefore differ from the
  // ratio of the two printed CPU medians.
  std::vector<double> rate, cpu, wakes, ratio;
  int64_t peak = 0, early = 0, end = 0, handled = 0, published = 0;
  bool ok = true;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& h = runs[i];
    rate.push_back(h.msgsPerSecond());
    cpu.push_back(h.cpuMicrosPerMessage());
    // A run that handled nothing counts as 0 wake-ups instead of dividing by zero.
    wakes.push_back(h.handled ? static_cast<double>(h.wakes) / static_cast<double>(h.handled) : 0);
    ratio.push_back(h.cpuMicrosPerMessage() / floorMicros(floor[i]));
    // Memory shows the worst round, not the median, and the reading counts are summed over all
    // rounds.
    peak = std::max(peak, h.peakRssKb);
    early = std::max(early, h.earlyRssKb);
    end = std::max(end, h.endRssKb);
    handled += h.handled;
    published += h.published;
    ok = ok && h.filesOk;
  }
  // The last column gives the shortfall over all rounds as a negative number: 299,990 handled of
  // 300,000 published prints -10.
  std::printf("%-3u  %-8s  %8.0f  %10.2f  %7.2f  %9.3f  %11lld  %13lld  %10lld  %s%s\n", qos,
              name.c_str(), median(rate), median(cpu), median(ratio), median(wakes),
              static_cast<long long>(peak), static_cast<long long>(early),
              static_cast<long long>(end),
              handled == published ? "all" : std::to_string(handled - published).c_str(),
              ok ? "" : ", FILES WRONG");
  // CPU by thread name, of the median run by CPU per message.
  std::vector<size_t> order(runs.size());
  // Indices are sorted instead of the runs, and the thread figures then come from one real run.
  // With four rounds that is order[2], the upper of the middle two, so their sum need not match
  // the median in the row.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return runs[a].cpuMicrosPerMessage() < runs[b].cpuMicrosPerMessage();
  });
  const auto& mid = runs[order[order.size() / 2]];
  // With a single thread the breakdown would only repeat the row above.
  if (mid.threadSeconds.size() > 1) {
    std::printf("        threads, µs/msg:");
    for (const auto& [thread, seconds] : mid.threadSeconds)
      if (seconds > 0)
        std::printf(" %s %.2f", thread.c_str(), seconds * 1e6 / static_cast<double>(mid.handled));
    std::printf("\n");
  }
  return median(ratio);
}

void printFloor(uint8_t qos, const std::vector<FloorResult>& floor) {
  std::vector<double> rate, cpu;
  for (const auto& f : floor) {
    rate.push_back(static_cast<double>(f.messages) / f.wallSeconds);
    cpu.push_back(floorMicros(f));
  }
  // The floor is its own yardstick, hence the fixed 1.0, and dashes stand for what isn't measured
  // on it. Its memory is that of the last round, so at least one round must have run.
  std::printf("%-3u  %-8s  %8.0f  %10.2f  %7.2f  %9s  %11ld  %13s  %10s\n", qos, "floor",
              median(rate), median(cpu), 1.0, "-", floor.back().maxRssKb, "-", "-");
}

// qos is a plain int so that -1 can mark the row without a publisher, shown as a dash.
void printLatency(const std::string& subject, int qos, const LatencyResult& r) {
  std::printf("%-3s  %-8s  %6.3f  %6.3f  %6.3f  %6.3f  %7.3f  %6ld  %9ld  %4ld  %5ld\n",
              qos < 0 ? "-" : std::to_string(qos).c_str(), subject.c_str(), r.p50, r.p90, r.p99,
              r.p999, r.max, r.seen, r.overtaken, r.lost, r.slips);
  // Shows each row as soon as its run is over, even when standard output is a pipe and fully
  // buffered.
  std::fflush(stdout);
}

void printLowRate(uint8_t qos, const std::string& subject, const LowRateResult& r) {
  std::printf("%-3u  %-8s  %13.3f  %14.2f  %8.2f  %4ld  %s%s\n", qos, subject.c_str(),
              r.wakesPerReading(), r.cpuMicrosPerReading(), r.seconds, r.late,
              r.handled == r.published ? "all" : std::to_string(r.handled - r.published).c_str(),
              r.fileOk ? "" : ", FILE WRONG");
  // The wake-ups are split by thread per published reading, and threads that never woke are left
  // out.
  if (r.wakes > 0) {
    std::printf("        threads, wakes/reading:");
    for (const auto& [thread, wakes] : r.threadWakes)
      if (wakes > 0)
        std::printf(" %s %.2f", thread.c_str(),
                    static_cast<double>(wakes) / static_cast<double>(r.published));
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Runs the phases strictly one after another, so that they don't compete for the processor, then
// prints the summary. Results are kept by QoS index and subject index, which the summary uses to
// find them again. Returns the exit status: 1 when a throughput or low-rate run lost readings or
// left a wrong file, otherwise 0.
int run(const Options& o) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal. /dev/shm is held in memory, which keeps disk speed out of the figures.
  char pattern[] = "/dev/shm/heatloom-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp in /dev/shm failed");
  const std::string root = pattern;
  int phase = 0;
  // Each call hands out a new number, starting at 1, so no two runs share files. It only makes the
  // name; the floor and watcher runs below create their folders themselves.
  auto phaseDir = [&] { return root + "/" + std::to_string(++phase); };
  auto serviceOptions = [&](const Subject& subject, bool nodelay) {
    ServiceOptions s;
    s.binary = subject.binary;
    s.dir = phaseDir();
    s.nodelay = nodelay;
    return s;
  };
  // heatloom must stay at index 0 and the peer at 1: the idle count, the ratios and the summary
  // pick them by position.
  std::vector<Subject> subjects{{"heatloom", o.heatloom}};
  if (!o.peer.empty()) subjects.push_back({"peer", o.peer});

  std::printf("heatloom bench  %s\n  heatloom: %s\n", loadNow().c_str(), o.heatloom.c_str());
  if (!o.peer.empty()) std::printf("  peer: %s\n", o.peer.c_str());
  std::printf(
      "\nthroughput: %ld readings over %d devices, QoS 1 window %zu, %d round(s) with the "
      "subjects interleaved; medians; CPU of the process alone (utime+stime)\n",
      o.n, o.devices, o.window, o.rounds);
  std::fflush(stdout);
  std::vector<QosRuns> runs(o.qos.size());
  for (auto& r : runs) r.subjects.resize(subjects.size());
  // -1 means no count was taken, since 0 wake-ups is a valid result.
  int64_t idle = -1;
  // Rounds are the outer loop, so each one holds every QoS level, subject and floor run, and a
  // slow change in machine load touches all of them instead of just one.
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t q = 0; q < o.qos.size(); ++q) {
      for (size_t s = 0; s < subjects.size(); ++s) {
        Service service(serviceOptions(subjects[s], false));
        runs[q].subjects[s].push_back(runThroughput(service, o.qos[q], o.n, o.devices, o.window));
        // The idle count is taken once, on the heatloom service still up from its last throughput
        // run: with 3 rounds and QoS 0 and 1, that is round 2, q 1.
        if (s == 0 && round == o.rounds - 1 && q + 1 == o.qos.size() && o.idleSeconds > 0)
          idle = idleWakes(service, o.idleSeconds);
      }
      std::string dir = phaseDir();
      // floorWork passes over a file it cannot open, so without this folder the floor would skip
      // the file writes and look too cheap.
      std::filesystem::create_directories(dir + "/temp");
      runs[q].floor.push_back(
          runFloor(dir + "/temp", dir + "/floor.log", o.n + o.devices, o.devices));
      // Removed at once because files in /dev/shm take up memory for as long as they exist.
      if (!o.keep) std::filesystem::remove_all(dir);
    }
  }
  std::printf(
      "QoS  subject     msgs/s  CPU µs/msg  x floor  wakes/msg  peak RSS kB  "
      "RSS@10%% kB  end RSS kB  handled\n");
  std::vector<double> ratios(o.qos.size());
  for (size_t q = 0; q < o.qos.size(); ++q) {
    for (size_t s = 0; s < subjects.size(); ++s) {
      double r = printSubject(o.qos[q], subjects[s].name, runs[q].subjects[s], runs[q].floor);
      // Only heatloom's ratio goes into the summary; the peer's appears in the table alone.
      if (s == 0) ratios[q] = r;
    }
    printFloor(o.qos[q], runs[q].floor);
  }

  // lat[q][s]
  std::vector<std::vector<LatencyResult>> lat(o.qos.size());
  if (o.latency) {
    std::printf(
        "\nlatency: %ld readings at %d/s over %d devices, publish to file holding the "
        "value (inotify), ms\n",
        o.count, o.rate, o.latencyDevices);
    std::printf(
        "QoS  subject      p50     p90     p99   p99.9      max    seen  overtaken  lost  "
        "slips\n");
    std::fflush(stdout);
    for (size_t q = 0; q < o.qos.size(); ++q) {
      for (const auto& subject : subjects) {
        // Latency runs are the only ones with nodelay set, and each gets a new service, so nothing
        // carries over from one QoS level or subject to the next.
        Service service(serviceOptions(subject, true));
        lat[q].push_back(runLatency(&service.publisher(), service.tempDir(), o.count, o.rate,
                                    o.latencyDevices, o.qos[q], 5000));
        printLatency(subject.name, o.qos[q], lat[q].back());
      }
    }
    std::string dir = phaseDir();
    std::filesystem::create_directories(dir);
    // Without a publisher runLatency writes the files itself. The row shows the delay of writing
    // and watching alone, against which the rows above can be read.
    printLatency("watcher", -1,
                 runLatency(nullptr, dir, o.count, o.rate, o.latencyDevices, 0, 5000));
  }
  // low[q][s]
  std::vector<std::vector<LowRateResult>> low(o.qos.size());
  if (o.lowSeconds > 0) {
    // The count is rounded but is at least 1: 2 per second for 10 s gives 20, while 0.1 per second
    // for 3 s rounds to 0 and becomes 1.
    std::printf(
        "\nlow rate: %ld reading(s) at %g/s to one device per QoS level, one heatloom; "
        "over the publishing window only: voluntary context switches of all threads, "
        "CPU (schedstat)\n",
        std::max(1L, std::lround(o.lowRate * o.lowSeconds)), o.lowRate);
    std::printf("QoS  subject   wakes/reading  CPU µs/reading  window s  late  handled\n");
    std::fflush(stdout);
    // Subjects are the outer loop here, so one service handles all QoS levels in turn. low[q]
    // still fills in subject order, as the summary expects.
    for (const auto& subject : subjects) {
      Service service(serviceOptions(subject, false));
      for (size_t q = 0; q < o.qos.size(); ++q) {
        low[q].push_back(runLowRate(service, o.qos[q], o.lowRate, o.lowSeconds));
        printLowRate(o.qos[q], subject.name, low[q].back());
      }
    }
  }
  if (idle >= 0)
    std::printf("\nidle: %lld context switches of heatloom's threads in %d s without traffic\n",
                static_cast<long long>(idle), o.idleSeconds);

  std::printf("\nsummary:");
  for (size_t q = 0; q < o.qos.size(); ++q) {
    std::printf(" QoS %u %.1f µs/msg %.2fx floor", o.qos[q], medianCpu(runs[q].subjects[0]),
                ratios[q]);
    // Below 1 means heatloom needed less CPU than the peer: 12 µs against 16 µs prints 0.75x.
    if (subjects.size() > 1)
      std::printf(" %.2fx peer", medianCpu(runs[q].subjects[0]) / medianCpu(runs[q].subjects[1]));
    // lat[q] is empty when the phase was skipped, so it may be indexed only under the condition
    // that filled it; the same goes for low[q] below.
    if (o.latency) {
      std::printf(", p50 %.3f", lat[q][0].p50);
      if (subjects.size() > 1) std::printf(" (peer %.3f)", lat[q][1].p50);
      std::printf(" p99 %.3f ms", lat[q][0].p99);
    }
    if (o.lowSeconds > 0) {
      std::printf(", %.2f wakes/reading at %g/s", low[q][0].wakesPerReading(), o.lowRate);
      if (subjects.size() > 1) std::printf(" (peer %.2f)", low[q][1].wakesPerReading());
    }
    std::printf(";");
  }
  int64_t peak = 0, growth = 0, peerPeak = 0;
  for (const auto& r : runs) {
    for (const auto& h : r.subjects[0]) {
      peak = std::max(peak, h.peakRssKb);
      // Growth is the largest rise within a single run, not across rounds. It starts at 0, so runs
      // that only shrank print 0.
      growth = std::max(growth, h.endRssKb - h.earlyRssKb);
    }
    if (subjects.size() > 1)
      for (const auto& h : r.subjects[1]) peerPeak = std::max(peerPeak, h.peakRssKb);
  }
  std::printf(" peak RSS %lld kB", static_cast<long long>(peak));
  if (subjects.size() > 1) std::printf(" (peer %lld)", static_cast<long long>(peerPeak));
  std::printf(", growth %lld kB", static_cast<long long>(growth));
  if (idle >= 0) std::printf("; idle %lld wakes/%d s", static_cast<long long>(idle), o.idleSeconds);
  std::printf("  [%s]\n", loadNow().c_str());
  // The folder goes before the verdict below, so the files of a failed run are there to look at
  // only with --keep.
  if (!o.keep)
    std::filesystem::remove_all(root);
  else
    std::printf("run folder kept: %s\n", root.c_str());
  // A run that lost readings or left a file wrong measured nothing worth having.
  for (const auto& r : runs)
    for (const auto& subject : r.subjects)
      for (const auto& h : subject)
        if (!h.filesOk || h.handled != h.published) return 1;
  // Low-rate runs count towards the verdict too, while lost latency readings are printed but leave
  // the exit status alone.
  for (const auto& q : low)
    for (const auto& r : q)
      if (!r.fileOk || r.handled != r.published) return 1;
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(bench::parse(argc, argv)); }
