// Option value checks of the server's command line: pure text-to-value functions with the fixed
// refusals the operator sees.
#include "server/option_checks.hpp"

#include <limits>

namespace server {

namespace {

constexpr std::string_view kAuthModeRefused = "auth mode must be tokens or none";
constexpr std::string_view kRunDurationRefused = "invalid run duration";
constexpr std::string_view kPortsShapeRefused = "expected TX_PORT:RX_PORT";
constexpr std::string_view kTxPortRefused = "invalid TX port";
constexpr std::string_view kRxPortRefused = "invalid RX port";
constexpr std::string_view kPortsDistinctRefused = "distinct nonzero loopback ports required";
constexpr std::string_view kRouterSetupDirRefused =
    "--router-setup-state-dir requires an absolute normal directory path";
constexpr std::string_view kRadioFixtureRefused =
    "radio fixture requires experimental-radio build, selected codec source and nonzero loopback "
    "port";
constexpr std::string_view kLegacyFixturesRefused =
    "UDP RTC native output does not yet support the legacy codec/radio publisher/relay route; "
    "these options remain unsupported on the single-process route; no fallback";

constexpr std::size_t kRouterSetupDirMaxBytes = 1024;

// Decodes the code point starting at text[i] and advances i; nothing for malformed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return value;
}

bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = next_code_point(text, i);
    // Text that is not UTF-8 cannot be checked, so it is refused as if it held one.
    if (!c) return true;
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::string default_ipc() {
  return "unix";
}

std::string default_rtc_audit() {
  return "development-default";
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<AuthMode, std::string> parse_auth_mode(std::string_view value) {
  if (value == "tokens") return AuthMode::Tokens;
  if (value == "none") return AuthMode::None;
  return std::unexpected(std::string(kAuthModeRefused));
}

std::expected<std::uint64_t, std::string> parse_run_seconds(std::string_view value) {
  auto seconds = parse_unsigned_decimal(value, std::numeric_limits<std::uint64_t>::max());
  if (!seconds) return std::unexpected(std::string(kRunDurationRefused));
  return *seconds;
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> parse_loopback_ports(
    std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(kPortsShapeRefused));
  constexpr std::uint64_t kPortMax = std::numeric_limits<std::uint16_t>::max();
  // A second ":" stays in the RX part, which then is no number.
  auto tx = parse_unsigned_decimal(value.substr(0, colon), kPortMax);
  if (!tx) return std::unexpected(std::string(kTxPortRefused));
  auto rx = parse_unsigned_decimal(value.substr(colon + 1), kPortMax);
  if (!rx) return std::unexpected(std::string(kRxPortRefused));
  if (*tx == 0 || *rx == 0 || *tx == *rx) {
    return std::unexpected(std::string(kPortsDistinctRefused));
  }
  return std::pair{static_cast<std::uint16_t>(*tx), static_cast<std::uint16_t>(*rx)};
}

std::expected<std::string, std::string> check_router_setup_state_dir(std::string_view value) {
  const auto refused = std::unexpected(std::string(kRouterSetupDirRefused));
  if (value.size() > kRouterSetupDirMaxBytes || has_control_character(value)) return refused;
  if (value.empty() || value.front() != '/') return refused;
  // Repeated and trailing separators only separate; "." and ".." are never plain names.
  std::size_t start = 1;
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view component = value.substr(start, end - start);
    if (component == "." || component == "..") return refused;
    start = end + 1;
  }
  return std::string(value);
}

std::optional<std::string> refuse_radio_fixture(bool requested) {
  if (!requested) return std::nullopt;
  return std::string(kRadioFixtureRefused);
}

std::optional<std::string> refuse_legacy_fixtures(bool radio_requested, bool relay_loopback) {
  if (!radio_requested && !relay_loopback) return std::nullopt;
  return std::string(kLegacyFixturesRefused);
}

}  // namespace server
