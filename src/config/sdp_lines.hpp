// The line model shared by the SDP readers of source declarations (the source parser and the
// clock declarations parser): Unicode white space, trimmed lines, white-space separated tokens
// and the plain decimal numbers of SDP fields. Texts are UTF-8; a byte that does not start a
// well-formed sequence counts as a non-white-space character. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace config {

// One character of UTF-8 text: its code point and byte length; length 0 when the text is empty
// or does not start with a well-formed sequence.
struct Utf8Char {
  char32_t c = 0;
  std::size_t len = 0;
};
Utf8Char decode_utf8_char(std::string_view text);

// True for the characters of the Unicode White_Space property (TAB, LF, VT, FF, CR, SPACE,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// The byte length of the white-space character at the start of text, or 0 when the text does
// not start with one.
std::size_t white_space_prefix(std::string_view text);

// The text without white space at either end; a view into text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);

// The byte offset of the first white-space character, or npos.
std::size_t find_white_space(std::string_view text);

// The tokens between runs of white space, in order; views into text.
std::vector<std::string_view> split_white_space(std::string_view text);

// The lines of a text split at every LF, each trimmed of white space (which removes the CR of
// CRLF endings); views into text, empty lines included.
std::vector<std::string_view> split_trimmed_lines(std::string_view text);

// 1 to max bytes, each an ASCII letter, digit or one of !#$%&'*+-.^_`{|}~ (the token
// characters of RTP encoding names).
bool is_token_text(std::string_view text, std::size_t max);

// A decimal number of SDP: one or more ASCII digits with an optional leading "+" and nothing
// else, at most max. Anything else is none.
std::optional<std::uint64_t> parse_sdp_decimal(std::string_view text, std::uint64_t max);

}  // namespace config
