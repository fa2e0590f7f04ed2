// A fixed 4,096-byte text line: appends that fit whole or are refused.
#include "common/bounded_line.hpp"

#include <cstring>

namespace common {

bool BoundedLine::append(std::string_view text) {
  // used_ never exceeds kCapacity, so this comparison cannot overflow.
  if (text.size() > kCapacity - used_) return false;
  if (!text.empty()) std::memcpy(storage_ + used_, text.data(), text.size());
  used_ += text.size();
  return true;
}

bool BoundedLine::append_char(char32_t c) {
  char bytes[4];
  std::size_t length = 0;
  if (c < 0x80) {
    bytes[length++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[length++] = static_cast<char>(0xC0 | (c >> 6));
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    bytes[length++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    bytes[length++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    return false;
  }
  return append(std::string_view(bytes, length));
}

}  // namespace common
