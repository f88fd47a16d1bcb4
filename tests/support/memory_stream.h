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
  /// Moves the clock by `step` and wakes the threads whose wait is then due.
  /// Not to be called while a waiter's mutex or condition may be destroyed.
  void advance(mqtt::Clock::duration step);
  /// Waits, up to `limit` of real time, until a thread sleeps on this clock
  /// until exactly `due`: how a test knows that a thread has done all it
  /// had to do before then, and when it means to act next.
  bool awaitSleeper(mqtt::TimePoint due, milliseconds limit = milliseconds(5000));

 private:
  struct Sleeper {
    std::condition_variable* cv;
    std::mutex* mu;
    mqtt::TimePoint due;
  };
  mutable std::mutex mu_;
  std::condition_variable slept_;  // a sleeper came
  mqtt::TimePoint now_;
  std::list<Sleeper> sleepers_;
};

/// Both directions of a connection in memory: the client's side through a
/// MemoryStream, the broker's through the calls below. Writes wait for room
/// beyond setRoom() bytes not yet taken, until their deadline on `time`.
class MemoryLink {
 public:
  explicit MemoryLink(mqtt::TimeSource& time) : time_(time) {}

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

  // The client's side, for MemoryStream.
  sys::Result<size_t> readSome(std::span<char> room);
  mqtt::Written writeAll(std::string_view bytes, mqtt::Deadline deadline);
  void shutdown();

 private:
  mqtt::TimeSource& time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change below
  std::string toClient_, toBroker_;
  size_t room_ = SIZE_MAX;
  bool shut_ = false;
};

class MemoryStream final : public mqtt::Stream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}
  sys::Result<size_t> readSome(std::span<char> room) override { return link_->readSome(room); }
  mqtt::Written writeAll(std::string_view bytes, mqtt::Deadline deadline) override {
    return link_->writeAll(bytes, deadline);
  }
  void shutdown() override { link_->shutdown(); }

 private:
  std::shared_ptr<MemoryLink> link_;
};

}  // namespace testsupport
