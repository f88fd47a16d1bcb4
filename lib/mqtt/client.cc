// The client's loop: one thread for the client's whole life, one state, one
// transition function, one wait.
//
//   kIdle --connect--> kResolving --> kDialing --> kProxying --> kTlsHandshake
//     --> kMqttHandshake --CONNACK 0--> kUp --loss--> kBackingOff or kResolving
//   any attempt state --failure--> kBackingOff (or kResolving once more, at
//     MQTT 3.1) --its time--> kResolving
//   kUp --disconnect--> kClosing --DISCONNECT out, or the quiesce--> kIdle
//
// A state that an attempt does not need is passed through (no name to
// resolve, no proxy, no TLS). The loop waits in one poll(2) on the one
// descriptor its state needs (the resolver's eventfd, the dialling socket,
// the stream), on an eventfd for requests, and until the earliest deadline:
// its state's own (the dial, the handshake, the backoff, the quiesce), the
// session's (keep-alive, ping timeout) and a refused subscription's next
// request. Everything else it owns alone: the stream and its TLS engine, the
// session, the route table, the tokens waiting for a SUBACK. Callers share
// only the request queue and a few published facts, under `mu`.
#include "lib/mqtt/client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log/guard.h"
#include "lib/mqtt/backoff.h"
#include "lib/mqtt/dial.h"
#include "lib/mqtt/session.h"
#include "lib/mqtt/sockio.h"
#include "lib/mqtt/tcp_stream.h"
#include "lib/mqtt/tls_stream.h"
#include "lib/sys/sys.h"

namespace mqtt {

namespace {

const char kLostBeforeSuback[] = "connection lost before Subscribe completed";
const char kNotResumed[] = "not currently connected and subscriptions are not resumed";

// What one read asks the stream for. A reading is some 80 bytes, so a burst
// comes in a few hundred at a time.
constexpr size_t kReadChunk = 16 * 1024;

enum class State : uint8_t {
  kIdle,           ///< before connect(), after disconnect() or a run that gave up
  kResolving,      ///< the broker's (or the proxy's) name is being looked up
  kDialing,        ///< TCP connects, address by address
  kProxying,       ///< the SOCKS5 exchange
  kTlsHandshake,   ///< TLS
  kMqttHandshake,  ///< CONNECT out, waiting for the CONNACK
  kUp,             ///< connected
  kClosing,        ///< DISCONNECT out, waiting for the socket to take it
  kBackingOff,     ///< waiting before the next attempt
};

bool attempting(State s) {
  return s == State::kResolving || s == State::kDialing || s == State::kProxying ||
         s == State::kTlsHandshake || s == State::kMqttHandshake;
}

// A request from another thread, or from a handler on the loop.
struct Request {
  enum Kind { kConnect, kSubscribe, kDisconnect, kDrop };
  explicit Request(Kind k) : kind(k) {}
  Kind kind;
  TokenPtr token;  // connect, subscribe
  std::string filter;
  uint8_t qos = 0;
  MessageHandler handler;
  TimePoint deadline{};     // disconnect: the end of the quiesce
  uint64_t connection = 0;  // drop
  std::string reason;       // drop
  // Under Impl::mu: a subscribe whose SUBSCRIBE has gone to the stream (or
  // failed), a disconnect that is over, a subscribe given up by its caller.
  bool taken = false;
  bool done = false;
  bool abandoned = false;
};
using RequestPtr = std::shared_ptr<Request>;

// A stream's failure as the end of a connection.
End endOf(const sys::Error& e) {
  switch (e.code) {
    case sys::Errc::kEof:
      return {Reason::kClosed, e.text};
    case sys::Errc::kProtocol:
      return {e.detail != 0 ? static_cast<Reason>(e.detail) : Reason::kProtocol, e.text};
    default:
      return {Reason::kIo, e.text};
  }
}

// A dial's or a TLS handshake's failure: they give their reason.
End attemptEnd(const sys::Error& e, Reason otherwise) {
  return {e.detail != 0 ? static_cast<Reason>(e.detail) : otherwise, e.text};
}

}  // namespace

struct Client::Impl {
  Impl(Client& client, ClientOptions o);
  ~Impl();

  // ---- requests, from any thread ----
  TokenPtr connect();
  TokenPtr subscribe(std::string filter, uint8_t qos, MessageHandler handler);
  void drop(const Token& token, const std::string& reason);
  bool isConnected() const;
  void disconnect(milliseconds quiesce);

  // ---- the loop ----
  void run();
  void turn();
  void sleep();
  TimePoint due() const;
  void takeRequests();
  void onRequest(const RequestPtr& r, bool fromHandler = false);
  void enter(State next);

  void beginAttempt();
  void stepDial();
  void stepTls();
  void startMqtt(std::unique_ptr<Stream> stream);
  void attemptFailed(End end, bool reached);
  void up();
  void closeConnection();
  void lose(End end);
  void closeStream();
  void failWaiting(const char* error);
  void finishDisconnect();
  void backOff(milliseconds wait);

  void serve();
  bool handle(Inbound& in);
  void deliver(const Publish& p);
  bool send(std::string_view bytes);
  bool sendOut();
  void streamFailed(End end);
  void sendSubscribe(const RequestPtr& r);
  void resubscribe(TimePoint now);
  void subscribed(uint16_t id, uint8_t code);

  bool onLoop() const {
    return std::this_thread::get_id() == loopId.load(std::memory_order_acquire);
  }
  void wake();
  void publish(bool isUp);

  // ---- fixed ----
  Client& self;
  ClientOptions opts;
  TimeSource& time;
  SessionConfig base;
  int wakeFd = -1;
  std::thread loop;
  std::atomic<std::thread::id> loopId{};

  // ---- shared with callers, under mu ----
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<RequestPtr> requests;
  std::atomic<bool> quit{false};  // set under mu too, for the waiters
  bool running = false;           // between connect() and disconnect() or giving up
  bool everUp = false;            // a connection of this run has succeeded
  bool isUp = false;              // in kUp: a subscribe can go out
  int socketFd = -1;  // of the connection while up: what a quiesce that runs out shuts down
  std::atomic<bool> asked{false};  // a request waits in `requests`
  // Handlers run: a disconnect whose quiesce runs out shuts the socket down
  // from its own thread, and says so in `shutDown`, after which the loop
  // writes nothing more (not even the acknowledgement of the handler that
  // held it).
  std::atomic<bool> handling{false};
  std::atomic<bool> shutDown{false};

  // ---- the loop's own ----
  State state = State::kIdle;
  TimePoint stateDue = TimePoint::max();
  Router router;
  uint8_t level = 0;   // the protocol level of the first success; 0 before
  uint8_t trying = 4;  // the level of the attempt under way
  int failures = 0;    // attempts failed since connecting began or the loss
  bool fellBack = false;
  TimePoint attemptDeadline{};  // the handshake's, counted from the dial's start
  uint64_t epoch = 0;  // counts streams closed: what a callback or a handler may have ended
  std::unique_ptr<Dialer> dialer;
  TlsStream* tls = nullptr;  // the stream, while its TLS handshake runs
  short tlsWants = 0;
  std::unique_ptr<Stream> stream;
  std::optional<Session> session;
  std::string out, replies;
  bool mayRead = true;
  uint64_t connection = 0;  // counts established connections
  TokenPtr connectToken;
  RequestPtr closing;                // the disconnect under way
  std::vector<RequestPtr> outgoing;  // subscribes registered, not yet written
  struct Waiting {
    TokenPtr token;  // none: a refused one asked again
    std::string filter;
    uint8_t qos = 0;
  };
  std::map<uint16_t, Waiting> waiting;  // SUBSCRIBEs waiting for their SUBACK
  struct Refused {
    std::string filter;
    uint8_t qos;
    Backoff backoff;
    TimePoint due;
    bool asked = false;  // a SUBSCRIBE for it waits for its SUBACK
  };
  std::vector<Refused> refused;
  Backoff lossBackoff, failureBackoff;
  std::vector<HandlerPtr> handlers;
};

Client::Impl::Impl(Client& client, ClientOptions o)
    : self(client),
      opts(std::move(o)),
      time(opts.time != nullptr ? *opts.time : steadyTime()),
      lossBackoff(
          Backoff::afterLoss(opts.reconnectBase, opts.maxReconnectInterval, opts.quickLossWindow)),
      failureBackoff(Backoff::afterFailure(opts.reconnectBase, opts.maxReconnectInterval,
                                           opts.failureResetSlack)) {
  base.clientID = opts.clientID;
  if (opts.broker) {
    base.username = opts.broker->username;
    base.password = opts.broker->password.view();
  }
  base.cleanSession = opts.cleanSession;
  base.keepAlive = opts.keepAlive;
  base.pingTimeout = opts.pingTimeout;
  base.checkInterval = keepAliveCheckInterval(opts.keepAlive, opts.keepAliveCheck);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    loop = std::thread([this] {
      pthread_setname_np(pthread_self(), "mqtt-loop");
      logging::guarded("mqtt-loop", [this] { run(); });
    });
  } catch (...) {
    ::close(wakeFd);
    throw;
  }
}

Client::Impl::~Impl() {
  {
    std::lock_guard lock(mu);
    quit = true;
  }
  cv.notify_all();
  wake();
  if (loop.joinable()) loop.join();
  ::close(wakeFd);
}

void Client::Impl::wake() {
  asked.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

// ---- requests ----

TokenPtr Client::Impl::connect() {
  if (!opts.broker && !opts.transport) return completedToken("no servers defined to connect to");
  auto r = std::make_shared<Request>(Request::kConnect);
  r->token = std::make_shared<Token>(time);
  {
    std::lock_guard lock(mu);
    if (running) return completedToken("client is already connecting or connected");
    running = true;
    everUp = false;
    requests.push_back(r);
  }
  wake();
  return r->token;
}

TokenPtr Client::Impl::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  {
    std::lock_guard lock(mu);
    if (!running || !(everUp || opts.connectRetry)) return completedToken("not Connected");
    if (!isUp) return completedToken(kNotResumed);
  }
  if (!multiLevelWildcardLast(filter))
    return completedToken("invalid Topic; multi-level wildcard must be last level");
  auto r = std::make_shared<Request>(Request::kSubscribe);
  r->token = std::make_shared<Token>(time);
  r->filter = std::move(filter);
  r->qos = qos;
  r->handler = std::move(handler);
  if (onLoop()) {
    // A handler subscribes: the loop is here, and takes it at once.
    onRequest(r, true);
    return r->token;
  }
  const TimePoint handOver = time.now() + opts.subscribeHandOver;
  std::unique_lock lock(mu);
  requests.push_back(r);
  wake();
  while (!r->taken && !quit && time.now() < handOver) time.waitUntil(cv, lock, handOver);
  if (r->taken) return r->token;
  // Not written in time (the socket has taken nothing for that long, or a
  // handler holds the loop): the loop registers the filter all the same but
  // sends nothing for it.
  r->abandoned = true;
  lock.unlock();
  r->token->complete("subscribe was broken by timeout");
  return r->token;
}

void Client::Impl::drop(const Token& token, const std::string& reason) {
  const uint64_t origin = token.origin();
  if (origin == 0) return;
  auto r = std::make_shared<Request>(Request::kDrop);
  r->connection = origin;
  r->reason = reason;
  {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  wake();
}

bool Client::Impl::isConnected() const {
  std::lock_guard lock(mu);
  return running && (everUp || opts.connectRetry);
}

void Client::Impl::disconnect(milliseconds quiesce) {
  auto r = std::make_shared<Request>(Request::kDisconnect);
  r->deadline = time.now() + quiesce;
  std::unique_lock lock(mu);
  running = false;
  requests.push_back(r);
  wake();
  // A handler or a callback may disconnect: the loop does it once it returns.
  if (onLoop()) return;
  while (!r->done && !quit && time.now() < r->deadline) time.waitUntil(cv, lock, r->deadline);
  if (r->done || socketFd < 0 || !handling.load(std::memory_order_acquire)) return;
  // The quiesce is over and a handler still holds the loop: the socket is
  // shut down from here, and nothing more goes out. The loop owns the
  // stream, and closes the descriptor only under `mu`, after clearing
  // socketFd, so this one is still the connection's.
  shutDown.store(true, std::memory_order_release);
  ::shutdown(socketFd, SHUT_RDWR);
}

// ---- the loop ----

void Client::Impl::run() {
  loopId.store(std::this_thread::get_id(), std::memory_order_release);
  while (!quit.load(std::memory_order_acquire)) {
    try {
      turn();
    } catch (...) {
      // Out of memory or a thrown handler that escaped: the connection is
      // lost, never the loop.
      if (state == State::kClosing)
        finishDisconnect();
      else if (state == State::kUp)
        lose({Reason::kResources, logging::caughtText()});
      else if (attempting(state))
        attemptFailed({Reason::kResources, logging::caughtText()}, false);
    }
    sleep();
  }
  // Destroyed: everything ends at once, without DISCONNECT.
  closeStream();
  dialer.reset();
  failWaiting(kLostBeforeSuback);
  if (connectToken) connectToken->complete("client destroyed before connecting");
  std::lock_guard lock(mu);
  for (auto& r : requests) {
    if (r->token) r->token->complete("client destroyed");
    r->taken = r->done = true;
  }
  requests.clear();
  cv.notify_all();
}

// All the work that can be done now, in the current state and the ones it
// leads to.
void Client::Impl::turn() {
  if (asked.load(std::memory_order_acquire)) takeRequests();
  const TimePoint now = time.now();
  switch (state) {
    case State::kIdle:
      break;
    case State::kBackingOff:
      if (now >= stateDue) beginAttempt();
      break;
    case State::kResolving:
    case State::kDialing:
    case State::kProxying:
      stepDial();
      break;
    case State::kTlsHandshake:
      stepTls();
      break;
    case State::kMqttHandshake:
    case State::kUp:
    case State::kClosing:
      serve();
      break;
  }
  // A disconnect that waits for an attempt ends it once its quiesce is over.
  if (closing && attempting(state) && time.now() >= closing->deadline) finishDisconnect();
}

// When the loop must wake without an event.
TimePoint Client::Impl::due() const {
  TimePoint t = stateDue;
  switch (state) {
    case State::kResolving:
    case State::kDialing:
    case State::kProxying:
      if (dialer) t = std::min(t, dialer->due());
      break;
    case State::kMqttHandshake:
    case State::kUp:
      if (session) t = std::min(t, session->nextDeadline());
      for (const Refused& r : refused)
        if (!r.asked) t = std::min(t, r.due);
      break;
    default:
      break;
  }
  if (closing) t = std::min(t, closing->deadline);
  return t;
}

void Client::Impl::sleep() {
  pollfd fds[2] = {{-1, 0, 0}, {wakeFd, POLLIN, 0}};
  switch (state) {
    case State::kResolving:
    case State::kDialing:
    case State::kProxying:
      if (dialer) fds[0] = {dialer->fd(), dialer->events(), 0};
      break;
    case State::kTlsHandshake:
      fds[0] = {stream->fd(), tlsWants, 0};
      break;
    case State::kMqttHandshake:
    case State::kUp:
    case State::kClosing:
      // Nothing is read while output waits for the socket, nor once closing.
      fds[0] = {
          stream->fd(),
          stream->events(state != State::kClosing && stream->pending() == 0, stream->pending() > 0),
          0};
      break;
    default:
      break;
  }
  const int timeout = time.sleep(wakeFd, due());
  if (opts.onLoopBusy) opts.onLoopBusy(false);
  const int n = ::poll(fds, 2, timeout);
  if (opts.onLoopBusy) opts.onLoopBusy(true);
  time.woke(wakeFd);
  if (n <= 0) return;  // the time, or a signal: the next turn looks again
  if (fds[1].revents != 0) {
    uint64_t count;
    [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
  }
  if (fds[0].revents != 0) mayRead = true;
}

void Client::Impl::takeRequests() {
  std::deque<RequestPtr> taken;
  {
    std::lock_guard lock(mu);
    asked.store(false, std::memory_order_relaxed);
    taken.swap(requests);
  }
  for (const RequestPtr& r : taken) onRequest(r);
}

void Client::Impl::onRequest(const RequestPtr& r, bool fromHandler) {
  switch (r->kind) {
    case Request::kConnect:
      if (state != State::kIdle || closing) {
        r->token->complete("client is already connecting or connected");
        return;
      }
      connectToken = r->token;
      failures = 0;
      fellBack = false;
      beginAttempt();
      return;
    case Request::kSubscribe:
      if (state != State::kUp) {
        {
          std::lock_guard lock(mu);
          r->taken = true;
        }
        cv.notify_all();
        r->token->complete(kNotResumed);
        return;
      }
      router.add(r->filter, std::move(r->handler));
      // From a handler it goes out at once, behind whatever waits; from
      // another thread once the output is empty (serve()).
      if (fromHandler)
        sendSubscribe(r);
      else
        outgoing.push_back(r);
      return;
    case Request::kDrop:
      if (state == State::kUp && !closing && r->connection == connection)
        lose({Reason::kDropped, r->reason});
      return;
    case Request::kDisconnect:
      if (connectToken)
        std::exchange(connectToken, nullptr)->complete("client disconnected before connecting");
      if (closing) {
        // Two at once: the close under way serves both, by the earlier end
        // of their quiesces; the second returns at once.
        closing->deadline = std::min(closing->deadline, r->deadline);
        std::lock_guard lock(mu);
        r->done = true;
        cv.notify_all();
        return;
      }
      closing = r;
      switch (state) {
        case State::kIdle:
        case State::kBackingOff:
          finishDisconnect();
          return;
        case State::kUp:
          if (shutDown.load(std::memory_order_acquire))
            finishDisconnect();
          else
            closeConnection();
          return;
        default:
          // An attempt under way may still connect within the quiesce, and
          // then says DISCONNECT itself.
          return;
      }
  }
}

void Client::Impl::enter(State next) {
  state = next;
  stateDue = TimePoint::max();
}

// Tells the callers whether a subscribe can go out, and on which socket.
void Client::Impl::publish(bool nowUp) {
  std::lock_guard lock(mu);
  isUp = nowUp;
  if (nowUp) everUp = true;
  socketFd = nowUp && stream ? stream->fd() : -1;
}

// ---- attempts ----

void Client::Impl::beginAttempt() {
  const TimePoint now = time.now();
  trying = level != 0 ? level : (fellBack ? 3 : 4);
  attemptDeadline = now + opts.connectTimeout;
  stateDue = TimePoint::max();
  if (opts.transport) {
    auto opened = opts.transport();
    if (!opened.ok()) return attemptFailed(endOf(opened.error()), false);
    return startMqtt(std::move(opened).value());
  }
  const Broker& b = *opts.broker;
  auto d = Dialer::start(b.host, b.port, ProxyEnv::fromProcess(),
                         now + std::min(opts.dialTimeout, opts.connectTimeout));
  if (!d.ok()) return attemptFailed(attemptEnd(d.error(), Reason::kAddress), false);
  dialer = std::move(d).value();
  stepDial();
}

void Client::Impl::stepDial() {
  auto r = dialer->step(time.now());
  if (!r.ok()) {
    dialer.reset();
    return attemptFailed(attemptEnd(r.error(), Reason::kIo), false);
  }
  if (!r.value()) {
    switch (dialer->stage()) {
      case Dialer::Stage::kResolving:
        state = State::kResolving;
        break;
      case Dialer::Stage::kConnecting:
        state = State::kDialing;
        break;
      default:
        state = State::kProxying;
        break;
    }
    return;
  }
  OwnedFd fd = dialer->take();
  dialer.reset();
  const Broker& b = *opts.broker;
  if (!b.tls.enabled) return startMqtt(std::make_unique<TcpStream>(std::move(fd)));
  auto context = TlsContext::load(b.tls);
  if (!context.ok()) return attemptFailed({Reason::kTlsFiles, context.error().text}, false);
  auto started =
      TlsStream::start(std::move(fd), context.value(), b.tls, b.host, b.host + ":" + b.port);
  if (!started.ok()) return attemptFailed(attemptEnd(started.error(), Reason::kTls), false);
  tls = started.value().get();
  stream = std::move(started).value();
  enter(State::kTlsHandshake);
  stateDue = attemptDeadline;
  stepTls();
}

void Client::Impl::stepTls() {
  auto r = tls->handshake();
  if (r.ok() && r.value() == 0) {
    tls = nullptr;
    return startMqtt(std::move(stream));
  }
  if (r.ok() && time.now() < stateDue) {
    tlsWants = r.value();
    return;
  }
  const End end = r.ok() ? attemptEnd(tls->handshakeTimedOut(), Reason::kTls)
                         : attemptEnd(r.error(), Reason::kTls);
  tls = nullptr;
  closeStream();
  attemptFailed(end, false);
}

// CONNECT out; the CONNACK is the session's to judge, by the attempt's
// deadline (counted from the TLS handshake's start, or now).
void Client::Impl::startMqtt(std::unique_ptr<Stream> opened) {
  stream = std::move(opened);
  SessionConfig config = base;
  config.protocolLevel = trying;
  session.emplace(std::move(config), attemptDeadline);
  session->setMaxPacketSize(opts.maxPacketSize);
  enter(State::kMqttHandshake);
  mayRead = true;
  // The CONNECT carries the password: its buffer is wiped once handed to the
  // stream, which wipes its own copy as it goes.
  auto started = session->start(out);
  if (started.ok()) {
    auto written = stream->write(out);
    sys::wipe(out);
    if (written.ok()) {
      // The CONNACK comes at the earliest after a round trip: the loop polls.
      session->noteWrite(time.now());
      return;
    }
    return attemptFailed(endOf(written.error()), true);
  }
  sys::wipe(out);
  attemptFailed({Reason::kProtocol, started.error().text}, false);
}

// An attempt failed: once more at MQTT 3.1 on a new connection, when the
// broker may have turned 3.1.1 away; else the wait before the next one, or
// the end of the run.
void Client::Impl::attemptFailed(End end, bool reached) {
  if (reached && stream && !stream->failure().empty()) {
    // A TLS 1.3 broker refuses a client certificate (or its absence) only
    // after the client's side of the handshake, on the first read.
    end = {Reason::kTls, stream->failure()};
  }
  closeStream();
  session.reset();
  if (closing) return finishDisconnect();
  if (trying == 4 && fallBackToMqtt31(level, reached, end.reason)) {
    fellBack = true;
    return beginAttempt();
  }
  fellBack = false;
  ++failures;
  std::optional<milliseconds> next;
  if (connectToken && !opts.connectRetry) {
    std::lock_guard lock(mu);
    running = false;
  } else if (connectToken) {
    next = opts.connectRetryInterval;
  } else {
    next = failureBackoff.next(time.now());
  }
  if (opts.onAttemptFailed) {
    try {
      opts.onAttemptFailed({end, failures, next});
    } catch (...) {
      // Only a report: the attempt has failed either way.
    }
  }
  if (next) return backOff(*next);
  enter(State::kIdle);
  std::exchange(connectToken, nullptr)->complete(end.text);
}

// The next attempt begins at the loop's next turn once `wait` is over, at
// once for none: never from inside the failure or the loss it follows.
void Client::Impl::backOff(milliseconds wait) {
  enter(State::kBackingOff);
  stateDue = time.now() + std::max(wait, milliseconds(0));
}

// The broker accepted the CONNECT.
void Client::Impl::up() {
  level = trying;
  fellBack = false;
  failures = 0;
  enter(State::kUp);
  ++connection;
  // A disconnect that came while this attempt was under way ends it politely.
  if (closing) return closeConnection();
  publish(true);
  if (opts.onConnect) {
    try {
      opts.onConnect(self);
      if (state != State::kUp) return;  // it disconnected
    } catch (...) {
      // A connection that its onConnect could not set up is lost like any
      // other: reported, then made again.
      lose({Reason::kHandler, "onConnect: " + logging::caughtText()});
    }
  }
  if (connectToken) std::exchange(connectToken, nullptr)->complete();
}

// DISCONNECT, behind whatever waits; the stream is shut down once the socket
// has taken it, or at the end of the quiesce.
void Client::Impl::closeConnection() {
  enter(State::kClosing);
  session->disconnect(out);
  // A failure has finished the disconnect.
  if (sendOut() && stream->pending() == 0) finishDisconnect();
}

// An established connection ended by itself.
void Client::Impl::lose(End end) {
  if (state != State::kUp) return;
  const TimePoint when = time.now();
  closeStream();
  session.reset();
  failWaiting(kLostBeforeSuback);
  refused.clear();
  failures = 0;
  if (opts.onConnectionLost) {
    try {
      opts.onConnectionLost(self, end.text);
    } catch (...) {
      // The connection is lost already and being made again: nothing more
      // to end, and no one else to tell.
    }
  }
  if (!opts.autoReconnect) {
    {
      std::lock_guard lock(mu);
      running = false;
    }
    enter(State::kIdle);
    return;
  }
  backOff(lossBackoff.next(when));
}

void Client::Impl::closeStream() {
  if (stream) {
    stream->shutdown();
    ++epoch;
  }
  {
    std::lock_guard lock(mu);
    isUp = false;
    socketFd = -1;
  }
  tls = nullptr;
  stream.reset();
}

// Completes every subscribe that waits for its SUBACK or for the socket.
void Client::Impl::failWaiting(const char* error) {
  std::vector<RequestPtr> unsent = std::move(outgoing);
  outgoing.clear();
  {
    std::lock_guard lock(mu);
    for (auto& r : unsent) r->taken = true;
  }
  cv.notify_all();
  for (auto& r : unsent) r->token->complete(error);
  auto pending = std::move(waiting);
  waiting.clear();
  for (auto& [id, w] : pending)
    if (w.token) w.token->complete(error);
}

// The disconnect asked for is over: the stream is closed, nothing waits.
void Client::Impl::finishDisconnect() {
  closeStream();
  dialer.reset();
  session.reset();
  failWaiting(kLostBeforeSuback);
  refused.clear();
  enter(State::kIdle);
  if (connectToken)
    std::exchange(connectToken, nullptr)->complete("client disconnected before connecting");
  RequestPtr r = std::exchange(closing, nullptr);
  {
    std::lock_guard lock(mu);
    running = false;
    if (r) r->done = true;
  }
  shutDown.store(false, std::memory_order_release);
  cv.notify_all();
}

// ---- the connection ----

// Hands `bytes` to the stream; false once the connection has ended.
bool Client::Impl::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (auto r = stream->write(bytes); !r.ok()) {
    streamFailed(endOf(r.error()));
    return false;
  }
  session->noteWrite(time.now());
  return true;
}

// Sends what the session appended to `out`, which is empty afterwards
// whatever happened: nothing of a connection that failed may go out ahead of
// the next one's CONNECT.
bool Client::Impl::sendOut() {
  const bool sent = send(out);
  out.clear();
  return sent;
}

// The stream or the session ended the connection with `end`: a handshake
// that failed, a connection lost, or a close that is over.
void Client::Impl::streamFailed(End end) {
  switch (state) {
    case State::kMqttHandshake:
      return attemptFailed(std::move(end), true);
    case State::kClosing:
      return finishDisconnect();
    default:
      return lose(std::move(end));
  }
}

// The handshake, the connection and its close: reads, delivers, writes and
// keeps the session's time, as far as it can without waiting.
void Client::Impl::serve() {
  const State here = state;
  const uint64_t mine = epoch;
  for (;;) {
    if (asked.load(std::memory_order_acquire)) takeRequests();
    // A request, a handler or a callback may have ended this stream, or
    // moved on from the state this turn began in.
    if (epoch != mine || !stream) return;
    if (state != here && !(here == State::kMqttHandshake && state == State::kUp)) return;
    if (stream->pending() > 0) {
      if (auto r = stream->flush(); !r.ok()) return streamFailed(endOf(r.error()));
    }
    const TimePoint now = time.now();
    if (state == State::kClosing) {
      if (stream->pending() == 0 || now >= closing->deadline) finishDisconnect();
      return;
    }
    if (now >= session->nextDeadline()) {
      End end = session->onTimer(now, out);
      if (end.reason != Reason::kNone) {
        out.clear();
        return streamFailed(std::move(end));
      }
      if (!out.empty()) {
        if (!sendOut()) return;
        continue;
      }
    }
    if (state == State::kUp) {
      resubscribe(now);
      if (!stream) return;
      // One request at a time, and only into an empty output: a request that
      // waits behind a stalled socket can still be given up.
      if (!outgoing.empty() && stream->pending() == 0) {
        RequestPtr r = outgoing.front();
        outgoing.erase(outgoing.begin());
        sendSubscribe(r);
        continue;
      }
    }
    // Nothing is read while output waits for the socket.
    if (stream->pending() > 0) return;
    Inbound in = session->receive(time.now(), replies);
    if (in.kind != Inbound::kNeedMore) {
      if (!handle(in)) return;
      continue;
    }
    if (!mayRead && !stream->buffered()) return;
    auto room = session->prepareReceive(kReadChunk);
    auto r = stream->read(room);
    if (!r.ok()) return streamFailed(endOf(r.error()));
    session->commitReceive(r.value());
    mayRead = r.value() > 0 && stream->buffered();
  }
}

// What one received packet asks for; false once the loop is to stop here.
bool Client::Impl::handle(Inbound& in) {
  switch (in.kind) {
    case Inbound::kLost:
      streamFailed(std::move(in.end));
      return false;
    case Inbound::kConnected: {
      const uint64_t mine = epoch;
      up();
      return epoch == mine && state == State::kUp;
    }
    case Inbound::kSubscribed:
      subscribed(in.packetId, in.returnCode);
      break;
    case Inbound::kDeliver: {
      const uint64_t mine = epoch;
      deliver(*in.publish);
      if (epoch != mine || state != State::kUp) return false;
      if (shutDown.load(std::memory_order_acquire)) {
        // The quiesce ran out while the handler held the loop.
        finishDisconnect();
        return false;
      }
      session->acknowledge(*in.publish, replies);
      break;
    }
    default:
      break;
  }
  if (replies.empty()) return true;
  const bool sent = send(replies);
  replies.clear();
  return sent;
}

// Runs the handlers of a message, one after the other. A message that no
// handler took is acknowledged all the same: the broker would otherwise keep
// it in flight for good, and a full in-flight window stops every delivery.
void Client::Impl::deliver(const Publish& p) {
  router.match(p.topic, handlers);
  handling.store(true, std::memory_order_release);
  try {
    for (const auto& handler : handlers) (*handler)(p);
  } catch (...) {
    // A connection never ends the process: whatever a handler throws, out
    // of memory included, ends the connection, and the client reconnects.
    handling.store(false, std::memory_order_release);
    handlers.clear();
    lose({Reason::kHandler, logging::caughtText()});
    return;
  }
  handling.store(false, std::memory_order_release);
  handlers.clear();
}

void Client::Impl::sendSubscribe(const RequestPtr& r) {
  {
    std::lock_guard lock(mu);
    if (r->abandoned) return;
    r->taken = true;
  }
  cv.notify_all();
  auto id = session->subscribe(r->filter, r->qos, out);
  if (!id.ok()) {
    r->token->complete(id.error().text);
    return;
  }
  r->token->setOrigin(connection);
  waiting[id.value()] = {r->token, r->filter, r->qos};
  sendOut();
}

// The SUBACK of `id`: the subscribe's token completes; a refusal is asked
// again later when the options say so.
void Client::Impl::subscribed(uint16_t id, uint8_t code) {
  auto it = waiting.find(id);
  if (it == waiting.end()) return;
  Waiting w = std::move(it->second);
  waiting.erase(it);
  const bool granted = subackError(code).empty();
  auto again = std::find_if(refused.begin(), refused.end(),
                            [&](const Refused& r) { return r.filter == w.filter; });
  if (granted && again != refused.end()) {
    refused.erase(again);
    if (!w.token && opts.onResubscribed) {
      try {
        opts.onResubscribed(w.filter);
      } catch (...) {
        // Only a report.
      }
    }
  } else if (!granted && opts.resubscribeRefused) {
    const TimePoint now = time.now();
    if (again == refused.end()) {
      refused.push_back({w.filter, w.qos,
                         Backoff::afterFailure(opts.reconnectBase, opts.maxReconnectInterval,
                                               opts.failureResetSlack),
                         now, false});
      again = refused.end() - 1;
    }
    again->asked = false;
    again->due = now + again->backoff.next(now);
  }
  if (w.token) w.token->complete(subackError(code), code);
}

// Asks again for the refused subscriptions whose time has come.
void Client::Impl::resubscribe(TimePoint now) {
  for (Refused& r : refused) {
    if (r.asked || now < r.due || stream->pending() > 0) continue;
    auto id = session->subscribe(r.filter, r.qos, out);
    if (!id.ok()) {
      r.due = now + r.backoff.next(now);
      continue;
    }
    r.asked = true;
    waiting[id.value()] = {nullptr, r.filter, r.qos};
    if (!sendOut()) return;
  }
}

// ---- public API ----

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

Client::~Client() = default;

TokenPtr Client::connect() { return impl_->connect(); }

TokenPtr Client::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  return impl_->subscribe(std::move(filter), qos, std::move(handler));
}

void Client::dropConnection(const Token& subscription, const std::string& reason) {
  impl_->drop(subscription, reason);
}

bool Client::isConnected() const { return impl_->isConnected(); }

void Client::disconnect(milliseconds quiesce) { impl_->disconnect(quiesce); }

TimeSource& Client::time() const { return impl_->time; }

}  // namespace mqtt
