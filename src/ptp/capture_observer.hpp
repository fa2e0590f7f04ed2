// The load-time check of the passive PTP packet observer settings: the interface it captures
// on and its alert, absence, recovery and freshness ranges. Pure function.
#pragma once

#include <expected>
#include <string>

#include "config/ptp.hpp"

namespace ptp {

// Success, or "invalid PTP packet observer interface or freshness setting" for any broken rule.
std::expected<void, std::string> validate_packet_observer(
    const config::PacketObserverConfig& observer);

}  // namespace ptp
