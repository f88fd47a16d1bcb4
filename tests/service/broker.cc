#include "tests/service/broker.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/mosquitto.h"

namespace servicetest {

namespace {

// Reads what happened from mosquitto's log ("log_type all").
class MosquittoBroker : public Broker {
 public:
  explicit MosquittoBroker(const Options& options)
      : mosquitto_(testsupport::Mosquitto::Options{options.users, options.port, std::nullopt}) {
    if (options.refuseSubscriptions) {
      std::fprintf(stderr, "MosquittoBroker: mosquitto 2.0 cannot refuse a subscription\n");
      std::abort();
    }
  }

  int port() const override { return mosquitto_.port(); }
  void start() override { mosquitto_.start(); }
  void stop() override { mosquitto_.stop(); }

  bool waitAccepted(size_t count, milliseconds limit) override {
    return mosquitto_.waitForLog(" as heatloom-", count, limit);
  }
  bool waitRefused(size_t count, milliseconds limit) override {
    return mosquitto_.waitForLog(" disconnected, not authorised.", count, limit);
  }
  bool waitCleanDisconnect(milliseconds limit) override {
    if (!mosquitto_.waitForLog("Received DISCONNECT from heatloom-", limit) ||
        !mosquitto_.waitForLog(" disconnected.\n", limit)) {
      return false;
    }
    std::string log = mosquitto_.log();
    static const std::regex clean(R"(Client heatloom-[0-9a-f]{6} disconnected\.)");
    static const std::regex unclean(
        R"((Client heatloom-\S+ (closed its connection|has exceeded timeout))|Socket error on client heatloom-)");
    return std::regex_search(log, clean) && !std::regex_search(log, unclean);
  }
  std::string lastUsername() const override {
    static const std::regex connected(
        R"( as heatloom-[0-9a-f]{6} \(p\d, c\d, k\d+(, u'([^']*)')?\))");
    std::string log = mosquitto_.log(), user;
    for (std::sregex_iterator it(log.begin(), log.end(), connected), end; it != end; ++it) {
      user = (*it)[2];
    }
    return user;
  }
  std::string log() const override { return mosquitto_.log(); }

 private:
  testsupport::Mosquitto mosquitto_;
};

// Reads what happened from the lines that tests/brokers/server.js writes to
// its standard error: "connected <id>", "disconnected <id>[ after
// DISCONNECT]", "refused <id>: return code <n>". Its standard output, with
// the line "listening PORT", comes in the same stream.
class AedesBroker : public Broker {
 public:
  explicit AedesBroker(const Options& options) : options_(options), port_(options.port) {
    if (options_.users.size() > 1) die("aedes takes one user at most");
    start();
  }
  ~AedesBroker() override { stop(); }

  int port() const override { return port_; }

  void start() override {
    if (process_) return;
    const char* source = std::getenv("HEATLOOM_SOURCE_DIR");
    if (source == nullptr) die("HEATLOOM_SOURCE_DIR is not set");
    std::vector<std::string> args;
    if (options_.refuseSubscriptions) args.push_back("--refuse-subscriptions");
    args.push_back(std::to_string(port_));
    for (const auto& [user, password] : options_.users) args.insert(args.end(), {user, password});
    const size_t from = lines_.size();  // no reader runs: the last process has ended
    process_ = std::make_unique<testsupport::ChildProcess>(
        std::string(source) + "/tests/brokers/second-broker", args,
        [this](std::string_view line, Clock::time_point) { lines_.emplace_back(line); },
        testsupport::ChildProcess::Output::kStdoutAndStderr);
    int port = 0;
    process_->waitUntil(milliseconds(20'000), [&] {
      for (size_t i = from; i < lines_.size() && port == 0; ++i) {
        if (lines_[i].starts_with("listening ")) port = std::atoi(lines_[i].c_str() + 10);
      }
      return port > 0;
    });
    if (port <= 0) die("aedes did not start; its log:\n" + log());
    port_ = port;
  }

  void stop() override {
    if (!process_) return;
    process_->signal(SIGCONT);
    process_->signal(SIGTERM);
    process_->waitExit(milliseconds(60'000));
    process_.reset();  // kills it if it is still there
  }

  bool waitAccepted(size_t count, milliseconds limit) override {
    return waitFor(limit, [&] { return countLocked("connected heatloom-") >= count; });
  }
  bool waitRefused(size_t count, milliseconds limit) override {
    return waitFor(limit, [&] {
      return countLocked("refused heatloom-", ": return code 4") +
                 countLocked("refused heatloom-", ": return code 5") >=
             count;
    });
  }
  bool waitCleanDisconnect(milliseconds limit) override {
    if (!waitFor(limit, [&] { return countLocked("disconnected heatloom-") > 0; })) return false;
    return countLines("disconnected heatloom-") ==
           countLines("disconnected heatloom-", " after DISCONNECT");
  }
  // server.js accepts a client with credentials only when they are exactly
  // the configured user's.
  std::string lastUsername() const override {
    if (options_.users.empty() || countLines("connected heatloom-") == 0) return "";
    return options_.users.begin()->first;
  }
  std::string log() const override {
    return withLines([&] {
      std::string out;
      for (const auto& l : lines_) out += l + "\n";
      return out;
    });
  }

 private:
  using Clock = testsupport::ChildProcess::Clock;

  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "AedesBroker: %s\n", what.c_str());
    std::abort();
  }

  // Runs `f` under the lock of the running process's reader, which stores
  // into lines_; without a process nothing else touches them.
  template <typename F>
  auto withLines(F f) const -> decltype(f()) {
    return process_ ? process_->locked(f) : f();
  }

  // Lines that start with `prefix` and end with `suffix`.
  size_t countLines(std::string_view prefix, std::string_view suffix = "") const {
    return withLines([&] { return countLocked(prefix, suffix); });
  }
  size_t countLocked(std::string_view prefix, std::string_view suffix = "") const {
    size_t n = 0;
    for (std::string_view l : lines_) {
      if (l.starts_with(prefix) && l.ends_with(suffix)) ++n;
    }
    return n;
  }

  // Waits until `pred` holds, or the broker has ended; `pred` runs under the
  // lock and counts with countLocked.
  bool waitFor(milliseconds limit, const std::function<bool()>& pred) {
    return process_ ? process_->waitUntil(limit, pred) : pred();
  }

  Options options_;
  int port_;
  // Of every run: the broker may be restarted.
  std::vector<std::string> lines_;
  // Last: its reader stores into lines_.
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace

std::string_view toString(BrokerKind kind) {
  return kind == BrokerKind::kAedes ? "aedes" : "mosquitto";
}

std::unique_ptr<Broker> startBroker(BrokerKind kind, Broker::Options options) {
  if (kind == BrokerKind::kAedes) return std::make_unique<AedesBroker>(options);
  return std::make_unique<MosquittoBroker>(options);
}

}  // namespace servicetest
