// The soak's publisher: a thread that sends one reading per device at QoS 1
// every tick, each device's readings rising by one degree, and waits for the
// broker's PUBACKs. When the broker goes away it reconnects once resumed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

class Feed {
 public:
  /// Starts paused. `topicPrefix` + device + "_temperature/state".
  Feed(int brokerPort, std::string topicPrefix, int devices, std::chrono::milliseconds tick);
  /// Stops and joins the thread.
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  /// Publishing goes on, reconnecting first if needed.
  void resume();
  /// Publishing stops after the batch under way; the connection is dropped,
  /// so that a broker about to be killed or frozen holds no publisher.
  void pause();
  /// Ends the thread; after it, last() is final.
  void stop();

  /// The last reading sent to each device, in degrees (0: none yet).
  std::vector<int64_t> last() const;
  /// Readings that the broker acknowledged.
  uint64_t acknowledged() const;
  /// Connections that broke off under it.
  uint64_t breaks() const;

  std::string topic(int device) const;

 private:
  void run();

  int port_;
  std::string prefix_;
  std::chrono::milliseconds tick_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false, stop_ = false;
  std::vector<int64_t> last_;
  uint64_t acked_ = 0, breaks_ = 0;
  std::thread thread_;
};

}  // namespace soak
