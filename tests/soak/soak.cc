// The fault soak: heatloom against a real mosquitto that is killed and
// restarted, kept down, and frozen, while readings stream at QoS 1. Between
// the two sits a recording relay (relay.h). At the end heatloom must still be
// connected and subscribed, hold the last reading of every device, have
// logged every reading it acknowledged, never have acknowledged before the
// file held the reading, and hold no more descriptors, threads or memory
// than after its first connection.
//   heatloom_soak --heatloom PATH [--short] [--seconds N] [--freezes N]
//                 [--devices N] [--seed N] [--rss-slack-kib N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/soak/feed.h"
#include "tests/soak/relay.h"
#include "tests/soak/service.h"
#include "tests/support/fake_broker.h"
#include "tests/support/mosquitto.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

const std::string kNode = "homeassistant/sensor/cardvane/";
const std::string kSubscribed = "Successfully subscribed to: homeassistant/sensor/cardvane/#";
const std::string kConnected = "Connected to MQTT broker";
const std::string kLostEOF = "Connection lost to MQTT broker: EOF";
const std::string kLostPing =
    "Connection lost to MQTT broker: pingresp not received, disconnecting";

struct Options {
  std::string heatloom;
  seconds duration{900};
  int freezes = 4;
  int devices = 8;
  unsigned seed = 0;
  // Resident memory rises in steps over the first few dozen reconnections
  // and levels off (400 to 450 KiB in 15 minutes): the allocator's
  // per-thread arenas and the cached stacks of the connections' threads fill
  // in, while the heap the client holds stays the same. A leak per
  // reconnection of 16 KiB, less than a connection's buffers, exceeds this
  // within the long run.
  long rssSlackKiB = 1024;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "heatloom_soak: %s\nusage: heatloom_soak --heatloom PATH [--short] [--seconds N] "
               "[--freezes N] [--devices N] [--seed N] [--rss-slack-kib N]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  o.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--heatloom")
      o.heatloom = value();
    else if (a == "--short")
      o.duration = seconds(125), o.freezes = 1;
    else if (a == "--seconds")
      o.duration = seconds(std::stol(value()));
    else if (a == "--freezes")
      o.freezes = std::stoi(value());
    else if (a == "--devices")
      o.devices = std::stoi(value());
    else if (a == "--seed")
      o.seed = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--rss-slack-kib")
      o.rssSlackKiB = std::stol(value());
    else
      usage(("unknown argument " + a).c_str());
  }
  if (o.heatloom.empty()) usage("--heatloom is required");
  return o;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// A run's failures; the soak goes on where it can, to report them all.
struct Verdict {
  std::vector<std::string> failures;
  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

enum class Fault { kKill, kDown, kFreeze };

class Soak {
 public:
  explicit Soak(const Options& o);
  ~Soak();
  int run();

 private:
  bool start();
  bool fault(Fault f, int cycle);
  void finish();
  bool waitSubscribed(size_t n, seconds limit);
  size_t countLosses() const;
  Resources quiet();

  Options o_;
  std::mt19937 rng_;
  std::string work_, out_;
  testsupport::Mosquitto broker_;
  Relay relay_;
  Feed feed_;
  std::unique_ptr<Service> heatloom_;
  Verdict v_;
  Resources baseline_;
  size_t subscriptions_ = 0;
  int kills_ = 0, downs_ = 0, freezes_ = 0;
  std::vector<double> freezeLoss_;
};

std::string makeWorkDir() {
  // The readings' files and the log on tmpfs: the disk's speed is no part of
  // what the soak measures.
  std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  tmpl += "/heatloom-soak-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) usage("mkdtemp failed");
  return tmpl;
}

Soak::Soak(const Options& o)
    : o_(o),
      rng_(o.seed),
      work_(makeWorkDir()),
      out_(work_ + "/out"),
      relay_(broker_.port(), out_, kNode),
      feed_(broker_.port(), kNode, o.devices, 50ms) {}

Soak::~Soak() {
  feed_.stop();
  heatloom_.reset();
}

size_t Soak::countLosses() const {
  size_t n = 0;
  for (const auto& e : heatloom_->events())
    n += e.message.starts_with("Connection lost to MQTT broker: ");
  return n;
}

bool Soak::waitSubscribed(size_t n, seconds limit) {
  return heatloom_->waitCount(kSubscribed, n, limit);
}

// Waits until every delivery so far has been acknowledged, then lets the
// connection's short-lived threads end, and samples.
Resources Soak::quiet() {
  v_.check(relay_.waitAllAcknowledged(10s), "deliveries still unacknowledged after 10 s");
  return settle(heatloom_->pid(), 5s);
}

bool Soak::start() {
  say("soak: seed %u, %lld s, %d freeze(s), %d devices; work directory %s", o_.seed,
      static_cast<long long>(o_.duration.count()), o_.freezes, o_.devices, work_.c_str());
  heatloom_ = std::make_unique<Service>(
      o_.heatloom,
      std::vector<std::string>{"--mqtt-host", "127.0.0.1", "--mqtt-port",
                               std::to_string(relay_.port()), "--temp-dir", out_},
      work_ + "/heatloom.log", out_);
  if (!heatloom_->waitCount("Press Ctrl+C to stop", 1, 20s)) {
    v_.check(false, "heatloom did not start");
    return false;
  }
  subscriptions_ = heatloom_->count(kSubscribed);
  // Some readings first, so that the message path has run before the
  // baseline is taken.
  feed_.resume();
  std::this_thread::sleep_for(3s);
  feed_.pause();
  baseline_ = quiet();
  say("after the first connection: %zu fds, %zu threads, %ld KiB resident", baseline_.fds,
      baseline_.threads, baseline_.rssKiB);
  return true;
}

// One fault, then the wait for heatloom's next subscription.
bool Soak::fault(Fault f, int cycle) {
  auto began = Clock::now();
  const char* name = "kill";
  size_t losses = countLosses(), ping = heatloom_->count(kLostPing);
  if (f == Fault::kKill) {
    // Killed and restarted at once; the relay holds heatloom's reconnection
    // until the broker listens again.
    feed_.pause();
    relay_.brokerDown();
    broker_.kill();
    broker_.start();
    relay_.brokerUp();
    ++kills_;
  } else if (f == Fault::kDown) {
    // Down for 3 s: heatloom's attempts fail and it backs off.
    name = "down";
    feed_.pause();
    relay_.setHold(false);
    relay_.brokerDown();
    broker_.kill();
    std::this_thread::sleep_for(3s);
    broker_.start();
    relay_.setHold(true);
    relay_.brokerUp();
    ++downs_;
  } else {
    name = "freeze";
    feed_.pause();
    broker_.pause();
    bool lost = heatloom_->waitCount(kLostPing, ping + 1, 100s);
    double took = secondsSince(began);
    broker_.resume();
    ++freezes_;
    freezeLoss_.push_back(took);
    v_.check(lost, "no ping timeout while the broker was frozen");
    // 60 s keep-alive, PINGREQ at the next 5 s check, 10 s ping timeout,
    // detected at the next check after that.
    v_.check(!lost || (took >= 69 && took <= 82),
             "ping timeout after " + std::to_string(took) + " s of freeze, expected 70 to 80 s");
  }
  feed_.resume();
  bool ok = waitSubscribed(++subscriptions_, 90s);
  auto r = sample(heatloom_->pid());
  say("cycle %d %-6s: subscribed again %.1f s after the fault; %zu fds, %zu threads, %ld KiB",
      cycle, name, secondsSince(began), r.fds, r.threads, r.rssKiB);
  v_.check(ok,
           std::string("no subscription after the ") + name + " of cycle " + std::to_string(cycle));
  if (f != Fault::kFreeze) {
    // Mostly "EOF"; a reset when the relay closes with heatloom's last
    // acknowledgements still unread.
    v_.check(countLosses() > losses, "no loss logged in cycle " + std::to_string(cycle));
  }
  subscriptions_ = heatloom_->count(kSubscribed);
  return ok;
}

// The last readings, the state heatloom ends in, the matching of the relay's
// records with heatloom's log, the stop, and the report.
void Soak::finish() {
  feed_.stop();
  std::vector<int64_t> last = feed_.last();
  {
    testsupport::Publisher pub(broker_.port(), "soak-last");
    bool ok = pub.connected();
    for (size_t d = 0; d < last.size(); ++d) {
      ok = ok && pub.publish(feed_.topic(static_cast<int>(d)), std::to_string(++last[d]), 1);
    }
    v_.check(ok && pub.flush(), "the broker did not take the last readings");
  }
  for (size_t d = 0; d < last.size(); ++d) {
    std::string dev = std::to_string(d), want = std::to_string(last[d] * 1000);
    v_.check(heatloom_->waitUpdated(dev, last[d] * 1000, 10s),
             "device " + dev + ": last reading not logged");
    std::ifstream in(out_ + "/temp_" + dev);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    v_.check(got == want,
             "device " + dev + ": file holds '" + got + "', not the last reading " + want);
  }

  // Still connected and subscribed: the last subscription follows the last
  // connection, and no loss follows either.
  auto events = heatloom_->events();
  long lastConn = -1, lastSub = -1, lastLoss = -1;
  size_t failedLines = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& m = events[i].message;
    if (m == kConnected) lastConn = static_cast<long>(i);
    if (m == kSubscribed) lastSub = static_cast<long>(i);
    if (m.starts_with("Connection lost to MQTT broker: ")) lastLoss = static_cast<long>(i);
    if (m.starts_with("Failed to")) {
      ++failedLines;
      say("heatloom logged: %s", m.c_str());
      v_.check(m.starts_with("Failed to subscribe"), "heatloom logged: " + m);
    }
  }
  v_.check(lastConn >= 0 && lastSub > lastConn && lastLoss < lastConn,
           "heatloom is not connected and subscribed at the end");
  v_.check(relay_.openConnections() == 1,
           "relayed connections at the end: " + std::to_string(relay_.openConnections()));

  Resources end = quiet();
  v_.check(end.fds == baseline_.fds, "open descriptors " + std::to_string(baseline_.fds) + " -> " +
                                         std::to_string(end.fds) + ":\n" +
                                         listFds(heatloom_->pid()));
  v_.check(end.threads == baseline_.threads,
           "threads " + std::to_string(baseline_.threads) + " -> " + std::to_string(end.threads));
  v_.check(end.rssKiB <= baseline_.rssKiB + o_.rssSlackKiB,
           "resident memory " + std::to_string(baseline_.rssKiB) + " -> " +
               std::to_string(end.rssKiB) + " KiB, more than " + std::to_string(o_.rssSlackKiB) +
               " KiB above");

  // Every acknowledged reading was logged as received and as written; the
  // relay checked the file itself at each PUBACK.
  auto acks = relay_.acks();
  size_t notReceived = 0, notUpdated = 0;
  for (const auto& a : acks) {
    bool r = heatloom_->received(a.device, a.millidegrees),
         u = heatloom_->updated(a.device, a.millidegrees);
    notReceived += !r;
    notUpdated += !u;
    if ((!r || !u) && notReceived + notUpdated <= 5) {
      say("acknowledged but not logged: connection %u packet %u device %s reading %lld",
          a.connection, a.packetId, a.device.c_str(), static_cast<long long>(a.millidegrees));
    }
  }
  v_.check(notReceived == 0,
           std::to_string(notReceived) + " acknowledged readings without their Received line");
  v_.check(notUpdated == 0,
           std::to_string(notUpdated) + " acknowledged readings without their Updated line");
  auto faults = relay_.faults();
  for (size_t i = 0; i < faults.size() && i < 10; ++i) say("relay: %s", faults[i].c_str());
  v_.check(faults.empty(), std::to_string(faults.size()) + " faults seen by the relay");

  // The stop, connected, after all that.
  heatloom_->signal(SIGTERM);
  bool stopped = heatloom_->waitCount("Shutting down...", 1, 5s);
  auto exit = heatloom_->waitExit(5s);
  auto line = heatloom_->timeOf("Shutting down...", 1);
  // The line's time is when our reader saw it, which can come just after the
  // exit was reaped: a stop measured below zero took no time at all.
  bool measured = stopped && exit && line;
  long stopMs = 0;
  if (measured) {
    stopMs = std::max<long>(
        0, static_cast<long>(std::chrono::duration_cast<milliseconds>(exit->at - *line).count()));
  }
  v_.check(exit && exit->status == 0, "heatloom did not end with status 0 on SIGTERM");
  v_.check(measured && stopMs <= 250, "the stop took " + std::to_string(stopMs) + " ms");

  auto st = relay_.stats();
  size_t connected = heatloom_->count(kConnected);
  size_t eof = heatloom_->count(kLostEOF), ping = heatloom_->count(kLostPing);
  size_t losses = 0;
  for (const auto& e : events) losses += e.message.starts_with("Connection lost to MQTT broker: ");
  say("%s", "");
  say("faults: %d kills, %d kept down 3 s, %d freezes", kills_, downs_, freezes_);
  for (double t : freezeLoss_) say("  freeze: ping timeout after %.1f s", t);
  say("reconnections survived: %zu (losses: %zu EOF, %zu ping timeout, %zu other); subscriptions: "
      "%zu",
      connected ? connected - 1 : 0, eof, ping, losses - eof - ping, heatloom_->count(kSubscribed));
  say("failed connection attempts (broker down, closed by the relay): %llu of %llu relayed",
      static_cast<unsigned long long>(st.refused), static_cast<unsigned long long>(st.connections));
  say("readings: %llu acknowledged to the publisher by the broker; broker's log: %zu PUBLISH sent "
      "to "
      "heatloom, %zu PUBACK received",
      static_cast<unsigned long long>(feed_.acknowledged()),
      broker_.countInLog("Sending PUBLISH to heatloom-"),
      broker_.countInLog("Received PUBACK from heatloom-"));
  say("relay: %llu QoS 1 deliveries to heatloom, %llu acknowledged, %llu unacknowledged when their "
      "connection ended; %zu acknowledgements matched with heatloom's log",
      static_cast<unsigned long long>(st.delivered),
      static_cast<unsigned long long>(st.acknowledged),
      static_cast<unsigned long long>(st.unackedAtClose),
      acks.size() - std::max(notReceived, notUpdated));
  say("heatloom's log: %llu reading lines, %zu other lines (%zu \"Failed to\")",
      static_cast<unsigned long long>(heatloom_->readingLines()), events.size(), failedLines);
  say("resources    after first connection    at the end");
  say("  fds        %22zu    %10zu", baseline_.fds, end.fds);
  say("  threads    %22zu    %10zu", baseline_.threads, end.threads);
  say("  RSS (KiB)  %22ld    %10ld   (allowed: +%ld)", baseline_.rssKiB, end.rssKiB,
      o_.rssSlackKiB);
  say("stop: status %d, %ld ms after \"Shutting down...\"", exit ? exit->status : -1, stopMs);
  for (const auto& f : v_.failures) say("FAILED: %s", f.c_str());
  say(v_.failures.empty() ? "soak: passed" : "soak: FAILED (log: %s/heatloom.log)", work_.c_str());
}

int Soak::run() {
  if (!start()) {
    finish();
    return 1;
  }
  auto began = Clock::now();
  std::uniform_int_distribution<int> streamMs(6'000, 9'000);
  feed_.resume();
  for (int cycle = 1; secondsSince(began) < static_cast<double>(o_.duration.count()); ++cycle) {
    // Streaming for 6 to 9 s keeps the losses apart: heatloom backs off only
    // after losses that come within 6 s of each other.
    std::this_thread::sleep_for(std::chrono::milliseconds(streamMs(rng_)));
    double t = secondsSince(began);
    Fault f = Fault::kKill;
    if (freezes_ < o_.freezes &&
        t >= (freezes_ + 0.25) * static_cast<double>(o_.duration.count()) / o_.freezes) {
      f = Fault::kFreeze;
    } else if (cycle % 10 == 3) {
      f = Fault::kDown;
    }
    if (!fault(f, cycle)) break;
  }
  std::this_thread::sleep_for(3s);
  finish();
  if (!v_.failures.empty()) return 1;
  std::error_code ec;
  std::filesystem::remove_all(work_, ec);  // kept after a failure, for its log
  return 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  soak::Options o = soak::parse(argc, argv);
  soak::Soak s(o);
  return s.run();
}
