// The PTP management poll settings: their load-time check (the endpoint path and the poll,
// freshness, offset and debounce ranges the clock reference works within) and the choice of the
// management endpoint when none is configured. The check is pure; the choice asks the file
// system only whether a socket is there.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/ptp.hpp"

namespace clock_reference {

// The endpoint first ("PTP endpoint must be an absolute Unix socket path of at most 100
// bytes"), then every range ("invalid PTP polling, freshness, offset or debounce settings").
// `enabled`, `domain` and `expected_profile` take any value.
std::expected<void, std::string> validate_ptp_endpoint(const config::PtpConfig& ptp);

// The read-only management sockets of the PTP daemon, in the order they are tried.
inline constexpr std::array<std::string_view, 2> kPtpEndpointCandidates{"/var/run/ptp4lro",
                                                                        "/var/run/ptp/ptp4lro"};

// The configured endpoint when it is not empty; otherwise the first candidate at which a socket
// exists, else the first candidate. A status query that fails counts as "not a socket". Never
// fails.
std::string resolve_ptp_endpoint(const config::PtpConfig& ptp);
// The same over other candidates (at least one).
std::string resolve_ptp_endpoint(const config::PtpConfig& ptp,
                                 std::span<const std::string_view> candidates);

}  // namespace clock_reference
