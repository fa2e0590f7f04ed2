// Every difference in the estimate is taken on signed 128-bit values: offsets between real time
// and monotonic time are negative as often as not, and a product of a drift and a distance can
// pass 64 bits long before the result does.
#include "logger/observer_clock.hpp"

#include <array>
#include <limits>

namespace logger {
namespace {

using Wide = __int128;

constexpr Wide kMaxAnchorWidthNs = 1'000'000;
constexpr Wide kMaxAnchorDistanceNs = 250'000'000;
constexpr Wide kDriftAllowanceNs = 1'000'000;
constexpr Wide kDriftPartsPerDistance = 1000;

constexpr std::string_view kDarwinUptimeNamespace = "darwin:uptime_raw:v1";
constexpr std::string_view kTimeNamespacePrefix = "time:[";
constexpr std::size_t kMinNamespaceBytes = 8;
constexpr std::size_t kMaxNamespaceBytes = 64;

constexpr std::array<std::string_view, 7> kUnmappedReasons{
    "anchor_gap",          "mapping_busy",          "clock_read_failed",     "clock_step_window",
    "anchor_read_delayed", "clock_epoch_exhausted", "outside_anchor_history"};

bool is_lower_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 36 characters: "-" at 8, 13, 18 and 23, lower-case hex elsewhere.
bool is_boot_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_lower_hex_digit(text[i])) return false;
  }
  return true;
}

// "darwin:uptime_raw:v1", or "time:[" digits "]" in 8 to 64 characters.
bool is_monotonic_namespace(std::string_view text) {
  if (text == kDarwinUptimeNamespace) return true;
  if (text.size() < kMinNamespaceBytes || text.size() > kMaxNamespaceBytes) return false;
  if (!text.starts_with(kTimeNamespacePrefix) || !text.ends_with(']')) return false;
  const std::string_view digits =
      text.substr(kTimeNamespacePrefix.size(), text.size() - kTimeNamespacePrefix.size() - 1);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_unmapped_reason(std::string_view reason) {
  for (std::string_view r : kUnmappedReasons)
    if (r == reason) return true;
  return false;
}

bool anchor_usable(const ClockAnchor& a) {
  return a.monotonic_before_ns != 0 && a.realtime_ns != 0 &&
         a.monotonic_after_ns >= a.monotonic_before_ns &&
         Wide(a.monotonic_after_ns) - Wide(a.monotonic_before_ns) <= kMaxAnchorWidthNs;
}

Wide midpoint(const ClockAnchor& a) {
  return Wide(a.monotonic_before_ns) +
         (Wide(a.monotonic_after_ns) - Wide(a.monotonic_before_ns)) / 2;
}

}  // namespace

std::optional<std::uint64_t> observer_realtime_estimate(std::uint64_t observer_monotonic_ns,
                                                        const ClockAnchor& before,
                                                        const ClockAnchor& after) {
  if (!anchor_usable(before) || !anchor_usable(after)) return std::nullopt;
  const Wide t = observer_monotonic_ns;
  if (t < Wide(before.monotonic_after_ns) || Wide(after.monotonic_before_ns) < t)
    return std::nullopt;
  const Wide m_a = midpoint(before);
  const Wide m_b = midpoint(after);
  if (m_b <= m_a || m_b - m_a > kMaxAnchorDistanceNs || t < m_a) return std::nullopt;
  const Wide o_a = Wide(before.realtime_ns) - m_a;
  const Wide o_b = Wide(after.realtime_ns) - m_b;
  const Wide drift = o_b - o_a;
  const Wide magnitude = drift < 0 ? -drift : drift;
  if (magnitude > (m_b - m_a) / kDriftPartsPerDistance + kDriftAllowanceNs) return std::nullopt;
  // Division on signed values truncates toward zero.
  const Wide estimate = t + o_a + (drift * (t - m_a)) / (m_b - m_a);
  if (estimate <= 0 || estimate > Wide(std::numeric_limits<std::uint64_t>::max()))
    return std::nullopt;
  return static_cast<std::uint64_t>(estimate);
}

std::expected<void, std::string_view> validate_observer_clock(const ObserverClock& c) {
  const bool identity_ok =
      c.version == 1 && c.clock_session.size() == 32 &&
      c.clock_session.find_first_not_of("0123456789abcdef") == std::string::npos &&
      (!c.boot_id || is_boot_id(*c.boot_id)) &&
      (!c.monotonic_namespace || is_monotonic_namespace(*c.monotonic_namespace)) &&
      !c.absolute_uncertainty_ns && !c.source_utc_ns && !c.ptp_alignment_verified;
  if (!identity_ok) return std::unexpected(kObserverClockIdentityInvalid);
  if (c.quality == kUnmappedQuality) {
    if (!c.reason || !is_unmapped_reason(*c.reason) || c.host_realtime_estimate_ns || c.before ||
        c.after)
      return std::unexpected(kUnmappedObserverClockInvalid);
    return {};
  }
  if (c.quality == kEstimatedQuality) {
    if (!c.before || !c.after) return std::unexpected(kMissingClockAnchors);
    if (c.clock_epoch == 0 || c.before->clock_epoch != c.clock_epoch ||
        c.after->clock_epoch != c.clock_epoch || c.reason)
      return std::unexpected(kObserverClockEstimateInvalid);
    const auto estimate = observer_realtime_estimate(c.observer_monotonic_ns, *c.before, *c.after);
    if (!estimate || !c.host_realtime_estimate_ns || *c.host_realtime_estimate_ns != *estimate)
      return std::unexpected(kObserverClockEstimateInvalid);
    return {};
  }
  return std::unexpected(kUnsupportedObserverTimingQuality);
}

}  // namespace logger
