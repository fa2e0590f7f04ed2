// The detached packet path's refusal texts and the liveness of a held packet.
#include "logger/local_packet_detached.hpp"

namespace logger {

std::string quota_owner_absent_after_output() {
  return std::string(kQuotaOwnerAbsentAfterOutput);
}

bool held_packet_alive(const HeldPacket& packet, common::ClockSource& clock) {
  if (packet.deadline_ns) {
    const auto now = common::uptime_raw_ns(clock);
    if (!now || *now >= *packet.deadline_ns) return false;
  }
  const DetachedParent* parent = packet.parent.get();
  if (parent == nullptr || parent->live.load(std::memory_order_acquire) != 0) return true;
  if (!parent->deadline_ns) return false;
  const auto now = common::uptime_raw_ns(clock);
  if (!now || *now >= *parent->deadline_ns) return false;
  const auto pair = common::read_raw_clock_pair(clock);
  return pair && pair->monotonic_ns != 0 && pair->monotonic_ns < parent->boot_limit_ns;
}

}  // namespace logger
