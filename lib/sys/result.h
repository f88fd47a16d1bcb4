// The one result shape of lib/: a value, or an error that says what kind of
// failure it was (a code to branch on) and where and what it was (the text
// for the log, "where: what").
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sys {

/// What kind of failure an Error is: what a caller may want to act on, not
/// every reason there is (the text has that).
enum class Errc {
  kSystem,    ///< a system call failed; the text names it and the reason
  kTimeout,   ///< a deadline passed
  kCanceled,  ///< the caller asked to stop
  kEof,       ///< the other end closed the stream
  kInvalid,   ///< input or configuration that cannot be used
  kProtocol,  ///< the peer broke its protocol
};

/// The code's name, for tests and debugging: "system", "timeout", ...
constexpr std::string_view to_string(Errc code) {
  switch (code) {
    case Errc::kSystem:
      return "system";
    case Errc::kTimeout:
      return "timeout";
    case Errc::kCanceled:
      return "canceled";
    case Errc::kEof:
      return "eof";
    case Errc::kInvalid:
      return "invalid";
    case Errc::kProtocol:
      return "protocol";
  }
  return "unknown";
}

struct Error {
  Errc code;
  std::string text;  ///< one line, "where: what"
  /// What a caller may branch on below the code: the error number of a
  /// failed system call (kSystem, kTimeout), or a value of the library that
  /// made the error; 0 when there is none.
  int detail = 0;
};

/// A T or an Error. Holding a T costs what the T costs: no allocation.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; only when ok().
  T& value() & {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }

  /// The error; only when !ok().
  const Error& error() const {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  Error& error() {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }

 private:
  std::variant<T, Error> v_;
};

/// Nothing, or an Error. Default-constructed it is the success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  /// The error; only when !ok().
  const Error& error() const {
    assert(!ok());
    return *error_;
  }
  Error& error() {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace sys
