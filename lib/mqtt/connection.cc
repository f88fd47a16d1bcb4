#include "lib/mqtt/connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "lib/log/guard.h"
#include "lib/sys/sys.h"

namespace mqtt {

namespace {

// What one read asks the stream for. A reading is some 80 bytes, so a burst
// comes in a few hundred at a time.
constexpr size_t kReadChunk = 16 * 1024;

// Wipes a buffer that held a CONNECT on every way out of its scope.
struct WipedAtExit {
  std::string& s;
  ~WipedAtExit() { sys::wipe(s); }
};

}  // namespace

Connection::Connection(std::unique_ptr<Stream> stream, Session session, const Router& router,
                       uint32_t maxPacketSize, TimeSource& time, LostFn lost, BusyFn busy)
    : stream_(std::move(stream)),
      time_(time),
      router_(router),
      lost_(std::move(lost)),
      busy_(std::move(busy)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      session_(std::move(session)) {
  session_.setMaxPacketSize(maxPacketSize);
}

Connection::~Connection() {
  abort();
  join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Connection::start() {
  try {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    loop_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "mqtt-loop");
      logging::guarded("mqtt-loop", [this] { run(); });
    });
  } catch (...) {
    abort();
    std::lock_guard lock(mu_);
    session_.endHandshake();
    loopDone_ = true;
    cv_.notify_all();
    throw;
  }
}

std::string Connection::awaitHandshake() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return session_.handshake() != Session::Handshake::kPending; });
  return session_.connected() ? "" : error_;
}

std::string Connection::streamFailure() const {
  std::lock_guard lock(mu_);
  return streamFailure_;
}

bool Connection::onLoopThread() const { return std::this_thread::get_id() == loopId_; }

void Connection::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void Connection::subscribe(std::string_view filter, uint8_t qos, const TokenPtr& token,
                           milliseconds handOver) {
  const TimePoint deadline = time_.now() + handOver;
  std::string bytes;
  std::unique_lock lock(mu_);
  if (!failedError_.empty()) {
    std::string error = failedError_;
    lock.unlock();
    token->complete(error);
    return;
  }
  uint16_t id = 0;
  if (std::string error = session_.subscribe(filter, qos, token, id, bytes); !error.empty()) {
    lock.unlock();
    token->complete(error);
    return;
  }
  // Pending from here on: a loss completes it through failPending().
  if (ended_) return;
  if (onLoopThread()) {
    // A handler subscribes: the loop is here, and takes it at once.
    lock.unlock();
    send(bytes);
    return;
  }
  requests_.push_back({id, std::move(bytes)});
  wake();
  auto waiting = [&] {
    return std::find_if(requests_.begin(), requests_.end(),
                        [&](const Request& r) { return r.packetId == id; });
  };
  while (!ended_ && waiting() != requests_.end() && time_.now() < deadline)
    time_.waitUntil(cv_, lock, deadline);
  auto it = waiting();
  if (ended_ || it == requests_.end()) return;
  requests_.erase(it);
  TokenPtr dropped = session_.dropPending(id);
  lock.unlock();
  if (dropped) dropped->complete("subscribe was broken by timeout");
}

void Connection::close(TimePoint deadline) {
  std::unique_lock lock(mu_);
  if (ended_) return;
  if (!closing_) {
    closing_ = true;
    closeBy_ = deadline;
  }
  // A handler may be calling disconnect itself: the loop closes once it
  // has returned.
  if (onLoopThread()) return;
  wake();
  while (!ended_ && time_.now() < deadline) time_.waitUntil(cv_, lock, deadline);
  if (ended_ || !inHandler_ || !session_.connected()) return;
  // The quiesce is over and a handler still holds the loop: DISCONNECT goes
  // out ahead of it, from here. The loop is in the handler's code and checks
  // takenOver_ before it touches the stream again, so only one thread ever
  // uses it at a time; the session makes no acknowledgement after it.
  takenOver_ = true;
  ended_ = true;
  std::string bytes;
  session_.disconnect(bytes);
  cv_.notify_all();
  lock.unlock();
  if (!bytes.empty()) {
    [[maybe_unused]] auto r = stream_->write(bytes);
  }
  stream_->shutdown();
}

void Connection::abort() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
  wake();
}

void Connection::lose(const std::string& error) { fail(error); }

void Connection::join() {
  std::lock_guard lock(joinMu_);
  if (loop_.joinable()) loop_.join();
}

void Connection::failPending(const std::string& error) {
  std::vector<TokenPtr> tokens;
  {
    std::lock_guard lock(mu_);
    failedError_ = error;
    requests_.clear();
    tokens = session_.takePending();
  }
  for (auto& t : tokens)
    if (t) t->complete(error);
}

// The first reason wins; the loop ends at its next turn.
void Connection::fail(const std::string& error) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  error_ = error;
  cv_.notify_all();
  wake();
}

// Inside a catch block. "out of memory" needs no allocation, so the fallback
// cannot throw again.
void Connection::failCaught() noexcept {
  try {
    fail(logging::caughtText());
  } catch (...) {
    fail("out of memory");
  }
}

// ---- the loop ----

void Connection::run() {
  {
    std::lock_guard lock(mu_);
    loopId_ = std::this_thread::get_id();
  }
  if (busy_) busy_(true);
  bool accepted = false;
  try {
    accepted = shakeHands();
    if (accepted) serve();
  } catch (...) {
    // A connection never ends the process: whatever a handler throws, out of
    // memory included, ends the connection, and the client reconnects.
    failCaught();
  }
  bool ownStream = false;
  std::string error;
  {
    std::lock_guard lock(mu_);
    if (session_.handshake() == Session::Handshake::kPending) {
      session_.endHandshake();
      if (error_.empty()) error_ = canceled().text;
      cv_.notify_all();
    }
    ended_ = true;
    ownStream = !takenOver_;
    error = error_;
  }
  if (ownStream) stream_->shutdown();
  if (busy_) busy_(false);
  {
    std::lock_guard lock(mu_);
    loopDone_ = true;
    cv_.notify_all();
  }
  if (!accepted || error.empty()) return;
  try {
    lost_(this, error);
  } catch (...) {
    // Nobody is left to tell: the report itself failed. The connection is
    // over all the same.
  }
}

// Waits in one poll for the stream (reading when `wantRead`, sending when
// output is pending), for a request and until `due`; the stream's events.
short Connection::await(TimePoint due, bool wantRead) {
  const bool wantWrite = stream_->pending() > 0;
  pollfd fds[2] = {{stream_->fd(), stream_->events(wantRead, wantWrite), 0}, {wakeFd_, POLLIN, 0}};
  const int timeout = time_.sleep(wakeFd_, due);
  if (busy_) busy_(false);
  const int n = ::poll(fds, 2, timeout);
  if (busy_) busy_(true);
  time_.woke(wakeFd_);
  if (n <= 0) return 0;  // the time, or a signal: the caller looks again
  if (fds[1].revents != 0) {
    uint64_t count;
    [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
  }
  return fds[0].revents;
}

// One read, straight into the session's receive buffer: "" or why the
// stream ended ("EOF", "read: ..."). `mayRead` says whether another read may
// give more without a poll. The read itself runs without the lock: only the
// loop touches that buffer.
std::string Connection::readMore(bool& mayRead) {
  std::span<char> room;
  {
    std::lock_guard lock(mu_);
    room = session_.prepareReceive(kReadChunk);
  }
  auto r = stream_->read(room);
  if (!r.ok()) return std::move(r.error().text);
  {
    std::lock_guard lock(mu_);
    session_.commitReceive(r.value());
  }
  mayRead = r.value() > 0 && stream_->buffered();
  return "";
}

// Hands `bytes` to the stream; false once the connection has failed.
bool Connection::send(std::string_view bytes) {
  if (auto r = stream_->write(bytes); !r.ok()) {
    fail(r.error().text);
    return false;
  }
  std::lock_guard lock(mu_);
  session_.noteWrite(time_.now());
  return true;
}

// With mu_ held, as the handshake fails: the session counts it as refused,
// and error_ says why in the same hold of the lock, so that awaitHandshake()
// never sees the one without the other. The first reason wins: an abort or
// a loss that came first keeps its own ("canceled" for an abort or a close).
void Connection::handshakeFailed(std::string error) {
  session_.endHandshake();
  if (!ended_) {
    ended_ = true;
    error_ = std::move(error);
  }
  if (error_.empty()) error_ = canceled().text;
  streamFailure_ = stream_->failure();
  cv_.notify_all();
}

// CONNECT out and the CONNACK in, by the handshake's deadline: true when the
// broker accepted, else the handshake has failed and says why (an abort, or
// a close whose quiesce ran out first, ends it too).
bool Connection::shakeHands() {
  {
    // The CONNECT carries the password: its buffer is wiped once handed
    // over, whatever happens, and the stream wipes its own copy as it goes.
    std::string connect;
    WipedAtExit wiped{connect};
    {
      std::lock_guard lock(mu_);
      if (std::string error = session_.start(connect); !error.empty()) {
        handshakeFailed(std::move(error));
        return false;
      }
    }
    if (auto r = stream_->write(connect); !r.ok()) {
      std::lock_guard lock(mu_);
      handshakeFailed(std::move(r.error().text));
      return false;
    }
  }
  bool mayRead = true;
  for (;;) {
    std::string error;
    if (stream_->pending() > 0) {
      if (auto r = stream_->flush(); !r.ok()) error = std::move(r.error().text);
    }
    const TimePoint now = time_.now();
    TimePoint due;
    {
      std::lock_guard lock(mu_);
      if (error.empty() && !ended_) {
        // Nothing goes out before the CONNACK: the timer only ends the wait.
        std::string none;
        error = session_.onTimer(now, none);
        if (error.empty() && closing_ && now >= closeBy_) ended_ = true;
      }
      if (error.empty() && !ended_) {
        Inbound in = session_.receive(now, replies_);
        if (in.kind == Inbound::kConnected) {
          cv_.notify_all();
          return true;
        }
        if (in.kind == Inbound::kLost) error = std::move(in.error);
      }
      if (!error.empty() || ended_) {
        handshakeFailed(std::move(error));
        return false;
      }
      due = session_.nextDeadline();
      if (closing_) due = std::min(due, closeBy_);
    }
    if (stream_->pending() == 0 && (mayRead || stream_->buffered())) {
      if (std::string e = readMore(mayRead); !e.empty()) {
        std::lock_guard lock(mu_);
        handshakeFailed(std::move(e));
        return false;
      }
      continue;
    }
    if (await(due, stream_->pending() == 0) & (POLLIN | POLLHUP | POLLERR)) mayRead = true;
  }
}

void Connection::serve() {
  bool mayRead = true;
  for (;;) {
    if (stream_->pending() > 0) {
      if (auto r = stream_->flush(); !r.ok()) {
        fail(r.error().text);
        return;
      }
    }
    const TimePoint now = time_.now();
    std::string ping, error, request;
    bool closing = false;
    TimePoint closeBy{}, due{};
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (closing_) {
        closing = true;
        closeBy = closeBy_;
      } else {
        if (now >= session_.nextDeadline()) error = session_.onTimer(now, ping);
        // One request at a time, and only into an empty output: a request
        // that waits behind a stalled socket can still be withdrawn.
        if (error.empty() && ping.empty() && !requests_.empty() && stream_->pending() == 0) {
          request = std::move(requests_.front().bytes);
          requests_.pop_front();
          cv_.notify_all();
        }
        due = session_.nextDeadline();
      }
    }
    if (!error.empty()) {
      fail(error);
      return;
    }
    if (closing) {
      closeFromLoop(closeBy);
      return;
    }
    if (!ping.empty() || !request.empty()) {
      if (!send(ping.empty() ? request : ping)) return;
      continue;
    }
    // Nothing is read while output waits for the socket.
    if (stream_->pending() == 0) {
      Inbound in;
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        in = session_.receive(time_.now(), replies_);
        inHandler_ = in.kind == Inbound::kDeliver;
      }
      if (in.kind != Inbound::kNeedMore) {
        if (!handle(in)) return;
        continue;
      }
      if (mayRead || stream_->buffered()) {
        if (std::string e = readMore(mayRead); !e.empty()) {
          fail(e);
          return;
        }
        continue;
      }
    }
    if (await(due, stream_->pending() == 0) & (POLLIN | POLLHUP | POLLERR)) mayRead = true;
  }
}

// What one received packet asks for; false once the loop is to stop. A
// token is completed here, outside the lock.
bool Connection::handle(Inbound& in) {
  switch (in.kind) {
    case Inbound::kLost:
      fail(in.error);
      return false;
    case Inbound::kSubscribed:
      if (in.token) in.token->complete(in.error, in.returnCode);
      break;
    case Inbound::kDeliver:
      deliver(*in.publish);
      break;
    default:
      break;
  }
  if (replies_.empty()) return true;
  {
    std::lock_guard lock(mu_);
    if (takenOver_) return false;
  }
  const bool sent = send(replies_);
  replies_.clear();
  return sent;
}

// Runs the handlers, then has the session put the acknowledgement in
// replies_: once, after every handler has returned, and never after a
// DISCONNECT that a close wrote meanwhile. A message that no handler took is
// acknowledged all the same: the broker would otherwise keep it in flight
// for good, and a full in-flight window stops every delivery.
void Connection::deliver(const Publish& p) {
  router_.match(p.topic, handlers_);
  for (const auto& handler : handlers_) (*handler)(p);
  handlers_.clear();
  std::lock_guard lock(mu_);
  session_.acknowledge(p, replies_);
  inHandler_ = false;
}

// DISCONNECT behind whatever waits, sent as far as the socket takes it by
// `deadline`; then the stream is shut down and the connection has ended.
void Connection::closeFromLoop(TimePoint deadline) {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    session_.disconnect(bytes);
  }
  if (!bytes.empty()) send(bytes);
  while (stream_->pending() > 0 && time_.now() < deadline) {
    await(deadline, false);
    {
      std::lock_guard lock(mu_);
      if (ended_) break;
    }
    if (!stream_->flush().ok()) break;
  }
  stream_->shutdown();
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace mqtt
