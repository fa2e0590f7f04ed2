#include "common/utf8.hpp"

#include <fmt/format.h>

namespace common {

Utf8Decoded decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(pos);
  if (first < 0x80) return {first, 1, Utf8Status::Ok};
  std::size_t width = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
    value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    value = first & 0x0F;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    value = first & 0x07;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, Utf8Status::Invalid};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (pos + k >= text.size()) return {0, k, Utf8Status::Incomplete};
    const unsigned char c = byte(pos + k);
    if (c < low || c > high) return {0, k, Utf8Status::Invalid};
    value = (value << 6) | (c & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {value, width, Utf8Status::Ok};
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Decoded d = decode_utf8_at(text, i);
    if (!d.ok()) return false;
    i += d.length;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Decoded d = decode_utf8_at(text, i);
    if (d.status == Utf8Status::Invalid) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
    }
    if (d.status == Utf8Status::Incomplete) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    i += d.length;
  }
  return std::nullopt;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace common
