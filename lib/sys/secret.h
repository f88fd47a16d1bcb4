// A secret (a password) held in one heap buffer that never moves: moving a
// Secret moves the pointer, never the bytes, so that no copy is left behind
// however short the secret is (a short std::string keeps its characters in
// the object itself, and a move copies them). Wiped when it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sys {

class Secret {
 public:
  Secret() = default;
  /// Takes the bytes of `text` and wipes it (wipe() in sys.h).
  explicit Secret(std::string& text);
  ~Secret() { clear(); }
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
    other.size_ = 0;
  }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return {bytes_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  /// Wipes and frees it.
  void clear();

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

}  // namespace sys
