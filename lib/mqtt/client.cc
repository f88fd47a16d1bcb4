#include "lib/mqtt/client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/log/guard.h"
#include "lib/mqtt/backoff.h"
#include "lib/mqtt/connection.h"
#include "lib/mqtt/dial.h"
#include "lib/mqtt/sockio.h"
#include "lib/mqtt/tcp_stream.h"
#include "lib/mqtt/tls.h"
#include "lib/mqtt/url.h"
#include "lib/sys/sys.h"

namespace mqtt {

namespace {

const char kLostBeforeSuback[] = "connection lost before Subscribe completed";
const char kClosed[] = "client destroyed";

// Short-lived threads (callbacks, connecting, reconnecting). Finished ones
// are joined whenever a new one starts, the rest by closeAndJoin(), after
// which none starts: a thread started later would outlive the client.
class Tasks {
 public:
  // Runs `fn` on a thread of its own. Returns "" once started, else why not:
  // kClosed after closeAndJoin(), or the reason no thread could be started.
  // The tasks catch what they can report themselves; anything else that
  // `fn` throws ends the process with one line (logging::guarded).
  std::string spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return kClosed;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    try {
      // The entry first: a thread that has started must never meet a
      // failing allocation, whose unwinding would destroy it joinable.
      tasks_.push_back({std::thread(), std::make_shared<std::atomic<bool>>(false)});
      Task& task = tasks_.back();
      try {
        task.thread = std::thread([fn = std::move(fn), done = task.done] {
          logging::guarded("mqtt-task", fn);
          *done = true;
        });
      } catch (...) {
        tasks_.pop_back();
        throw;
      }
    } catch (...) {
      return logging::caughtText();
    }
    return "";
  }
  // Refuses every later spawn, then joins every task, also the ones that
  // the joined ones started before the refusal.
  void closeAndJoin() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

// The client's one state. Every change goes through Client::Impl::enter(),
// which knows the allowed ones:
//
//   kIdle --connect()--> kConnecting --success--> kConnected --loss--> kLost
//   kLost --teardown--> kReconnecting --success--> kConnected
//   kConnecting, kLost --no retry, no reconnection, no thread--> kIdle
//   kConnecting, kConnected, kLost, kReconnecting --disconnect()--> kDisconnecting
//   kDisconnecting --its end--> kIdle;   any --destruction--> kClosed
//
// A run (one connect() and what follows it) stops once the phase is kIdle,
// kDisconnecting or kClosed, or a later connect() has begun another.
enum class Phase {
  kIdle,           ///< before connect(), after disconnect() or a run that gave up
  kConnecting,     ///< the first connection of a run is being made
  kConnected,      ///< a connection is installed
  kLost,           ///< the installed connection was lost; its teardown runs
  kReconnecting,   ///< after the teardown: waiting or attempting to connect again
  kDisconnecting,  ///< disconnect() is under way
  kClosed,         ///< the client is being destroyed
};

bool allowed(Phase from, Phase to) {
  switch (to) {
    case Phase::kConnecting:
      return from == Phase::kIdle;
    case Phase::kConnected:
      return from == Phase::kConnecting || from == Phase::kReconnecting;
    case Phase::kLost:
      return from == Phase::kConnected;
    case Phase::kReconnecting:
      return from == Phase::kLost;
    case Phase::kIdle:
      return from == Phase::kConnecting || from == Phase::kLost || from == Phase::kDisconnecting;
    case Phase::kDisconnecting:  // from itself too: two disconnect() calls at once
      return from != Phase::kIdle && from != Phase::kClosed;
    case Phase::kClosed:
      return true;
  }
  return false;
}

enum class Attempt { kConnected, kStopped, kFailed };

}  // namespace

struct Client::Impl {
  Impl(Client& client, ClientOptions o)
      : self(client),
        opts(std::move(o)),
        time(opts.time != nullptr ? *opts.time : steadyTime()),
        url(parseBrokerURL(opts.broker)),
        cancelFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        lossBackoff(Backoff::afterLoss(opts.reconnectBase, opts.maxReconnectInterval,
                                       opts.quickLossWindow)),
        failureBackoff(Backoff::afterFailure(opts.reconnectBase, opts.maxReconnectInterval,
                                             opts.failureResetSlack)) {
    base.clientID = opts.clientID;
    base.username = url && url->hasUser ? url->username : opts.username;
    // The one copy of the password that the client keeps, for every
    // CONNECT; every other is wiped here: the options' (the broker address
    // too when it carries one) and the parsed URL's.
    base.password = std::move(url && url->hasPassword ? url->password : opts.password);
    sys::wipe(opts.password);
    if (url) {
      if (url->hasPassword) sys::wipe(opts.broker);
      sys::wipe(url->password);
    }
    base.cleanSession = opts.cleanSession;
    base.keepAlive = opts.keepAlive;
    base.pingTimeout = opts.pingTimeout;
    base.checkInterval = keepAliveCheckInterval(opts.keepAlive, opts.keepAliveCheck);
  }
  ~Impl();

  void enter(Phase next);
  bool connectedLocked() const;
  bool stopped(uint64_t r) const {
    return r != run || phase == Phase::kIdle || phase == Phase::kDisconnecting ||
           phase == Phase::kClosed;
  }
  bool isStopped(uint64_t r) {
    std::lock_guard lock(mu);
    return stopped(r);
  }
  bool sleepFor(uint64_t r, milliseconds wait);
  void cancel();

  void connectLoop(uint64_t r);
  void reconnectLoop(uint64_t r, milliseconds wait);
  Attempt attempt(uint64_t r, std::string& error);
  std::shared_ptr<Connection> dialAndConnect(uint8_t protocolLevel, std::string& error,
                                             AttemptOutcome& outcome);
  Attempt install(uint64_t r, std::shared_ptr<Connection> c, uint8_t protocolLevel);
  void onLost(Connection* c, const std::string& error);
  void lostLocked(const std::string& error);
  void handleLoss(uint64_t r, std::shared_ptr<Connection> lost, std::string error, TimePoint when);

  Client& self;
  // Not changed after construction, but for the password (and a broker
  // address that holds one), wiped at once: `base` keeps the one copy.
  ClientOptions opts;
  TimeSource& time;
  std::optional<BrokerURL> url;
  SessionConfig base;
  Router router;
  Tasks tasks;
  const int cancelFd;  // readable while attempts under way must give up

  mutable std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kIdle;
  uint64_t run = 0;                      // counts connect() calls; a stale run stops
  int attempts = 0;                      // connection attempts under way
  uint8_t level = 0;                     // protocol level of the first success
  std::shared_ptr<Connection> conn;      // the established connection
  std::shared_ptr<Connection> shaking;   // the connection of an attempt, during its handshake
  TimePoint stopDeadline{};              // of the disconnect asked for
  bool canceled = false;                 // attempts under way are to give up
  std::optional<std::string> earlyLoss;  // of `shaking`, before its installation
  TokenPtr connectToken;
  Backoff lossBackoff;     // the wait before reconnecting after a loss
  Backoff failureBackoff;  // the wait after a failed reconnection attempt
};

// With mu held. Wakes whoever sleeps on cv: a wait ends when its run stops.
// A change that the table does not allow is a fault of this file; it is not
// made, rather than taking the service down.
void Client::Impl::enter(Phase next) {
  if (!allowed(phase, next)) return;
  phase = next;
  cv.notify_all();
}

bool Client::Impl::connectedLocked() const {
  switch (phase) {
    case Phase::kConnected:
    case Phase::kLost:
    case Phase::kReconnecting:
      return true;
    case Phase::kConnecting:
      return opts.connectRetry;
    case Phase::kIdle:
    case Phase::kDisconnecting:
    case Phase::kClosed:
      return false;
  }
  return false;
}

bool Client::Impl::sleepFor(uint64_t r, milliseconds wait) {
  std::unique_lock lock(mu);
  const TimePoint due = time.now() + wait;
  while (!stopped(r) && time.now() < due) time.waitUntil(cv, lock, due);
  return !stopped(r);
}

void Client::Impl::cancel() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(cancelFd, &one, sizeof one);
}

void Client::Impl::connectLoop(uint64_t r) {
  for (;;) {
    std::string error;
    if (attempt(r, error) != Attempt::kFailed) return;
    TokenPtr token;
    {
      std::lock_guard lock(mu);
      if (stopped(r)) return;
      if (!opts.connectRetry) {
        enter(Phase::kIdle);
        token = std::exchange(connectToken, nullptr);
      }
    }
    if (token) {
      token->complete(error);
      return;
    }
    if (!sleepFor(r, opts.connectRetryInterval)) return;
  }
}

void Client::Impl::reconnectLoop(uint64_t r, milliseconds wait) {
  if (wait.count() > 0 && !sleepFor(r, wait)) return;
  for (;;) {
    std::string error;
    if (attempt(r, error) != Attempt::kFailed) return;
    {
      std::lock_guard lock(mu);
      if (stopped(r)) return;
      wait = failureBackoff.next(time.now());
    }
    if (!sleepFor(r, wait)) return;
  }
}

// One attempt: MQTT 3.1.1, then once 3.1 on a fresh connection when
// fallBackToMqtt31() says so; later the level of the first success.
Attempt Client::Impl::attempt(uint64_t r, std::string& error) {
  uint8_t known;
  {
    std::lock_guard lock(mu);
    if (stopped(r)) return Attempt::kStopped;
    ++attempts;
    known = level;
  }
  std::shared_ptr<Connection> c;
  AttemptOutcome outcome;
  uint8_t tried = known ? known : 4;
  try {
    c = dialAndConnect(tried, error, outcome);
    if (fallBackToMqtt31(known, outcome) && !isStopped(r))
      c = dialAndConnect(tried = 3, error, outcome);
  } catch (...) {
    // Out of memory or threads: a failed attempt, tried again later.
    error = logging::caughtText();
    c.reset();
  }
  if (c) return install(r, std::move(c), tried);
  if (outcome.tlsFailed && opts.onTlsFailure && !isStopped(r)) {
    try {
      opts.onTlsFailure(error);
    } catch (...) {
      // Only a report: the attempt has failed either way.
    }
  }
  std::lock_guard lock(mu);
  --attempts;
  cv.notify_all();
  return Attempt::kFailed;
}

// Dials, sets up TLS when asked for and shakes hands at `protocolLevel`: the
// connection, running, or none with `error` set; `outcome` says how it went
// (a failed dial, TLS that ended the attempt and is reported).
std::shared_ptr<Connection> Client::Impl::dialAndConnect(uint8_t protocolLevel, std::string& error,
                                                         AttemptOutcome& outcome) {
  outcome = {};
  const auto deadline = time.now() + opts.connectTimeout;
  std::unique_ptr<Stream> stream;
  if (opts.transport) {
    auto opened = opts.transport(deadline, cancelFd);
    if (!opened.ok()) {
      error = std::move(opened.error().text);
      outcome.dialFailed = true;
      return nullptr;
    }
    stream = std::move(opened).value();
  } else if (auto dialed = dial(*url, opts.dialTimeout, cancelFd); !dialed.ok()) {
    error = std::move(dialed.error().text);
    outcome.dialFailed = true;
    return nullptr;
  } else if (opts.tls.enabled) {
    // Ours until the stream takes it, which closes it from then on.
    OwnedFd fd = std::move(dialed).value();
    auto started = startTls(std::move(fd), opts.tls, url->host, url->host + ":" + url->port,
                            deadline, cancelFd);
    if (!started.ok()) {
      outcome.tlsFailed = started.error().code != sys::Errc::kCanceled;
      error = std::move(started.error().text);
      return nullptr;
    }
    stream = std::move(started).value();
  } else {
    stream = std::make_unique<TcpStream>(std::move(dialed).value());
  }
  std::shared_ptr<Connection> c;
  {
    SessionConfig config = base;
    config.protocolLevel = protocolLevel;
    Session session(std::move(config), deadline);
    sys::wipe(config.password);  // what the move left behind
    c = std::make_shared<Connection>(
        std::move(stream), std::move(session), router, opts.maxPacketSize, time,
        [this](Connection* lost, const std::string& why) { onLost(lost, why); }, opts.onLoopBusy);
  }
  {
    std::lock_guard lock(mu);
    if (canceled) {
      error = mqtt::canceled().text;
      return nullptr;
    }
    shaking = c;
  }
  // From here every way out but success forgets `shaking`, also a throwing
  // start(); the connection's destructor then joins what it started.
  struct Unshake {
    Impl& m;
    bool keep = false;
    ~Unshake() {
      if (keep) return;
      std::lock_guard lock(m.mu);
      m.shaking.reset();
    }
  } unshake{*this};
  c->start();
  error = c->awaitHandshake();
  unshake.keep = error.empty();  // install() takes it from `shaking`
  outcome.connected = unshake.keep;
  // A TLS 1.3 broker refuses a client certificate (or its absence) only
  // after the client's side of the handshake, on the first read.
  if (!unshake.keep) {
    if (std::string why = c->streamFailure(); !why.empty()) {
      outcome.tlsFailed = true;
      error = std::move(why);
    }
  }
  return unshake.keep ? c : nullptr;
}

Attempt Client::Impl::install(uint64_t r, std::shared_ptr<Connection> c, uint8_t protocolLevel) {
  std::unique_lock lock(mu);
  shaking.reset();
  auto lostAlready = std::exchange(earlyLoss, std::nullopt);
  if (stopped(r)) {
    // A disconnect came while this attempt was under way: end it politely.
    // The attempt counts as under way until then, so disconnect() waits.
    auto deadline = stopDeadline;
    lock.unlock();
    c->close(deadline);
    c.reset();
    lock.lock();
    --attempts;
    cv.notify_all();
    return Attempt::kStopped;
  }
  --attempts;
  cv.notify_all();
  level = protocolLevel;
  conn = std::move(c);
  enter(Phase::kConnected);
  if (opts.onConnect) {
    // A connection that its onConnect could not set up is lost like any
    // other: reported, then made again.
    std::weak_ptr<Connection> weak = conn;
    std::string why = tasks.spawn([this, weak] {
      try {
        opts.onConnect(self);
      } catch (...) {
        if (auto c = weak.lock()) c->lose("onConnect: " + logging::caughtText());
      }
    });
    if (!why.empty() && !lostAlready) lostAlready = "onConnect: " + why;
  }
  if (lostAlready) lostLocked(*lostAlready);
  auto token = std::exchange(connectToken, nullptr);
  lock.unlock();
  if (token) token->complete();
  return Attempt::kConnected;
}

// On the lost connection's loop thread: the teardown and the
// reconnection go to a task of their own.
void Client::Impl::onLost(Connection* c, const std::string& error) {
  std::lock_guard lock(mu);
  if (shaking.get() == c) {
    // Lost between its CONNACK and its installation: install() reports it.
    earlyLoss = error;
    return;
  }
  if (conn.get() != c || phase != Phase::kConnected) return;
  lostLocked(error);
}

// With mu held, on a loss of the installed connection.
void Client::Impl::lostLocked(const std::string& error) {
  enter(Phase::kLost);
  std::string why = tasks.spawn(
      [this, lost = conn, error, when = time.now(), r = run] { handleLoss(r, lost, error, when); });
  if (why.empty()) return;
  // No thread for the teardown: the client is being destroyed, or the
  // system has none to give. Nothing can reconnect; connect() may start anew.
  if (phase == Phase::kLost) enter(Phase::kIdle);
}

void Client::Impl::handleLoss(uint64_t r, std::shared_ptr<Connection> lost, std::string error,
                              TimePoint when) {
  lost->join();  // the loop first finishes the message it holds
  lost->failPending(kLostBeforeSuback);
  milliseconds wait{0};
  {
    std::lock_guard lock(mu);
    if (stopped(r)) return;  // disconnect() took over
    if (conn == lost) conn.reset();
    enter(opts.autoReconnect ? Phase::kReconnecting : Phase::kIdle);
    if (opts.autoReconnect) wait = lossBackoff.next(when);
    if (opts.onConnectionLost) {
      tasks.spawn([this, error] {
        try {
          opts.onConnectionLost(self, error);
        } catch (...) {
          // The connection is lost already and being made again: nothing
          // more to end, and no one else to tell.
        }
      });
    }
  }
  if (opts.autoReconnect) reconnectLoop(r, wait);
}

Client::Impl::~Impl() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu);
    enter(Phase::kClosed);
    c = conn;
  }
  cancel();
  if (c) c->abort();
  {
    std::lock_guard lock(mu);
    canceled = true;
    if (shaking) shaking->abort();
  }
  tasks.closeAndJoin();
  {
    std::lock_guard lock(mu);
    c = std::move(conn);
  }
  if (c) {
    c->join();
    c->failPending(kLostBeforeSuback);
  }
  if (connectToken) connectToken->complete("client destroyed before connecting");
  ::close(cancelFd);
  sys::wipe(base.password);
}

// ---- public API ----

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opts; }

TokenPtr Client::connect() {
  auto& m = *impl_;
  if (!m.url) return completedToken("no servers defined to connect to");
  std::shared_ptr<Connection> old;  // may be the last owner: released after the lock
  std::lock_guard lock(m.mu);
  if (m.phase != Phase::kIdle) return completedToken("client is already connecting or connected");
  uint64_t count;
  [[maybe_unused]] auto n = ::read(m.cancelFd, &count, sizeof count);
  uint64_t r = ++m.run;
  m.canceled = false;
  m.enter(Phase::kConnecting);
  m.connectToken = std::make_shared<Token>();
  // The connection of an earlier run, if any, ends before this run begins.
  old = std::exchange(m.conn, nullptr);
  std::string why = m.tasks.spawn([&m, r, old] {
    if (old) old->join();
    m.connectLoop(r);
  });
  if (why.empty()) return m.connectToken;
  m.conn = std::move(old);
  m.enter(Phase::kIdle);
  m.connectToken.reset();
  return completedToken(why);
}

TokenPtr Client::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  auto& m = *impl_;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(m.mu);
    if (!m.connectedLocked()) return completedToken("not Connected");
    if (m.phase != Phase::kConnected || !m.conn)
      return completedToken("not currently connected and subscriptions are not resumed");
    c = m.conn;
  }
  if (!multiLevelWildcardLast(filter))
    return completedToken("invalid Topic; multi-level wildcard must be last level");
  m.router.add(filter, std::move(handler));
  auto token = std::make_shared<Token>();
  token->origin_ = c;
  c->subscribe(filter, qos, token, m.opts.subscribeHandOver);
  return token;
}

void Client::dropConnection(const Token& subscription, const std::string& reason) {
  auto& m = *impl_;
  std::shared_ptr<void> origin = subscription.origin_.lock();
  if (!origin) return;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(m.mu);
    if (m.phase != Phase::kConnected || m.conn != origin) return;
    c = m.conn;
  }
  // A loss like any other from here: the loop reports it through onLost,
  // which checks again that it is still the installed connection.
  c->lose(reason);
}

bool Client::isConnected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connectedLocked();
}

void Client::disconnect(milliseconds quiesce) {
  auto& m = *impl_;
  auto deadline = m.time.now() + quiesce;
  std::shared_ptr<Connection> c;
  TokenPtr token;
  {
    std::lock_guard lock(m.mu);
    // Destruction has aborted the connection and the attempts already.
    if (m.phase == Phase::kIdle || m.phase == Phase::kClosed) return;
    m.enter(Phase::kDisconnecting);
    m.stopDeadline = deadline;
    c = m.conn;
    token = std::exchange(m.connectToken, nullptr);
  }
  if (c) c->close(deadline);
  {
    std::unique_lock lock(m.mu);
    // An attempt under way may still finish and say DISCONNECT itself.
    while (m.attempts > 0 && m.time.now() < deadline) m.time.waitUntil(m.cv, lock, deadline);
    if (m.attempts > 0) {
      m.canceled = true;
      m.cancel();
      if (m.shaking) m.shaking->abort();
    }
    // A second disconnect() may have run alongside and ended first.
    if (m.phase == Phase::kDisconnecting) m.enter(Phase::kIdle);
  }
  if (c) c->failPending(kLostBeforeSuback);
  if (token) token->complete("client disconnected before connecting");
}

}  // namespace mqtt
