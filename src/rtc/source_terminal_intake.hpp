// The terminal intake ticket: made by the shutdown path for a running capture, it funds the
// intake with a small control reservation and fixes the instant, on the monotonic clock, by
// which the intake must be done. The socket owner keeps the installed ticket in its terminal
// intake slot; dropping the ticket gives its reservation back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "rtc/local_app_controls.hpp"
#include "rtc/local_shards.hpp"

namespace rtc {

inline constexpr std::string_view kTerminalIntakeClock = "terminal intake clock";
inline constexpr std::string_view kTerminalIntakeCutoffExpired =
    "original terminal intake cutoff expired";
inline constexpr std::string_view kTerminalIntakeBootOverflow =
    "terminal intake boot cutoff overflow";
inline constexpr std::string_view kTerminalIntakeDiffers =
    "original terminal intake runtime/owner/cutoff differs";
inline constexpr std::uint64_t kTerminalIntakeBytes = 80;

struct TerminalIntakeTicket {
  ControlReservation reservation;
  std::uint64_t boot_deadline_ns = 0;  // monotonic clock
  std::shared_ptr<RuntimeTopology> runtime;
  std::uint64_t cutoff_ns = 0;  // uptime clock
};

// The ticket for an intake that must end at the uptime instant `cutoff_ns`.
std::expected<std::shared_ptr<TerminalIntakeTicket>, std::string> make_terminal_intake_ticket(
    std::uint64_t cutoff_ns, std::shared_ptr<RuntimeTopology> runtime,
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget,
    common::ClockSource& clock = common::system_clock_source());

// The owner's side of installing a ticket; the caller has checked that it runs on the owner's
// thread. Stores the ticket in `slot` (replacing the same ticket) or refuses with
// "original terminal intake runtime/owner/cutoff differs", changing nothing.
std::expected<void, std::string> install_terminal_intake(
    std::shared_ptr<TerminalIntakeTicket>& slot, const std::shared_ptr<TerminalIntakeTicket>& ticket,
    const RuntimeTopology* owner_runtime, bool owner_active,
    common::ClockSource& clock = common::system_clock_source());

}  // namespace rtc
