// A connection's byte stream in memory and a fake clock, for the
// connection's own timing rules: the test plays the broker on a MemoryLink
// and moves the FakeTime, and no socket or real sleep is involved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/mqtt/stream.h"
#include "lib/mqtt/time_source.h"

namespace testsupport {

using std::chrono::milliseconds;

/// A clock that stands still until advance() moves it.
class FakeTime final : public mqtt::TimeSource {
 public:
  explicit FakeTime(mqtt::TimePoint start = mqtt::TimePoint() + std::chrono::hours(1000))
      : now_(start) {}
  mqtt::TimePoint now() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 mqtt::TimePoint due) override;
  /// No timeout: advance() writes to `wakeFd` once `due` has come.
  int sleep(int wakeFd, mqtt::TimePoint due) override;
  void woke(int wakeFd) override;
  /// Moves the clock by `step` and wakes the threads whose wait is then due.
  /// Not to be called while a waiter's mutex or condition may be destroyed.
  void advance(mqtt::Clock::duration step);
  /// Waits, up to `limit` of real time, until a thread sleeps on this clock
  /// until exactly `due`: how a test knows that a thread has done all it
  /// had to do before then, and when it means to act next.
  bool awaitSleeper(mqtt::TimePoint due, milliseconds limit = milliseconds(5000));

 private:
  struct Sleeper {
    std::condition_variable* cv;  // a condition's waiter, or
    std::mutex* mu;
    mqtt::TimePoint due;
    int wakeFd = -1;  // a loop's poll
  };
  mutable std::mutex mu_;
  std::condition_variable slept_;  // a sleeper came
  mqtt::TimePoint now_;
  std::list<Sleeper> sleepers_;
};

/// Both directions of a connection in memory: the client's side through a
/// MemoryStream, the broker's through the calls below. The client's writes
/// wait in its stream while the broker has more than setRoom() bytes not
/// yet taken. An eventfd stands for the socket in the client's poll: it is
/// signalled whenever the broker sends, takes or makes room.
class MemoryLink {
 public:
  MemoryLink();
  ~MemoryLink();
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  // The broker's side.
  /// Bytes for the client to read.
  void send(std::string_view bytes);
  /// The next whole packet the client wrote, within `limit` of real time;
  /// "" if none came.
  std::string awaitPacket(milliseconds limit = milliseconds(5000));
  /// All the client has written and the broker not yet taken.
  std::string written() const;
  /// How many bytes the client may have written and not yet taken.
  void setRoom(size_t bytes);
  /// Waits until the client has shut the stream down.
  bool awaitShutdown(milliseconds limit = milliseconds(5000));
  /// The broker closes: the client reads the end once it has read the rest.
  void close();
  /// The broker's end is gone for writing: every write of the client fails
  /// from now on, as a socket's does after a reset (write: broken pipe).
  void breakWrites();

  // The client's side, for MemoryStream.
  int fd() const { return fd_; }
  sys::Result<size_t> read(std::span<char> room);
  bool buffered() const;
  sys::Result<void> write(std::string_view bytes);
  sys::Result<void> flush();
  size_t pending() const;
  void shutdown();

 private:
  void signal();
  void drain();
  sys::Result<void> moveLocked();

  int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change below
  std::string toClient_, toBroker_;
  std::string unsent_;  // the client's, not yet taken by the link
  size_t room_ = SIZE_MAX;
  bool shut_ = false;
  bool closed_ = false;  // by the broker
  bool broken_ = false;  // writes fail
};

class MemoryStream final : public mqtt::Stream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}
  int fd() const override { return link_->fd(); }
  // The eventfd says "something changed", whichever way the loop waits.
  short events(bool, bool) const override { return POLLIN; }
  sys::Result<size_t> read(std::span<char> room) override { return link_->read(room); }
  bool buffered() const override { return link_->buffered(); }
  sys::Result<void> write(std::string_view bytes) override { return link_->write(bytes); }
  sys::Result<void> flush() override { return link_->flush(); }
  size_t pending() const override { return link_->pending(); }
  void shutdown() override { link_->shutdown(); }

 private:
  std::shared_ptr<MemoryLink> link_;
};

}  // namespace testsupport
