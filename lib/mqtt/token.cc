#include "lib/mqtt/token.h"

namespace mqtt {

bool Token::wait() {
  std::unique_lock lock(mu_);
  while (!done_) time_.waitUntil(cv_, lock, TimePoint::max());
  return true;
}

bool Token::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const TimePoint due = time_.now() + limit;
  while (!done_ && time_.now() < due) time_.waitUntil(cv_, lock, due);
  return done_;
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
    if (!done_) {
      then_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

bool Token::complete(std::string error, int returnCode) {
  std::function<void()> then;
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    error_ = std::move(error);
    returnCode_ = returnCode;
    then = std::move(then_);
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
