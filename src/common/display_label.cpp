// Display label cleaning and the small text tests it is built from. Texts are decoded into
// Unicode scalar values first; ill-formed UTF-8 is replaced by U+FFFD one maximal ill-formed
// subsequence at a time (the usual substitution practice), so the checks below only ever see
// scalar values and the texts built from them are valid UTF-8.
#include "common/display_label.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"

namespace common {

namespace {

constexpr std::array<std::u32string_view, 17> kLocatorSchemes = {
    U"ws",  U"wss",  U"rtp",   U"srt",  U"ftp",  U"ftps", U"ssh",    U"smb",       U"udp",
    U"tcp", U"http", U"https", U"rtsp", U"file", U"data", U"mailto", U"javascript"};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at pos and advances pos past it, or past the maximal ill-formed
// subsequence there (giving U+FFFD).
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const Utf8Decoded d = decode_utf8_at(s, pos);
  pos += d.length;
  return d.ok() ? d.code_point : kReplacement;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_scalar(s, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Controls, zero-width characters, bidirectional controls and invisible operators.
bool is_invisible(char32_t c) {
  return is_control(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x061C || c == 0xFEFF;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string_view trim_end(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_locator_scheme(std::u32string_view scheme) {
  std::u32string lower(scheme);
  for (char32_t& c : lower)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return std::find(kLocatorSchemes.begin(), kLocatorSchemes.end(), lower) != kLocatorSchemes.end();
}

bool token_looks_like_locator(std::u32string_view token) {
  if (token.starts_with(U'/') || token.starts_with(U'\\') || token.starts_with(U"~/") ||
      token.starts_with(U"~\\"))
    return true;
  std::size_t colon = token.find(U':');
  // Only the first colon counts, and one in first place names no scheme or drive.
  if (colon == std::u32string_view::npos || colon == 0) return false;
  std::u32string_view before = token.substr(0, colon);
  if (is_locator_scheme(before)) return true;
  return before.size() == 1 && is_ascii_letter(before[0]) && colon + 1 < token.size() &&
         (token[colon + 1] == U'/' || token[colon + 1] == U'\\');
}

bool chars_look_like_locator(std::u32string_view chars) {
  if (chars.find(U'@') != std::u32string_view::npos) return true;
  if (chars.find(U"://") != std::u32string_view::npos) return true;
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_white_space(chars[i])) ++i;
    std::size_t start = i;
    while (i < chars.size() && !is_white_space(chars[i])) ++i;
    if (i > start && token_looks_like_locator(chars.substr(start, i - start))) return true;
  }
  return false;
}

DisplayLabel fallback_label(std::string_view fallback) {
  return DisplayLabel{std::string(fallback), true, false};
}

}  // namespace

DisplayLabel sanitize_display_label(std::string_view label, std::string_view fallback) {
  if (label.size() >= kDisplayLabelMaxInputBytes) return fallback_label(fallback);

  std::u32string visible = decode(label);
  std::erase_if(visible, is_invisible);
  std::u32string_view cleaned = trim(visible);
  if (cleaned.empty() || chars_look_like_locator(cleaned)) return fallback_label(fallback);

  std::string cleaned_text = encode(cleaned);
  std::u32string_view prefix = cleaned.substr(0, kDisplayLabelMaxChars);
  std::u32string_view shown = trim_end(prefix);

  DisplayLabel out;
  out.truncated = cleaned.size() > kDisplayLabelMaxChars;
  out.redacted = cleaned_text != label || shown.size() != prefix.size();
  out.text = out.truncated ? encode(shown) : std::move(cleaned_text);
  return out;
}

bool looks_like_locator(std::string_view text) {
  return chars_look_like_locator(decode(text));
}

bool has_control_chars(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_control(next_scalar(text, pos))) return true;
  return false;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count)
    append_utf8(out, next_scalar(text, pos));
  return out;
}

}  // namespace common
