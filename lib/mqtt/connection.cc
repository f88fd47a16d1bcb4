#include "lib/mqtt/connection.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <new>

#include "lib/log/guard.h"
#include "lib/sys/sys.h"

namespace mqtt {

namespace {

// What one read asks the stream for. A reading is some 80 bytes, so a burst
// comes in a few hundred at a time.
constexpr size_t kReadChunk = 16 * 1024;

// Drops the first `n` bytes of `s` and overwrites the ones that the move
// leaves behind its new end, so that no byte of a CONNECT stays in the spare
// capacity.
void dropFront(std::string& s, size_t n) {
  if (n == 0) return;
  const size_t size = s.size();
  s.erase(0, n);
  s.resize(size);  // within the capacity: no reallocation
  explicit_bzero(s.data() + size - n, n);
  s.resize(size - n);
}

bool timedOut(const Written& w) { return !w.ok() && w.result.error().code == sys::Errc::kTimeout; }

// Wipes a buffer that held a CONNECT on every way out of its scope.
struct WipedAtExit {
  std::string& s;
  ~WipedAtExit() { sys::wipe(s); }
};

}  // namespace

Connection::Connection(std::unique_ptr<Stream> stream, Session session, const Router& router,
                       uint32_t maxPacketSize, TimeSource& time, LostFn lost)
    : stream_(std::move(stream)),
      time_(time),
      router_(router),
      lost_(std::move(lost)),
      decoder_(maxPacketSize),
      session_(std::move(session)) {}

Connection::~Connection() {
  abort();
  join();
  sys::wipe(unsent_);
}

void Connection::start() {
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mqtt-reader");
    logging::guarded("mqtt-reader", [this] { readerLoop(); });
  });
  try {
    timer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "mqtt-timer");
      logging::guarded("mqtt-timer", [this] { timerLoop(); });
    });
  } catch (...) {
    abort();  // without the timer nothing would end a handshake that hangs
    throw;
  }
}

std::string Connection::awaitHandshake() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return handshake_ != Handshake::kPending; });
  return handshake_ == Handshake::kAccepted ? "" : error_;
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
  if (std::string error = session_.subscribe(filter, qos, id, bytes); !error.empty()) {
    lock.unlock();
    token->complete(error);
    return;
  }
  // Pending from here on: a loss completes it through failPending().
  tokens_[id] = token;
  if (ended_) return;
  lock.unlock();
  if (write(bytes, deadline) != Sent::kNotSent) return;
  lock.lock();
  TokenPtr waiting = session_.dropPending(id) ? takeToken(id) : nullptr;
  lock.unlock();
  if (waiting) waiting->complete("subscribe was broken by timeout");
}

void Connection::close(TimePoint deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // A handler may be calling disconnect itself: it cannot wait for its own end.
  if (std::this_thread::get_id() != readerId_) {
    while (!ended_ && (handshake_ == Handshake::kPending || busy_) && time_.now() < deadline)
      time_.waitUntil(cv_, lock, deadline);
  }
  if (ended_) return;
  ended_ = true;
  const bool accepted = handshake_ == Handshake::kAccepted;
  cv_.notify_all();
  lock.unlock();
  if (accepted) {
    // Behind the acknowledgement of the message that finished, if any: the
    // reader wrote it before it counted as done.
    if (takeWriter(deadline)) {
      bool wrote = false;
      if (!disconnected_) {
        Session::disconnect(unsent_);
        wrote = stream_->writeAll(unsent_, deadline).done > 0;
        disconnected_ = true;
      }
      releaseWriter(wrote);
    }
  }
  stream_->shutdown();
}

void Connection::abort() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ended_ = true;
    cv_.notify_all();
  }
  stream_->shutdown();
}

void Connection::lose(const std::string& error) { fail(error); }

void Connection::join() {
  std::lock_guard lock(joinMu_);
  if (reader_.joinable()) reader_.join();
  if (timer_.joinable()) timer_.join();
}

void Connection::failPending(const std::string& error) {
  std::vector<TokenPtr> tokens;
  {
    std::lock_guard lock(mu_);
    failedError_ = error;
    for (uint16_t id : session_.takePending()) tokens.push_back(takeToken(id));
  }
  for (auto& t : tokens) t->complete(error);
}

TokenPtr Connection::takeToken(uint16_t packetId) {
  auto it = tokens_.find(packetId);
  if (it == tokens_.end()) return nullptr;
  TokenPtr token = std::move(it->second);
  tokens_.erase(it);
  return token;
}

// The first reason wins; the shutdown wakes the reader wherever it waits.
void Connection::fail(const std::string& error) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
    cv_.notify_all();
  }
  stream_->shutdown();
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

bool Connection::takeWriter(Deadline deadline) {
  std::unique_lock lock(mu_);
  while (writing_) {
    if (deadline && time_.now() >= *deadline) return false;
    time_.waitUntil(writerCv_, lock, deadline.value_or(TimePoint::max()));
  }
  writing_ = true;
  return true;
}

void Connection::releaseWriter(bool wrote) {
  std::lock_guard lock(mu_);
  if (wrote) session_.noteWrite(time_.now());
  writing_ = false;
  writerCv_.notify_one();
}

Connection::Sent Connection::write(std::string_view packets, Deadline deadline) {
  if (!takeWriter(deadline)) return Sent::kNotSent;
  if (disconnected_) {
    releaseWriter(false);
    return Sent::kBroken;
  }
  // The rest of a packet that an earlier deadline cut off goes first.
  Written r;
  if (!unsent_.empty()) {
    r = stream_->writeAll(unsent_, deadline);
    dropFront(unsent_, r.done);
  }
  size_t done = r.done;
  bool taken = false;
  if (r.ok()) {
    r = stream_->writeAll(packets, deadline);
    done += r.done;
    // Once begun, a packet is taken: its rest waits for the next write.
    taken = r.done > 0;
    if (timedOut(r) && taken) unsent_.assign(packets.substr(r.done));
  }
  releaseWriter(done > 0);
  if (r.ok() || (timedOut(r) && taken)) return Sent::kSent;
  if (timedOut(r)) return Sent::kNotSent;
  fail(r.result.error().text);
  return Sent::kBroken;
}

// ---- the reader ----

void Connection::readerLoop() {
  bool accepted = false;
  try {
    {
      std::lock_guard lock(mu_);
      readerId_ = std::this_thread::get_id();
    }
    if (std::string error = connectAndAwaitConnack(); !error.empty()) fail(error);
    {
      std::lock_guard lock(mu_);
      accepted = !ended_;
      handshake_ = accepted ? Handshake::kAccepted : Handshake::kRefused;
      if (!accepted && error_.empty()) error_ = canceled().text;
      cv_.notify_all();
    }
    Packet packet;
    while (accepted) {
      DecodeStatus status;
      while ((status = decoder_.next(packet)) == DecodeStatus::kPacket) {
        if (!handle(packet)) break;
      }
      if (status == DecodeStatus::kPacket) break;  // stopping or lost
      if (status == DecodeStatus::kError) {
        fail(decoder_.error());
        break;
      }
      if (std::string error = readMore(); !error.empty()) {
        fail(error);
        break;
      }
    }
  } catch (...) {
    // A connection thread never ends the process: whatever a handler throws,
    // out of memory included, ends the connection, and the client reconnects.
    failCaught();
  }
  {
    std::lock_guard lock(mu_);
    if (handshake_ == Handshake::kPending) handshake_ = Handshake::kRefused;
    cv_.notify_all();
  }
  if (!accepted) return;
  try {
    std::string error;
    {
      std::lock_guard lock(mu_);
      error = error_;
    }
    if (!error.empty()) lost_(this, error);
  } catch (...) {
    // Nobody is left to tell: the report itself failed. The connection is
    // over all the same.
  }
}

// One blocking read into the decoder: "" or why the stream ended ("EOF",
// "read: ...").
std::string Connection::readMore() {
  auto r = stream_->readSome(decoder_.prepare(kReadChunk));
  if (!r.ok()) return std::move(r.error().text);
  decoder_.commit(r.value());
  return "";
}

std::string Connection::connectAndAwaitConnack() {
  {
    // The CONNECT carries the password: its buffer is wiped once written,
    // whatever happens. A rest that the deadline cut off waits in unsent_,
    // which is wiped as it drains.
    std::string connect;
    WipedAtExit wiped{connect};
    TimePoint deadline;
    {
      std::lock_guard lock(mu_);
      if (!session_.start(connect)) return "connect: a CONNECT field is longer than 65535 bytes";
      deadline = session_.handshakeDeadline();
    }
    if (write(connect, deadline) == Sent::kNotSent) return "handshake: timed out";
  }
  // The timer shuts the stream down at the deadline, which ends this read.
  Packet packet;
  for (;;) {
    auto status = decoder_.next(packet);
    if (status == DecodeStatus::kError) return decoder_.error();
    if (status == DecodeStatus::kPacket) break;
    if (std::string error = readMore(); !error.empty()) return error;
  }
  std::lock_guard lock(mu_);
  Inbound in = session_.onPacket(packet, time_.now(), replies_);
  return in.kind == Inbound::kConnected ? "" : in.error;
}

// One packet; false once the reader is to stop.
bool Connection::handle(const Packet& packet) {
  Inbound in;
  TokenPtr subscribed;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || ended_) return false;
    in = session_.onPacket(packet, time_.now(), replies_);
    if (in.kind == Inbound::kSubscribed) subscribed = takeToken(in.packetId);
    busy_ = in.kind == Inbound::kDeliver;
    // A PINGRESP brings the next check forward, from the ping timeout to a
    // keep-alive after the last traffic: the timer must not sleep past it.
    // Any other packet only moves it later, and costs no wake-up.
    if (session_.nextUsefulCheck() < timerDue_) cv_.notify_all();
  }
  switch (in.kind) {
    case Inbound::kLost:
      fail(in.error);
      return false;
    case Inbound::kSubscribed:
      if (subscribed) subscribed->complete(in.error, in.returnCode);
      break;
    case Inbound::kDeliver:
      deliver(*in.publish);
      return true;
    default:
      break;
  }
  if (!replies_.empty()) {
    write(replies_, std::nullopt);
    replies_.clear();
  }
  return true;
}

// Runs the handlers, then writes the acknowledgement: once, after every
// handler has returned. A message that no handler took is acknowledged all
// the same: the broker would otherwise keep it in flight for good, and a
// full in-flight window stops every delivery.
void Connection::deliver(const Publish& p) {
  router_.match(p.topic, handlers_);
  for (const auto& handler : handlers_) (*handler)(p);
  Session::acknowledge(p, replies_);
  handlers_.clear();
  // Written before the message counts as done, so that close() finds it on
  // the wire ahead of DISCONNECT.
  if (!replies_.empty()) {
    write(replies_, std::nullopt);
    replies_.clear();
  }
  std::lock_guard lock(mu_);
  busy_ = false;
  if (stopping_) cv_.notify_all();
}

// ---- the timer ----

void Connection::timerLoop() {
  try {
    keepTime();
  } catch (...) {
    failCaught();
  }
}

void Connection::keepTime() {
  std::unique_lock lock(mu_);
  while (!ended_) {
    const TimePoint due = session_.nextTimer();
    const TimePoint now = time_.now();
    if (now < due) {
      timerDue_ = due;
      time_.waitUntil(cv_, lock, due);
      continue;
    }
    std::string ping;
    std::string error = session_.check(now, ping);
    const milliseconds pingTimeout = session_.config().pingTimeout;
    lock.unlock();
    if (!error.empty()) {
      fail(error);
    } else if (!ping.empty() && write(ping, now + pingTimeout) == Sent::kNotSent) {
      // The broker has not even taken the PINGREQ within the ping timeout.
      fail("pingresp not received, disconnecting");
    }
    lock.lock();
  }
}

}  // namespace mqtt
