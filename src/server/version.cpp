// Release and internal build version texts. Every check works on bytes: the character set is
// ASCII, so no text is decoded.
#include "server/version.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "server/software_status.hpp"

namespace server {

namespace {

constexpr std::string_view kInternalMarker = "-internal.";
constexpr std::string_view kTestKeyPart = "testkey";
constexpr std::size_t kTimestampDigits = 14;
constexpr std::size_t kCommitDigits = 12;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// 1 to 96 bytes of letters, digits and "+-._~".
bool has_version_shape(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return false;
  for (char c : text) {
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.' && c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Digits only, no leading zero unless the part is "0", at most 2^64 - 1.
std::optional<std::uint64_t> numeric_component(std::string_view part) {
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (!is_digit(c)) return std::nullopt;
  }
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool is_build_identifier(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!is_letter(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

std::optional<ReleaseVersion> parse_core(std::string_view core) {
  const std::vector<std::string_view> parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  const auto major = numeric_component(parts[0]);
  const auto minor = numeric_component(parts[1]);
  const auto patch = numeric_component(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return ReleaseVersion{*major, *minor, *patch};
}

unsigned digits_value(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

bool is_leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYYMMDDhhmmss naming a real time from 1970 to 9999.
bool is_valid_timestamp(std::string_view text) {
  if (text.size() != kTimestampDigits) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  const unsigned year = digits_value(text.substr(0, 4));
  const unsigned month = digits_value(text.substr(4, 2));
  const unsigned day = digits_value(text.substr(6, 2));
  const unsigned hour = digits_value(text.substr(8, 2));
  const std::uint32_t minute = parse_decimal_field(text, 10, 12);
  const std::uint32_t second = parse_decimal_field(text, 12, 14);
  if (year < 1970 || month < 1 || month > 12) return false;
  constexpr std::array<unsigned, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  unsigned last_day = kDaysInMonth[month - 1];
  if (month == 2 && is_leap_year(year)) last_day = 29;
  return day >= 1 && day <= last_day && hour <= 23 && minute <= 59 && second <= 59;
}

bool is_commit_part(std::string_view text) {
  if (text.size() != kCommitDigits) return false;
  for (char c : text) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  if (!has_version_shape(text)) return std::nullopt;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view identifier : split_dots(text.substr(plus + 1))) {
      if (!is_build_identifier(identifier)) return std::nullopt;
    }
  }
  return parse_core(text.substr(0, plus));
}

std::optional<ReleaseVersion> parse_internal_build_version(std::string_view text) {
  if (!has_version_shape(text)) return std::nullopt;
  const std::size_t marker = text.find(kInternalMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view release = text.substr(0, marker);
  if (release.find('+') != std::string_view::npos) return std::nullopt;
  const auto parsed = parse_release_version(release);
  if (!parsed) return std::nullopt;
  const std::vector<std::string_view> rest =
      split_dots(text.substr(marker + kInternalMarker.size()));
  if (rest.size() != 2 && rest.size() != 3) return std::nullopt;
  if (!is_valid_timestamp(rest[0]) || !is_commit_part(rest[1])) return std::nullopt;
  if (rest.size() == 3 && rest[2] != kTestKeyPart) return std::nullopt;
  return parsed;
}

}  // namespace server
