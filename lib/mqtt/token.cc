/*
 * One mutex guards the done flag, the result and the continuation. complete() changes them
 * together under it, then wakes the waiters and runs the continuation with the lock released, so
 * that the continuation may call the token's own methods.
 */
#include "lib/mqtt/token.h"

namespace mqtt {

bool Token::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return true;
}

bool Token::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

bool Token::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::string Token::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

int Token::returnCode() const {
  std::lock_guard lock(mu_);
  return returnCode_;
}

void Token::onComplete(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Test and store share one lock; otherwise complete() could run between them and the
    // continuation would never be called.
    if (!done_) {
      onComplete_ = std::move(fn);
      return;
    }
  }
  fn();
}

bool Token::complete(std::string error, int returnCode) {
  std::function<void()> then;
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    error_ = std::move(error);
    returnCode_ = returnCode;
    then = std::move(onComplete_);
  }
  cv_.notify_all();
  if (then) then();
  return true;
}

TokenPtr completedToken(std::string error) {
  auto token = std::make_shared<Token>();
  token->complete(std::move(error));
  return token;
}

}  // namespace mqtt
