/*
 * Puts stop signals, wake-ups from other threads, a caller's descriptor and a deadline behind one
 * ppoll call. open() turns signals and wake-ups into descriptors, wait() polls and drains those
 * two, and endBy() gives a signal its default effect after all. The alarm descriptor is not read
 * here, so it ends later waits too until the caller drains it.
 */
#include "cmd/heatloom/wait.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "lib/sys/sys.h"

namespace heatloom {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::unique_ptr<MainWait> MainWait::open(std::string* error) {
  const sigset_t stop = stopSignals();
  sigset_t before;
  // Blocking comes before signalfd, or a signal in between would be delivered in the usual way.
  // The former mask is kept for the failure paths.
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  const int signalFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    *error = sys::systemError("signalfd", errno);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    *error = sys::systemError("eventfd", errno);
    close(signalFd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  return std::unique_ptr<MainWait>(new MainWait(signalFd, wakeFd));
}

MainWait::~MainWait() {
  close(signalFd_);
  close(wakeFd_);
}

void MainWait::wake() const noexcept {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses, and it wakes the wait all the same.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

MainWait::Event MainWait::wait(int alarmFd, sys::TimePoint deadline) {
  timespec left{};
  const timespec* timeout = nullptr;
  if (deadline != sys::TimePoint::max()) {
    // A deadline already past becomes 0, so the descriptors are still checked once; a negative
    // timeout would fail with EINVAL.
    const auto ns = std::max<int64_t>(
        0,
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - sys::Clock::now()).count());
    left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &left;
  }
  pollfd fds[3] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {alarmFd, POLLIN, 0}};
  Event event;
  // A negative descriptor is left out by poll itself.
  if (ppoll(fds, 3, timeout, nullptr) <= 0) return event;
  if (fds[0].revents != 0) {
    signalfd_siginfo info;
    // One record is taken per call: with SIGINT and SIGTERM both pending, the second ends the next
    // wait.
    if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      event.signal = static_cast<int>(info.ssi_signo);
    }
  }
  if (fds[1].revents != 0) {
    uint64_t count;
    // The read resets the counter to 0, so several earlier wake() calls end one wait together.
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
  }
  event.alarm = alarmFd >= 0 && fds[2].revents != 0;
  return event;
}

void MainWait::endBy(int signo) {
  // Must precede raise(), since a signal that is being ignored could be discarded.
  signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  raise(signo);  // pending while blocked, delivered when unblocked below
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Not reached: the default action of both is to end the process.
  _exit(128 + signo);
}

}  // namespace heatloom
