/*
 * Lets client code run against a clock and a connection that a test controls. FakeTime stands
 * still until advance() moves it and wakes the sleepers that are due, through their condition
 * variable or their descriptor. MemoryLink carries bytes both ways in memory: the client's writes
 * pass from unsent_ to toBroker_ as far as room_ allows, and the test's pass through toClient_.
 * Its eventfd tells the client's side to look again, while cv_ wakes the waiting test; mu_ guards
 * the buffers and flags.
 */
#include "tests/support/memory_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/sys/sys.h"

namespace testsupport {

mqtt::TimePoint FakeTime::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

// The caller's lock stays held from the registration to the wait, and
// advance() takes it before it notifies: no wake-up is lost between.
void FakeTime::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         mqtt::TimePoint due) {
  std::list<Sleeper>::iterator me;
  {
    std::lock_guard guard(mu_);
    if (now_ >= due) return;
    me = sleepers_.insert(sleepers_.end(), {&cv, lock.mutex(), due});
  }
  slept_.notify_all();
  // Waits without a predicate, so it may return before `due`; the caller has to check its
  // condition and the time again.
  cv.wait(lock);
  std::lock_guard guard(mu_);
  sleepers_.erase(me);
}

// Does not block: it returns 0 if `due` has come, else registers `wakeFd` and returns -1, the
// values that poll(2) takes as no wait and an endless one.
int FakeTime::sleep(int wakeFd, mqtt::TimePoint due) {
  {
    std::lock_guard guard(mu_);
    if (now_ >= due) return 0;
    sleepers_.push_back({nullptr, nullptr, due, wakeFd});
  }
  slept_.notify_all();
  return -1;
}

// advance() leaves entries in place, so without this call it would write to the descriptor again
// at each later step. Waiters on a condition variable are kept, as waitUntil() erases its own.
void FakeTime::woke(int wakeFd) {
  std::lock_guard guard(mu_);
  sleepers_.remove_if([&](const Sleeper& s) { return s.wakeFd == wakeFd && s.cv == nullptr; });
}

void FakeTime::advance(mqtt::Clock::duration step) {
  std::vector<Sleeper> due;
  {
    std::lock_guard guard(mu_);
    now_ += step;
    for (const Sleeper& s : sleepers_) {
      // A sleeper due exactly at the new time is woken.
      if (s.due > now_) continue;
      if (s.cv == nullptr) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(s.wakeFd, &one, sizeof one);
      } else {
        due.push_back(s);
      }
    }
  }
  // Runs after mu_ is released: waitUntil() takes mu_ while holding the caller's lock, so taking
  // the two in the opposite order here could deadlock.
  for (const Sleeper& s : due) {
    std::lock_guard lock(*s.mu);
    s.cv->notify_all();
  }
}

// Matches `due` exactly and returns at once if such a sleeper is registered already. `limit` runs
// in real time, not in this clock's.
bool FakeTime::awaitSleeper(mqtt::TimePoint due, milliseconds limit) {
  std::unique_lock lock(mu_);
  return slept_.wait_for(lock, limit, [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper& s) { return s.due == due; });
  });
}

// Non-blocking, so that drain() returns at once when no signal is pending.
MemoryLink::MemoryLink() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MemoryLink::~MemoryLink() { ::close(fd_); }

void MemoryLink::signal() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// One read resets the counter, so several signals before it merge into one wake-up.
void MemoryLink::drain() {
  uint64_t count;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

void MemoryLink::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  toClient_ += bytes;
  cv_.notify_all();
  signal();
}

// A packet's length is the fixed header's byte, the remaining length's
// bytes (seven bits each, the top bit saying another follows) and the
// remaining length itself.
std::string MemoryLink::awaitPacket(milliseconds limit) {
  std::unique_lock lock(mu_);
  size_t whole = 0;
  auto complete = [&] {
    size_t length = 0, at = 1;
    // Stops after four length bytes. The bytes 0x30 0xc1 0x02 give 65 + (2 << 7) = 321 with `at`
    // at 3, so the whole packet is 324 bytes.
    for (int shift = 0; at < toBroker_.size() && shift < 28; shift += 7) {
      const auto b = static_cast<uint8_t>(toBroker_[at++]);
      length |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        whole = at + length;
        return toBroker_.size() >= whole;
      }
    }
    return false;
  };
  // On a timeout a partial packet stays in toBroker_ for a later call.
  if (!cv_.wait_for(lock, limit, complete)) return "";
  std::string packet = toBroker_.substr(0, whole);
  toBroker_.erase(0, whole);
  cv_.notify_all();
  signal();  // room for what waits in the client's stream
  return packet;
}

std::string MemoryLink::written() const {
  std::lock_guard lock(mu_);
  return toBroker_;
}

// Caps what toBroker_ may hold in total; it is not an extra allowance. The signal prompts a client
// with unsent bytes to flush().
void MemoryLink::setRoom(size_t bytes) {
  std::lock_guard lock(mu_);
  room_ = bytes;
  cv_.notify_all();
  signal();
}

bool MemoryLink::awaitShutdown(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return shut_; });
}

void MemoryLink::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  signal();
}

void MemoryLink::breakWrites() {
  std::lock_guard lock(mu_);
  broken_ = true;
  signal();
}

sys::Result<size_t> MemoryLink::read(std::span<char> room) {
  // Drains before it looks at the data: a send() that comes in between leaves its signal set,
  // whereas draining afterwards could swallow it.
  drain();
  std::lock_guard lock(mu_);
  // After close() the bytes already sent are still read before the end is reported; after
  // shutdown() the end comes at once. A result of 0 means nothing has arrived yet.
  if (shut_ || (closed_ && toClient_.empty())) return sys::Error{sys::Errc::kEof, "EOF"};
  const size_t n = std::min(room.size(), toClient_.size());
  std::memcpy(room.data(), toClient_.data(), n);
  toClient_.erase(0, n);
  return n;
}

// Needed because drain() clears the signal even when read() had too little room to take
// everything.
bool MemoryLink::buffered() const {
  std::lock_guard lock(mu_);
  return !toClient_.empty() || closed_;
}

// Needs mu_ held. With a room of 10, 7 bytes in toBroker_ and 5 unsent, it moves 3 and keeps 2;
// that is still success, and pending() shows the rest.
sys::Result<void> MemoryLink::moveLocked() {
  if (unsent_.empty()) return {};
  if (shut_ || broken_) return sys::Error{sys::Errc::kSystem, sys::systemError("write", EPIPE)};
  const size_t free = room_ > toBroker_.size() ? room_ - toBroker_.size() : 0;
  const size_t n = std::min(free, unsent_.size());
  if (n == 0) return {};
  toBroker_ += unsent_.substr(0, n);
  unsent_.erase(0, n);
  cv_.notify_all();
  return {};
}

sys::Result<void> MemoryLink::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (shut_ || broken_) return sys::Error{sys::Errc::kSystem, sys::systemError("write", EPIPE)};
  unsent_ += bytes;
  return moveLocked();
}

sys::Result<void> MemoryLink::flush() {
  drain();
  std::lock_guard lock(mu_);
  return moveLocked();
}

size_t MemoryLink::pending() const {
  std::lock_guard lock(mu_);
  return unsent_.size();
}

void MemoryLink::shutdown() {
  std::lock_guard lock(mu_);
  shut_ = true;
  cv_.notify_all();
}

}  // namespace testsupport
