// The SDP line model: white space by the Unicode White_Space property, decoded from UTF-8 only
// as far as needed to recognise it.
#include "config/sdp_lines.hpp"

#include <string_view>

#include "common/utf8.hpp"

namespace config {

namespace {

// The byte length of the white-space character that ends text, or 0.
std::size_t white_space_suffix(std::string_view text) {
  // A white-space character is at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    const Utf8Char d = decode_utf8_char(tail);
    if (d.len == len) return is_white_space(d.c) ? len : 0;
  }
  return 0;
}

}  // namespace

Utf8Char decode_utf8_char(std::string_view text) {
  if (text.empty()) return {};
  const common::Utf8Decoded d = common::decode_utf8_at(text, 0);
  if (!d.ok()) return {};
  return {d.code_point, d.length};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t white_space_prefix(std::string_view text) {
  const Utf8Char d = decode_utf8_char(text);
  return d.len > 0 && is_white_space(d.c) ? d.len : 0;
}

std::string_view trim_white_space_start(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::size_t find_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char d = decode_utf8_char(text.substr(i));
    if (d.len == 0) {
      ++i;
      continue;
    }
    if (is_white_space(d.c)) return i;
    i += d.len;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  text = trim_white_space_start(text);
  while (!text.empty()) {
    const std::size_t end = find_white_space(text);
    tokens.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text = trim_white_space_start(text.substr(end));
  }
  return tokens;
}

std::vector<std::string_view> split_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(trim_white_space(text.substr(start, lf - start)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool is_token_text(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`{|}~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_sdp_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace config
