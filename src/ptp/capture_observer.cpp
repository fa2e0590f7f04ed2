// Packet observer settings check. The interface name is given to the kernel as an interface
// name (at most 15 bytes) and must be a plain name, never a path.
#include "ptp/capture_observer.hpp"

namespace ptp {
namespace {

constexpr std::string_view kInvalidObserver =
    "invalid PTP packet observer interface or freshness setting";

constexpr std::size_t kMaxInterfaceBytes = 15;

bool interface_valid(const std::string& name, bool enabled) {
  if (name.size() > kMaxInterfaceBytes || (enabled && name.empty())) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool in(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

}  // namespace

std::expected<void, std::string> validate_packet_observer(const config::PacketObserverConfig& o) {
  const bool ok = !(o.required && !o.enabled) && in(o.alert_after_ms, 100, 300000) &&
                  in(o.no_observation_ms, 1000, 300000) && in(o.recovery_observations, 1, 60) &&
                  interface_valid(o.interface, o.enabled) && in(o.stale_ms, 1000, 60000);
  if (!ok) return std::unexpected(std::string(kInvalidObserver));
  return {};
}

}  // namespace ptp
