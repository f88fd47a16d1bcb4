// The service manager's end of the notifications, for the process tests: a
// datagram socket that keeps every datagram with the time it arrived.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/heatloom_process.h"

namespace servicetest {

// A datagram socket bound to a path or (with a leading "@") an abstract
// name, as the service manager's; keeps every datagram with its arrival.
class NotifySocket {
 public:
  struct Datagram {
    std::string text;
    Clock::time_point arrived;
  };

  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    name_.copy(a.sun_path, sizeof a.sun_path - 1);
    socklen_t length = offsetof(sockaddr_un, sun_path) + name_.size() + 1;
    if (name_[0] == '@') {
      a.sun_path[0] = '\0';
      --length;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0) {
      ADD_FAILURE() << "bind " << name_ << ": " << strerror(errno);
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) abort();
    reader_ = std::thread([this] { loop(); });
  }
  ~NotifySocket() {
    [[maybe_unused]] auto n = write(stop_[1], "x", 1);
    reader_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  const std::string& name() const { return name_; }
  std::vector<Datagram> all() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& d : all()) out.push_back(d.text);
    return out;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& d : all()) n += d.text == text;
    return n;
  }
  /// The `n`th datagram that is `text`, waited for up to `limit`.
  std::optional<Datagram> wait(const std::string& text, milliseconds limit, size_t n = 1) {
    return waitFor([&](const std::string& t) { return t == text; }, limit, n);
  }
  std::optional<Datagram> waitStarting(const std::string& prefix, milliseconds limit) {
    return waitFor([&](const std::string& t) { return t.starts_with(prefix); }, limit, 1);
  }
  std::string dump() const {
    std::string out;
    for (const auto& t : texts()) out += "  " + t + "\n";
    return out;
  }

 private:
  std::optional<Datagram> waitFor(const std::function<bool(const std::string&)>& match,
                                  milliseconds limit, size_t n) {
    std::unique_lock lock(mu_);
    std::optional<Datagram> found;
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& d : got_) {
        if (match(d.text) && ++seen == n) found = d;
      }
      return found.has_value();
    });
    return found;
  }

  void loop() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      std::lock_guard lock(mu_);
      got_.push_back({std::string(buf, n), Clock::now()});
      cv_.notify_all();
    }
  }

  std::string name_;
  int fd_ = -1;
  int stop_[2];
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace servicetest
