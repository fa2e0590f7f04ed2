// The reservation is the last fallible step of making a ticket, so a refused ticket leaves the
// control budget untouched.
#include "rtc/source_terminal_intake.hpp"

namespace rtc {
namespace {

std::unexpected<std::string> intake_refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<std::shared_ptr<TerminalIntakeTicket>, std::string> make_terminal_intake_ticket(
    std::uint64_t cutoff_ns, std::shared_ptr<RuntimeTopology> runtime,
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, common::ClockSource& clock) {
  const auto now = common::read_raw_clock_pair(clock);
  if (!now) return intake_refuse(kTerminalIntakeClock);
  if (cutoff_ns <= now->uptime_ns) return intake_refuse(kTerminalIntakeCutoffExpired);
  // Both instants are nanoseconds of one 64-bit clock, so the remaining time always fits.
  const std::uint64_t remaining = cutoff_ns - now->uptime_ns;
  std::uint64_t boot_deadline = 0;
  if (__builtin_add_overflow(now->monotonic_ns, remaining, &boot_deadline))
    return intake_refuse(kTerminalIntakeBootOverflow);
  if (!backing || !budget) return intake_refuse(kRecorderControlsAbsent);
  auto reserved = reserve_recorder_control(backing, budget, kTerminalIntakeBytes);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  auto ticket = std::make_shared<TerminalIntakeTicket>();
  ticket->reservation = std::move(*reserved);
  ticket->boot_deadline_ns = boot_deadline;
  ticket->runtime = std::move(runtime);
  ticket->cutoff_ns = cutoff_ns;
  return ticket;
}

std::expected<void, std::string> install_terminal_intake(
    std::shared_ptr<TerminalIntakeTicket>& slot, const std::shared_ptr<TerminalIntakeTicket>& ticket,
    const RuntimeTopology* owner_runtime, bool owner_active, common::ClockSource& clock) {
  const auto now = common::read_raw_clock_pair(clock);
  const bool live = ticket && now && now->uptime_ns < ticket->cutoff_ns &&
                    now->monotonic_ns < ticket->boot_deadline_ns;
  if (!owner_active || !live || ticket->runtime.get() != owner_runtime ||
      owner_runtime == nullptr || (slot && slot != ticket))
    return intake_refuse(kTerminalIntakeDiffers);
  slot = ticket;
  return {};
}

}  // namespace rtc
