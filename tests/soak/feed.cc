/*
 * Publishes one rising reading per device in batches from a background thread, which keeps its
 * connection only while it is switched on. The owner's calls set flags under mu_ and wake the
 * thread through cv_; run() does the network work with mu_ released, so pausing and reading the
 * counters need not wait for a slow broker.
 */
#include "tests/soak/feed.h"

#include <memory>

#include "tests/support/fake_broker.h"

namespace soak {

using std::chrono::milliseconds;

Feed::Feed(int brokerPort, std::string topicPrefix, int devices, milliseconds tick)
    : port_(brokerPort), prefix_(std::move(topicPrefix)), tick_(tick), last_(devices, 0) {
  thread_ = std::thread([this] { run(); });
}

Feed::~Feed() { stop(); }

void Feed::resume() {
  std::lock_guard lock(mu_);
  running_ = true;
  cv_.notify_all();
}

void Feed::pause() {
  std::lock_guard lock(mu_);
  running_ = false;
  cv_.notify_all();
}

void Feed::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // mu_ must be free here, since run() takes it again to see stop_ and return. joinable() lets the
  // destructor follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

std::vector<int64_t> Feed::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

uint64_t Feed::acknowledged() const {
  std::lock_guard lock(mu_);
  return acked_;
}

uint64_t Feed::breaks() const {
  std::lock_guard lock(mu_);
  return breaks_;
}

std::string Feed::topic(int device) const {
  return prefix_ + std::to_string(device) + "_temperature/state";
}

void Feed::run() {
  std::unique_ptr<testsupport::Publisher> pub;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || running_; });
    if (stop_) return;
    std::vector<int64_t> next = last_;
    for (auto& v : next) ++v;
    last_ = next;  // sent or lost, the next batch rises above it
    lock.unlock();
    if (!pub) {
      pub = std::make_unique<testsupport::Publisher>(port_, "soak-feed");
      if (!pub->connected()) pub.reset();
    }
    bool ok = pub != nullptr;
    for (size_t d = 0; ok && d < next.size(); ++d) {
      ok = pub->publish(topic(static_cast<int>(d)), std::to_string(next[d]), 1);
    }
    ok = ok && pub->flush(milliseconds(2'000));
    lock.lock();
    // All or nothing: with 3 devices, a failed flush adds 0.
    if (ok) acked_ += next.size();
    // A failed connection attempt leaves pub null, so only a connection that failed during its
    // batch counts.
    if (!ok && pub) ++breaks_;
    if (!ok) pub.reset();
    // Paced by the tick; a pause or a stop cuts it short.
    cv_.wait_for(lock, ok ? tick_ : milliseconds(100), [&] { return stop_ || !running_; });
    if (stop_ || !running_) pub.reset();  // a paused feed holds no connection
  }
}

}  // namespace soak
