// The load-time check of the PTP management poll settings: the endpoint path and the poll,
// freshness, offset and debounce ranges the clock reference works within. Pure function.
#pragma once

#include <expected>
#include <string>

#include "config/ptp.hpp"

namespace clock_reference {

// The endpoint first ("PTP endpoint must be an absolute Unix socket path of at most 100
// bytes"), then every range ("invalid PTP polling, freshness, offset or debounce settings").
// `enabled`, `domain` and `expected_profile` take any value.
std::expected<void, std::string> validate_ptp_endpoint(const config::PtpConfig& ptp);

}  // namespace clock_reference
