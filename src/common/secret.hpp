// Secrets held in ordinary strings (bearer tokens, header values built from them): the one place
// that overwrites them before their memory is released. A wiped string is empty; its whole
// buffer, including bytes beyond the text that a move may have left behind, reads zero first.
#pragma once

#include <string>

namespace common {

// Overwrites every byte of the string's buffer with zeros (a write the compiler keeps), then
// leaves it empty.
void wipe_secret(std::string& text) noexcept;

// A string that is wiped when it is destroyed, reassigned or moved from. Copies are wiped too.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text over and wipes what the move leaves in the source.
  explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe_secret(text); }
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
    wipe_secret(other.text_);
  }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe_secret(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_secret(text_);
      text_ = std::move(other.text_);
      wipe_secret(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe_secret(text_); }

  const std::string& view() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace common
