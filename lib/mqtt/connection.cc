#include "lib/mqtt/connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mqtt {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Beyond this much unsent output the connection stops reading: a broker that
// does not read cannot make us buffer its acknowledgements without end.
constexpr size_t kOutLimit = 64 * 1024;
// Acknowledgements that go out together even while more messages wait.
constexpr size_t kAckBatch = 16;
// A handler that has run this long without the delivery thread finishing
// one lets the network thread take over reading (after one to two periods).
// While messages come, the watch wakes the network thread at this period;
// a pause as long stops it.
constexpr milliseconds kWatchPeriod{50};

// Appends the acknowledgement of each message in `acks` (PUBREC for QoS 2)
// to `out`, in order, and empties `acks`.
void takeAcks(std::vector<std::pair<uint16_t, uint8_t>>& acks, std::string& out) {
  for (auto [id, qos] : acks) {
    if (qos == 2)
      encode(Pubrec{id}, out);
    else
      encode(Puback{id}, out);
  }
  acks.clear();
}

}  // namespace

std::string errnoText(const char* op, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return std::string(op) + ": " + reason;
}

namespace {

int pollTimeout(TimePoint until) {
  auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 3'600'000));
}

}  // namespace

Connection::Connection(int fd, Decoder decoder, Session session, Client& client,
                       const Router& router, LostFn lost)
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      watchFd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      sock_(fd),
      decoder_(std::move(decoder)),
      client_(client),
      router_(router),
      lost_(std::move(lost)),
      fd_(fd),
      session_(std::move(session)) {}

Connection::~Connection() {
  abort();
  join();
  ::close(sock_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (watchFd_ >= 0) ::close(watchFd_);
}

void Connection::start() {
  net_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mqtt-net");
    netLoop();
  });
  delivery_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mqtt-delivery");
    deliveryLoop();
  });
}

void Connection::wakeNet() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void Connection::subscribe(std::string_view filter, uint8_t qos, const TokenPtr& token,
                           milliseconds handOver) {
  std::unique_lock lock(mu_);
  if (!pendingError_.empty()) {
    lock.unlock();
    token->complete(pendingError_);
    return;
  }
  auto id = session_.claimId();
  if (!id) {
    lock.unlock();
    token->complete("no message IDs available");
    return;
  }
  SubscribeRequest request;
  if (!encode(Subscribe{*id, {{filter, qos}}}, request.bytes)) {
    session_.releaseId(*id);
    lock.unlock();
    token->complete("subscribe: filter longer than 65535 bytes or QoS above 2");
    return;
  }
  // Pending from here on: a loss completes it through failPending().
  session_.addPending(*id, token);
  if (netDone_) return;
  requests_.push_back(&request);
  lock.unlock();
  wakeNet();
  lock.lock();
  changedCv_.wait_for(lock, handOver, [&] { return request.taken || netDone_; });
  if (request.taken) return;
  requests_.erase(std::find(requests_.begin(), requests_.end(), &request));
  if (netDone_) return;
  session_.dropPending(*id);
  lock.unlock();
  token->complete("subscribe was broken by timeout");
}

void Connection::close(TimePoint deadline) {
  std::unique_lock lock(mu_);
  stop_ = Stop::kDrop;
  deliveryCv_.notify_all();
  if (netDone_) return;
  // A handler may be calling disconnect itself: it cannot wait for its own end.
  if (std::this_thread::get_id() != deliveryId_)
    changedCv_.wait_until(lock, deadline, [&] { return !busy_; });
  closeRequested_ = true;
  closeDeadline_ = deadline;
  lock.unlock();
  wakeNet();
  lock.lock();
  changedCv_.wait_until(lock, deadline, [&] { return netDone_; });
}

void Connection::abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    stop_ = Stop::kDrop;
    deliveryCv_.notify_all();
  }
  wakeNet();
}

void Connection::join() {
  std::lock_guard lock(joinMu_);
  if (net_.joinable()) net_.join();
  if (delivery_.joinable()) delivery_.join();
}

void Connection::failPending(const std::string& error) {
  std::vector<TokenPtr> tokens;
  {
    std::lock_guard lock(mu_);
    pendingError_ = error;
    tokens = session_.takePending();
  }
  for (auto& t : tokens) t->complete(error);
}

// ---- network thread ----

void Connection::netLoop() {
  std::string error;
  bool lost = true;
  for (;;) {
    auto now = Clock::now();
    bool closing, canRead;
    TimePoint nextCheck;
    {
      std::lock_guard lock(mu_);
      if (aborted_) {
        lost = false;
        break;
      }
      if (!writeError_.empty()) {
        error = writeError_;
        break;
      }
      closing = closeRequested_;
      wakePending_ = false;
      bool took = false;
      while (!closing && !requests_.empty() && backlog_ < kOutLimit) {
        staged_ += requests_.front()->bytes;
        requests_.front()->taken = true;
        requests_.erase(requests_.begin());
        took = true;
      }
      if (took) changedCv_.notify_all();
      if (closing) {
        // What the handlers finished goes out before DISCONNECT.
        takeAcks(acks_, staged_);
      } else {
        if (reader_ == Reader::kNet && !decodeBuffered(now, error)) break;
        if (now >= session_.nextUsefulCheck()) {
          error = session_.check(now, staged_);
          if (!error.empty()) break;
        }
        // The queue is worked off and the delivery thread waits: it reads
        // again, from where this thread stopped.
        if (reader_ == Reader::kNet && count_ == 0 && !held_ && deliveryWaiting_ &&
            stop_ == Stop::kRun && backlog_ < kOutLimit) {
          netDecoder_.moveBufferedTo(decoder_);
          reader_ = Reader::kDelivery;
          deliveryCv_.notify_one();
        }
      }
      // Waiting for room: the delivery thread wakes this thread once it has
      // made some.
      netWaitingRoom_ = reader_ == Reader::kNet && (held_ || count_ == kQueueDepth);
      canRead = reader_ == Reader::kNet && !netWaitingRoom_ && backlog_ < kOutLimit;
      nextCheck = session_.nextUsefulCheck();
    }
    if (closing) {
      lost = false;
      finishClose();
      break;
    }
    if (!flush(now, error)) break;

    // Asleep until the socket, a wake-up, the watch or the next keep-alive
    // check. A socket that can neither be read now nor written stays out of
    // the set, so that a hang-up cannot make poll return at once again and
    // again.
    short events = static_cast<short>((canRead ? POLLIN : 0) | (backlog_ ? POLLOUT : 0));
    pollfd fds[3] = {{events ? sock_ : -1, events, 0}, {wakeFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    if (::poll(fds, 3, pollTimeout(nextCheck)) < 0 && errno != EINTR) {
      error = errnoText("poll", errno);
      break;
    }
    if (fds[1].revents) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
    if (fds[2].revents) {
      uint64_t ticks;
      [[maybe_unused]] auto n = ::read(watchFd_, &ticks, sizeof ticks);
      std::lock_guard lock(mu_);
      watchTick();
    }
    if (canRead && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !readSocket(error)) break;
  }
  netExit(error, lost);
}

// A handler has run since the last tick without finishing: it is held up.
// What the handlers before it finished is acknowledged now rather than behind
// it, and when the delivery thread was the reader, this thread reads on
// behind it, into the queue.
void Connection::watchTick() {
  const bool heldUp = busy_ && progress_ == watchSeen_;
  watchSeen_ = progress_;
  if (!heldUp) {
    if (reader_ != Reader::kDelivery && !busy_ && count_ == 0) setWatch(false);
    return;
  }
  writeReadyAcks();
  if (reader_ == Reader::kDelivery) {
    // The handler's views point into decoder_'s bytes, which stay where
    // they are; only what follows them moves.
    decoder_.moveBufferedTo(netDecoder_);
    reader_ = Reader::kNet;
  }
}

// Called with mu_ held while the delivery thread is inside a handler, so
// that neither its acknowledgements nor its answers are being written: they
// go behind everything written so far and before anything it writes later.
void Connection::writeReadyAcks() {
  if ((acks_.empty() && replies_.empty()) || netDone_ || stop_ != Stop::kRun) return;
  std::string bytes;
  bytes.swap(replies_);
  takeAcks(acks_, bytes);
  std::lock_guard lock(writeMu_);
  out_ += bytes;
}

void Connection::setWatch(bool on) {
  if (on == watchArmed_ || watchFd_ < 0) return;
  watchArmed_ = on;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchPeriod).count();
  itimerspec period{};
  if (on) {
    period.it_interval = {static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
    period.it_value = period.it_interval;
  }
  ::timerfd_settime(watchFd_, 0, &period, nullptr);
}

// Called with mu_ held. Hands PUBLISH packets to the delivery queue while it
// has room; everything else goes through the session at once.
bool Connection::decodeBuffered(TimePoint now, std::string& error) {
  size_t added = 0;
  for (;;) {
    if (!held_) {
      auto status = netDecoder_.next(packet_);
      if (status == DecodeStatus::kNeedMore) break;
      if (status == DecodeStatus::kError) {
        error = netDecoder_.error();
        return false;
      }
      auto in = session_.onPacket(packet_, now, staged_);
      if (in.kind == Inbound::kLost) {
        error = in.error;
        return false;
      }
      if (in.kind == Inbound::kSubscribed) in.token->complete(in.error, in.returnCode);
      if (in.kind != Inbound::kDeliver) continue;
      held_ = true;
    }
    if (count_ == kQueueDepth) break;
    const auto& p = std::get<Publish>(packet_);
    Slot& slot = slots_[(head_ + count_) % kQueueDepth];
    size_t size = p.topic.size() + p.payload.size();
    // A slot keeps its room for the next message, but not the room of a huge one.
    if (slot.bytes.capacity() > kReadChunk && size < slot.bytes.capacity() / 4)
      std::string().swap(slot.bytes);
    slot.bytes.assign(p.topic);
    slot.bytes.append(p.payload);
    const char* data = slot.bytes.data();
    slot.message = Message{{data, p.topic.size()},
                           {data + p.topic.size(), p.payload.size()},
                           p.qos,
                           p.retain,
                           p.dup,
                           p.packetId};
    ++count_;
    ++added;
    held_ = false;
  }
  if (added > 0 && deliveryWaiting_) deliveryCv_.notify_one();
  return true;
}

// Called with writeMu_ held: writes what the socket takes now.
size_t Connection::sendSome(std::string_view bytes, int& err) {
  size_t done = 0;
  err = 0;
  while (done < bytes.size() && fd_ >= 0) {
    auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
      break;
    }
  }
  return done;
}

bool Connection::flush(TimePoint now, std::string& error) {
  size_t done = 0;
  int err = 0;
  {
    std::lock_guard lock(writeMu_);
    if (out_.empty())
      out_.swap(staged_);
    else
      out_ += staged_;
    staged_.clear();
    if (!out_.empty()) {
      done = sendSome(out_, err);
      out_.erase(0, done);
    }
    backlog_ = out_.size();
  }
  if (err) {
    error = errnoText("write", err);
    return false;
  }
  if (done > 0) {
    std::lock_guard lock(mu_);
    session_.noteWrite(now);
  }
  return true;
}

bool Connection::readSocket(std::string& error) {
  auto room = netDecoder_.prepare(kReadChunk);
  auto n = ::recv(sock_, room.data(), room.size(), MSG_DONTWAIT);
  if (n > 0) {
    netDecoder_.commit(static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    error = "EOF";
    return false;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
  error = errnoText("read", errno);
  return false;
}

// Writes what is ready and DISCONNECT, giving up at the close deadline.
void Connection::finishClose() {
  encode(Disconnect{}, staged_);
  std::lock_guard lock(writeMu_);
  out_ += staged_;
  staged_.clear();
  for (;;) {
    int err;
    out_.erase(0, sendSome(out_, err));
    if (out_.empty() || err) return;
    pollfd p{fd_, POLLOUT, 0};
    int timeout = pollTimeout(closeDeadline_);
    if (timeout == 0 || ::poll(&p, 1, timeout) == 0) return;
  }
}

void Connection::netExit(const std::string& error, bool lost) {
  {
    std::lock_guard lock(mu_);
    netDone_ = true;
    if (stop_ == Stop::kRun) stop_ = Stop::kDrain;
    setWatch(false);
    deliveryCv_.notify_all();
    changedCv_.notify_all();
  }
  {
    // Ends the connection for the broker and wakes a delivery thread asleep
    // on the socket; the descriptor itself stays open until the destructor,
    // since that thread may still be about to read it.
    std::lock_guard lock(writeMu_);
    ::shutdown(sock_, SHUT_RDWR);
    fd_ = -1;
  }
  if (lost) lost_(this, error);
}

// ---- delivery thread ----

void Connection::deliveryLoop() {
  std::vector<HandlerPtr> handlers;
  Packet packet;
  std::unique_lock lock(mu_);
  deliveryId_ = std::this_thread::get_id();
  for (;;) {
    if (stop_ == Stop::kDrop) break;
    if (reader_ == Reader::kDelivery && count_ == 0) {
      if (!readStep(lock, packet, handlers)) break;
    } else if (count_ > 0) {
      deliverQueued(lock, handlers);
    } else if (stop_ != Stop::kRun) {
      break;
    } else {
      deliveryWaiting_ = true;
      if (reader_ == Reader::kNet && !netDone_) {
        // The queue is worked off: the network thread may hand reading back.
        lock.unlock();
        wakeNet();
        lock.lock();
      }
      if (count_ == 0 && reader_ != Reader::kDelivery && stop_ == Stop::kRun)
        deliveryCv_.wait(lock);
      deliveryWaiting_ = false;
    }
  }
}

// One packet from what this thread has read, or a read of more. Returns
// false once nothing more will come.
bool Connection::readStep(std::unique_lock<std::mutex>& lock, Packet& packet,
                          std::vector<HandlerPtr>& handlers) {
  auto status = decoder_.next(packet);
  if (status == DecodeStatus::kError) {
    readerFailed(lock, decoder_.error());
    return true;
  }
  if (status == DecodeStatus::kPacket) {
    auto in = session_.onPacket(packet, Clock::now(), replies_);
    if (in.kind == Inbound::kLost) {
      readerFailed(lock, in.error);
    } else if (in.kind == Inbound::kSubscribed) {
      lock.unlock();
      in.token->complete(in.error, in.returnCode);
      lock.lock();
    } else if (in.kind == Inbound::kDeliver) {
      const auto& p = std::get<Publish>(packet);
      setWatch(true);
      deliver(lock, Message{p.topic, p.payload, p.qos, p.retain, p.dup, p.packetId}, handlers);
      if (acks_.size() >= kAckBatch) flushAcks(lock);
    }
    return true;
  }
  // Everything read so far is handled.
  if (stop_ != Stop::kRun) return false;
  flushAcks(lock);
  const bool watching = watchArmed_;
  lock.unlock();
  if (outputFull()) {
    // The broker does not read: the network thread reads, and stops while
    // the output waits.
    lock.lock();
    giveReading();
    return true;
  }
  auto room = decoder_.prepare(kReadChunk);
  auto n = ::recv(sock_, room.data(), room.size(), MSG_DONTWAIT);
  const int err = errno;
  if (n > 0) {
    decoder_.commit(static_cast<size_t>(n));
  } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
    // Nothing there: asleep until there is. A pause of a watch period ends
    // the watch, so that an idle connection is not woken for it.
    pollfd p{sock_, POLLIN, 0};
    int ready = ::poll(&p, 1, watching ? static_cast<int>(kWatchPeriod.count()) : -1);
    lock.lock();
    if (ready == 0) setWatch(false);
    return true;
  }
  lock.lock();
  // A shutdown by the network thread reads as the end of the stream: no loss
  // of its own then.
  if (n <= 0 && stop_ == Stop::kRun) readerFailed(lock, n == 0 ? "EOF" : errnoText("read", err));
  return true;
}

void Connection::deliver(std::unique_lock<std::mutex>& lock, const Message& message,
                         std::vector<HandlerPtr>& handlers) {
  busy_ = true;
  lock.unlock();
  router_.match(message.topic, handlers);
  for (const auto& handler : handlers) (*handler)(client_, message);
  bool matched = !handlers.empty();
  handlers.clear();
  lock.lock();
  busy_ = false;
  ++progress_;
  // Acknowledged once, after every handler has returned; unmatched
  // messages stay unacknowledged.
  if (matched && message.qos > 0) acks_.emplace_back(message.packetId, message.qos);
  if (stop_ != Stop::kRun) changedCv_.notify_all();
}

void Connection::deliverQueued(std::unique_lock<std::mutex>& lock,
                               std::vector<HandlerPtr>& handlers) {
  setWatch(true);
  deliver(lock, slots_[head_].message, handlers);
  head_ = (head_ + 1) % kQueueDepth;
  --count_;
  // Acknowledgements that are ready together go out in one write, by this
  // thread, without waking the network thread.
  bool sendAcks = count_ == 0 || acks_.size() >= kAckBatch;
  bool wakeForRoom = netWaitingRoom_ && count_ <= kQueueDepth / 2 && !wakePending_;
  if (wakeForRoom) wakePending_ = true;
  if (sendAcks) flushAcks(lock);
  if (wakeForRoom) {
    lock.unlock();
    wakeNet();
    lock.lock();
  }
}

// Writes the acknowledgements ready and the session's answers, unless the
// connection is closing: then the network thread writes the acknowledgements
// before DISCONNECT.
void Connection::flushAcks(std::unique_lock<std::mutex>& lock) {
  if ((acks_.empty() && replies_.empty()) || netDone_ || stop_ != Stop::kRun) return;
  acksTaken_.swap(acks_);
  lock.unlock();
  writeAcks(acksTaken_);
  lock.lock();
}

void Connection::readerFailed(std::unique_lock<std::mutex>& lock, const std::string& error) {
  if (writeError_.empty()) writeError_ = error;
  reader_ = Reader::kNone;
  lock.unlock();
  wakeNet();
  lock.lock();
}

// Called with mu_ held while this thread is neither reading nor in a handler.
void Connection::giveReading() {
  decoder_.moveBufferedTo(netDecoder_);
  reader_ = Reader::kNet;
  setWatch(false);
  wakeNet();
}

bool Connection::outputFull() {
  std::lock_guard lock(writeMu_);
  return out_.size() >= kOutLimit;
}

void Connection::writeAcks(std::vector<std::pair<uint16_t, uint8_t>>& acks) {
  ackBytes_.clear();
  ackBytes_.swap(replies_);
  takeAcks(acks, ackBytes_);
  size_t done = 0;
  int err = 0;
  bool wake;
  {
    std::lock_guard lock(writeMu_);
    // Behind bytes already waiting they must wait too, or packets would mix.
    if (out_.empty()) done = sendSome(ackBytes_, err);
    if (!err) out_.append(ackBytes_, done);
    wake = !out_.empty() || err;
  }
  if (done > 0 || err) {
    std::lock_guard lock(mu_);
    if (done > 0) session_.noteWrite(Clock::now());
    if (err) writeError_ = errnoText("write", err);
  }
  if (wake) wakeNet();
}

}  // namespace mqtt
