#include "tests/service/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/mosquitto.h"

namespace servicetest {

namespace {

// Reads what happened from mosquitto's log ("log_type all").
class MosquittoBroker : public Broker {
 public:
  explicit MosquittoBroker(const Options& options)
      : mosquitto_(testsupport::Mosquitto::Options{options.users, options.port}) {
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
    static const std::regex connected(R"( as heatloom-[0-9a-f]{6} \(p\d, c\d, k\d+(, u'([^']*)')?\))");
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
// DISCONNECT]", "refused <id>: return code <n>".
class AedesBroker : public Broker {
 public:
  explicit AedesBroker(const Options& options) : options_(options), port_(options.port) {
    if (options_.users.size() > 1) die("aedes takes one user at most");
    start();
  }
  ~AedesBroker() override { stop(); }

  int port() const override { return port_; }

  void start() override {
    if (pid_ > 0) return;
    const char* source = std::getenv("HEATLOOM_SOURCE_DIR");
    if (source == nullptr) die("HEATLOOM_SOURCE_DIR is not set");
    std::string script = std::string(source) + "/tests/brokers/second-broker";
    std::vector<std::string> args = {script};
    if (options_.refuseSubscriptions) args.push_back("--refuse-subscriptions");
    args.push_back(std::to_string(port_));
    for (const auto& [user, password] : options_.users) args.insert(args.end(), {user, password});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(script.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, fd = err[0]] { readLoop(fd); });
    outFd_ = out[0];
    int port = readListening(outFd_, milliseconds(20'000));
    if (port <= 0) die("aedes did not start; its log:\n" + log());
    port_ = port;
  }

  void stop() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    reader_.join();
    close(outFd_);
    outFd_ = -1;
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
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "AedesBroker: %s\n", what.c_str());
    std::abort();
  }

  // The port from the line "listening PORT"; 0 if it does not come in time.
  static int readListening(int fd, milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("listening ", 0) != 0) return 0;
    return std::atoi(got.c_str() + 10);
  }

  void readLoop(int fd) {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
      cv_.notify_all();
    }
    close(fd);
  }

  // Lines that start with `prefix` and end with `suffix`.
  size_t countLines(std::string_view prefix, std::string_view suffix = "") const {
    std::lock_guard lock(mu_);
    return countLocked(prefix, suffix);
  }
  size_t countLocked(std::string_view prefix, std::string_view suffix = "") const {
    size_t n = 0;
    for (std::string_view l : lines_) {
      if (l.starts_with(prefix) && l.ends_with(suffix)) ++n;
    }
    return n;
  }

  // Waits until `pred` holds; it runs under mu_ and counts with countLocked.
  template <typename Pred>
  bool waitFor(milliseconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

  Options options_;
  int port_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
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
