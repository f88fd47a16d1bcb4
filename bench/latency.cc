/*
 * Times each reading from just before it is sent until its value is first read back from the
 * device's file. runLatency sends on a schedule while a Watcher thread, woken by inotify, reads
 * the touched files and stamps seenAt; the number in a file gives the index of its reading. After
 * the last send an eventfd starts the drain limit. The sender looks at seenAt only after joining
 * the thread, so the vector needs no lock.
 */
#include "bench/latency.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/files.h"
#include "bench/proc.h"
#include "bench/publisher.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Sleeps until `ns` on CLOCK_MONOTONIC, the clock of steady_clock here.
void sleepUntil(int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // The wake-up time is absolute, so a sleep cut short by a signal is repeated without drifting.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

constexpr long kBase = 30000, kStep = 125;

// Times the first sight of each reading in its file. Runs until the last
// reading of every device has been seen, or `drainMs` after `stopFd` fires.
class Watcher {
 public:
  Watcher(const std::string& dir, long count, int devices, std::vector<int64_t>& seenAt)
      : dir_(dir), count_(count), devices_(devices), seenAt_(seenAt) {
    // The watch is set up on the constructing thread, so writes made before run() gets going are
    // queued, not missed.
    in_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in_ < 0 || ::inotify_add_watch(in_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
      die("inotify on " + dir + ": " + std::strerror(errno));
  }
  ~Watcher() { ::close(in_); }

  void run(int stopFd, int drainMs) {
    // With 5 readings over 8 devices only 5 devices ever get a last reading to wait for.
    long remaining = std::min<long>(count_, devices_);
    int64_t deadline = -1;
    std::vector<char> touched(static_cast<size_t>(devices_));
    alignas(inotify_event) char buf[32 * 1024];
    while (remaining > 0) {
      int timeout = -1;
      if (deadline >= 0) {
        timeout = static_cast<int>(std::max<int64_t>(0, (deadline - nowNs()) / 1'000'000));
        if (timeout == 0) break;
      }
      pollfd fds[2] = {{in_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Once the deadline is set, stopFd is left out: it stays readable and would make every poll
      // return at once.
      if (::poll(fds, deadline >= 0 ? 1 : 2, timeout) < 0 && errno != EINTR) break;
      if (deadline < 0 && fds[1].revents) deadline = nowNs() + int64_t{drainMs} * 1'000'000;
      std::fill(touched.begin(), touched.end(), 0);
      ssize_t n;
      // The queue is emptied before any file is read, so several events for one device cost a
      // single look.
      while ((n = ::read(in_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          // An overflow doesn't tell whose events were lost, so every device is looked at.
          if (e->mask & IN_Q_OVERFLOW) std::fill(touched.begin(), touched.end(), 1);
          if (e->len > 0 && std::strncmp(e->name, "temp_gpu", 8) == 0) {
            int k = std::atoi(e->name + 8);
            if (k >= 0 && k < devices_) touched[static_cast<size_t>(k)] = 1;
          }
          p += sizeof(inotify_event) + e->len;
        }
      }
      for (int k = 0; k < devices_; ++k)
        if (touched[static_cast<size_t>(k)]) remaining -= look(k);
    }
  }

 private:
  // Reads device k's file; returns 1 when it showed the device's last reading
  // for the first time.
  long look(int k) {
    std::string text = readSmall(dir_ + "/temp_gpu" + std::to_string(k));
    int64_t at = nowNs();
    if (text.empty()) return 0;  // between truncate and write
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Only values on the grid count: 31000 is reading 8, while 31010 is rejected because 1010 is
    // no multiple of 125.
    if (*end != '\0' || v < kBase || (v - kBase) % kStep != 0) return 0;
    long i = (v - kBase) / kStep;
    if (i >= count_ || i % devices_ != k || seenAt_[static_cast<size_t>(i)] != 0) return 0;
    seenAt_[static_cast<size_t>(i)] = at;
    // A device's last reading is among the last devices_ indices: 12 to 19 for 20 readings over 8
    // devices.
    return i + devices_ >= count_ ? 1 : 0;
  }

  std::string dir_;
  long count_;
  int devices_;
  std::vector<int64_t>& seenAt_;
  int in_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // For 10 samples, p = 0.5 gives rank 5, the element at index 4, and p = 0.99 gives rank 10, the
  // largest.
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void writeFile(const std::string& path, const char* text, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text, size);
  ::close(fd);
}

}  // namespace

LatencyResult runLatency(Publisher* pub, const std::string& dir, long count, int rate, int devices,
                         uint8_t qos, int drainMs) {
  std::vector<int64_t> sent(static_cast<size_t>(count)), seenAt(static_cast<size_t>(count));
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  Watcher watcher(dir, count, devices, seenAt);
  std::thread watch([&] { watcher.run(stopFd, drainMs); });

  LatencyResult r;
  r.count = count;
  const int64_t period = 1'000'000'000 / rate;
  int64_t next = nowNs() + period;
  char payload[32];
  for (long i = 0; i < count; ++i) {
    sleepUntil(next);
    int64_t now = nowNs();
    // At 1000 readings per second the period is 1 ms: a send 0.4 ms late keeps the schedule, one 1
    // ms late moves it.
    if (now - next >= period) {  // no burst to catch up: that would queue readings
      ++r.slips;
      next = now;
    }
    const int k = static_cast<int>(i % devices);
    int len = std::snprintf(payload, sizeof payload, "%.3f", 30.0 + static_cast<double>(i) / 8);
    sent[static_cast<size_t>(i)] = nowNs();
    if (pub) {
      pub->add("homeassistant/sensor/cardvane/gpu" + std::to_string(k) + "_temperature/state",
               std::string_view(payload, static_cast<size_t>(len)), qos);
      if (!pub->flush()) die("latency: publish failed");
      if (qos > 0 && !pub->readAcks(0)) die("latency: broker connection failed");
    } else {
      char text[24];
      int tlen = std::snprintf(text, sizeof text, "%ld", kBase + kStep * i);
      writeFile(dir + "/temp_gpu" + std::to_string(k), text, static_cast<size_t>(tlen));
    }
    next += period;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
  watch.join();
  ::close(stopFd);

  std::vector<double> ms;
  std::vector<int64_t> lastSeen(static_cast<size_t>(devices), -1);  // per device: latest index seen
  // Going from the newest down, lastSeen already knows any later sighting: with 8 devices, reading
  // 3 unseen but 11 seen counts as overtaken.
  for (long i = count - 1; i >= 0; --i) {
    auto k = static_cast<size_t>(i % devices);
    if (seenAt[static_cast<size_t>(i)] != 0) {
      ms.push_back(
          static_cast<double>(seenAt[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)]) / 1e6);
      if (lastSeen[k] < 0) lastSeen[k] = i;
    } else if (lastSeen[k] > i) {
      ++r.overtaken;
    } else {
      ++r.lost;
    }
  }
  std::sort(ms.begin(), ms.end());
  r.seen = static_cast<long>(ms.size());
  r.p50 = percentile(ms, 0.50);
  r.p90 = percentile(ms, 0.90);
  r.p99 = percentile(ms, 0.99);
  r.p999 = percentile(ms, 0.999);
  r.max = ms.empty() ? 0 : ms.back();
  return r;
}

}  // namespace bench
