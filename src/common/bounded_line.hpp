// A fixed 4,096-byte text line that never allocates: stall diagnostics on real-time and writer
// threads format into one on their own stack. Every append either fits whole or is refused and
// leaves the line as it was, so a line that does not fit is never written out in part.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

class BoundedLine {
 public:
  static constexpr std::size_t kCapacity = 4096;

  BoundedLine() = default;
  // Copies only the used part: the rest of the storage is never initialised.
  BoundedLine(const BoundedLine& other) : used_(other.used_) {
    std::memcpy(storage_, other.storage_, used_);
  }
  BoundedLine& operator=(const BoundedLine& other) {
    if (this != &other) {
      std::memcpy(storage_, other.storage_, other.used_);
      used_ = other.used_;
    }
    return *this;
  }

  // False (refused, line unchanged) when `text` does not fit in the room left.
  [[nodiscard]] bool append(std::string_view text);
  // Appends one Unicode scalar value as its UTF-8 bytes; false when it does not fit or is not a
  // scalar value (a surrogate or beyond U+10FFFF).
  [[nodiscard]] bool append_char(char32_t c);
  // Formats into the room left; false, with the line unchanged, when the result would not fit.
  template <class... Args>
  [[nodiscard]] bool append_fmt(fmt::format_string<Args...> format, Args&&... args) {
    const std::size_t room = kCapacity - used_;
    const auto result =
        fmt::format_to_n(storage_ + used_, room, format, std::forward<Args>(args)...);
    if (result.size > room) return false;
    used_ += result.size;
    return true;
  }

  std::string_view view() const { return std::string_view(storage_, used_); }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  std::size_t remaining() const { return kCapacity - used_; }
  void clear() { used_ = 0; }

 private:
  // Left uninitialised: only the first used_ bytes are ever read.
  char storage_[kCapacity];
  std::size_t used_ = 0;
};

}  // namespace common
