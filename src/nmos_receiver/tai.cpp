// TAI timestamp texts and resource versions. Versions only ever rise: a clock that stands still or
// steps back still yields a version one nanosecond past the previous one.
#include "nmos_receiver/tai.hpp"

#include <charconv>
#include <limits>

namespace nmos_receiver {

namespace {

constexpr std::string_view kTaiNoColon = "timestamp must be TAI seconds:nanoseconds";
constexpr std::string_view kTaiInvalid = "invalid TAI timestamp";
constexpr std::string_view kTaiSeconds = "invalid TAI seconds";
constexpr std::string_view kTaiNanoseconds = "invalid TAI nanoseconds";
constexpr std::string_view kTaiBillion = "TAI nanoseconds must be below one billion";
constexpr std::string_view kTaiExhausted = "resource timestamp exhausted";
constexpr std::uint32_t kBillion = 1'000'000'000;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class T>
bool read_decimal(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::expected<TaiTimestamp, ReceiverError> parse_tai_timestamp(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(bad_request(kTaiNoColon));
  const std::string_view seconds = text.substr(0, colon);
  const std::string_view nanoseconds = text.substr(colon + 1);
  if (!all_digits(seconds) || !all_digits(nanoseconds))
    return std::unexpected(bad_request(kTaiInvalid));
  TaiTimestamp timestamp;
  if (!read_decimal(seconds, timestamp.seconds)) return std::unexpected(bad_request(kTaiSeconds));
  if (!read_decimal(nanoseconds, timestamp.nanoseconds))
    return std::unexpected(bad_request(kTaiNanoseconds));
  if (timestamp.nanoseconds >= kBillion) return std::unexpected(bad_request(kTaiBillion));
  return timestamp;
}

std::string tai_text(TaiTimestamp timestamp) {
  return std::to_string(timestamp.seconds) + ":" + std::to_string(timestamp.nanoseconds);
}

std::expected<std::string, ReceiverError> next_resource_version(std::string_view previous,
                                                                std::string_view now) {
  auto before = parse_tai_timestamp(previous);
  if (!before) return std::unexpected(before.error());
  auto current = parse_tai_timestamp(now);
  if (!current) return std::unexpected(current.error());
  if (*current > *before) return tai_text(*current);
  TaiTimestamp next = *before;
  if (next.nanoseconds + 1 < kBillion) {
    ++next.nanoseconds;
  } else {
    if (next.seconds == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(bad_request(kTaiExhausted));
    ++next.seconds;
    next.nanoseconds = 0;
  }
  return tai_text(next);
}

std::expected<SharedTaiSource, std::string> unavailable_tai_source() {
  return std::unexpected(std::string(kTaiSourceUnavailable));
}

}  // namespace nmos_receiver
