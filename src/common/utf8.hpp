// UTF-8 decoding by the well-formed byte sequences of Unicode (no overlong forms, no surrogates,
// nothing above U+10FFFF), one scalar value at a time. The readers of names, paths, labels and
// SDP texts all decode through here, so they agree on what UTF-8 is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class Utf8Status : std::uint8_t {
  Ok,          // a scalar value of `length` bytes
  Invalid,     // an ill-formed sequence: `length` bytes before the byte that breaks it (at least 1)
  Incomplete,  // a sequence cut off by the end of the text: `length` bytes up to the end
};

struct Utf8Decoded {
  char32_t code_point = 0;  // 0 unless Ok
  std::size_t length = 0;   // never 0 for a position inside the text
  Utf8Status status = Utf8Status::Ok;
  bool ok() const { return status == Utf8Status::Ok; }
};

// Decodes the sequence that starts at pos (pos < text.size()). For an ill-formed sequence,
// `length` is its maximal ill-formed subpart: advancing by it and writing U+FFFD gives the usual
// substitution.
Utf8Decoded decode_utf8_at(std::string_view text, std::size_t pos);

bool is_utf8(std::string_view text);

// The first fault worded as readers of names show it: "invalid utf-8 sequence of N bytes from
// index I" for a bad sequence, "incomplete utf-8 byte sequence from index I" for one cut off by
// the end of the text; nothing for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view text);

// The text cut to at most `limit` bytes without splitting a character: from the cut, step back
// while the byte there is a continuation byte (10xxxxxx). A text within the limit is returned
// whole.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace common
