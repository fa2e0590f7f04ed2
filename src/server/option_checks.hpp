// The small value checks of the server's option parser: each turns one option text into a typed
// value or into its fixed refusal, or refuses a fixture option this build does not carry, and two
// supply the defaults of absent options. Every check is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace server {

// The operator API's authentication mode as the command line and the configuration name it.
enum class AuthMode : std::uint8_t { Tokens, None };

// The value used when "--ipc" is absent: "unix".
std::string default_ipc();
// The value used when "--private-local-rtc-audit" is absent: "development-default".
std::string default_rtc_audit();

// Exactly "tokens" or "none".
std::expected<AuthMode, std::string> parse_auth_mode(std::string_view value);
// An optional "+", then decimal digits fitting 64 bits.
std::expected<std::uint64_t, std::string> parse_run_seconds(std::string_view value);
// TX_PORT:RX_PORT, two distinct nonzero 16-bit ports.
std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> parse_loopback_ports(
    std::string_view value);
// An absolute path of at most 1024 bytes made only of the root and plain names, without
// control characters; gives the path unchanged.
std::expected<std::string, std::string> check_router_setup_state_dir(std::string_view value);
// Nothing when no radio loopback fixture was requested, else its refusal.
std::optional<std::string> refuse_radio_fixture(bool requested);
// Nothing unless a radio fixture was requested or the relay loopback is "yes".
std::optional<std::string> refuse_legacy_fixtures(bool radio_requested, bool relay_loopback);

// The unsigned decimal form every numeric option shares: an optional leading "+", then one or
// more ASCII digits, the value at most `max`. Nothing for any other text or an overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

}  // namespace server
