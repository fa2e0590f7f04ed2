// The observer clock of received audio: the host's monotonic time of an observation and, when the
// host could map it, a real-time estimate interpolated between two clock anchors taken around it.
// The writer refuses PCM whose clock fails validate_observer_clock; the estimate must equal the
// exact interpolation, computed in 128-bit arithmetic. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace logger {

// A wall-clock reading bracketed by two monotonic readings.
struct ClockAnchor {
  std::uint64_t monotonic_before_ns = 0;
  std::uint64_t realtime_ns = 0;
  std::uint64_t monotonic_after_ns = 0;
  std::uint64_t clock_epoch = 0;

  bool operator==(const ClockAnchor&) const = default;
};

struct ObserverClock {
  std::uint32_t version = 0;
  std::string clock_session;
  std::uint64_t clock_epoch = 0;
  std::optional<std::string> boot_id;
  std::optional<std::string> monotonic_namespace;
  std::uint64_t observer_monotonic_ns = 0;
  std::optional<std::uint64_t> host_realtime_estimate_ns;
  std::optional<ClockAnchor> before;
  std::optional<ClockAnchor> after;
  std::string quality;
  std::optional<std::uint64_t> absolute_uncertainty_ns;
  std::optional<std::uint64_t> source_utc_ns;
  bool ptp_alignment_verified = false;
  std::optional<std::string> reason;

  bool operator==(const ObserverClock&) const = default;
};

inline constexpr std::string_view kObserverClockIdentityInvalid =
    "invalid observer clock identity or unsupported accuracy claim";
inline constexpr std::string_view kUnmappedObserverClockInvalid = "invalid unmapped observer clock";
inline constexpr std::string_view kMissingClockAnchors = "missing clock anchors";
inline constexpr std::string_view kObserverClockEstimateInvalid = "invalid observer clock estimate";
inline constexpr std::string_view kUnsupportedObserverTimingQuality =
    "unsupported observer timing quality";

inline constexpr std::string_view kUnmappedQuality = "unmapped_source_utc_unverified";
inline constexpr std::string_view kEstimatedQuality =
    "host_realtime_estimate_source_utc_unverified";

// The host real time at observer_monotonic_ns interpolated between the anchors, or nothing when
// an anchor is unusable, the observation is not between them, they are too far apart, their
// offsets drift more than 1 ms plus 1000 ppm of their distance, or the result is 0 or does not
// fit 64 bits.
std::optional<std::uint64_t> observer_realtime_estimate(std::uint64_t observer_monotonic_ns,
                                                        const ClockAnchor& before,
                                                        const ClockAnchor& after);

// Nothing, or one of the five sentences above (the first rule that fails).
std::expected<void, std::string_view> validate_observer_clock(const ObserverClock& clock);

}  // namespace logger

template <>
struct common::RecordSchema<logger::ClockAnchor> {
  using A = logger::ClockAnchor;
  static constexpr std::string_view name = "ClockAnchor";
  static constexpr auto fields =
      std::make_tuple(common::field<&A::monotonic_before_ns>("monotonic_before_ns"),
                      common::field<&A::realtime_ns>("realtime_ns"),
                      common::field<&A::monotonic_after_ns>("monotonic_after_ns"),
                      common::field<&A::clock_epoch>("clock_epoch"));
};

// Absent optional members are left out when written and read as none when missing or null.
template <>
struct common::RecordSchema<logger::ObserverClock> {
  using C = logger::ObserverClock;
  static constexpr auto O = common::Presence::Omitted;
  static constexpr std::string_view name = "ObserverClock";
  static constexpr auto fields = std::make_tuple(
      common::field<&C::version>("version"), common::field<&C::clock_session>("clock_session"),
      common::field<&C::clock_epoch>("clock_epoch"), common::field<&C::boot_id>("boot_id", O),
      common::field<&C::monotonic_namespace>("monotonic_namespace", O),
      common::field<&C::observer_monotonic_ns>("observer_monotonic_ns"),
      common::field<&C::host_realtime_estimate_ns>("host_realtime_estimate_ns", O),
      common::field<&C::before>("before", O), common::field<&C::after>("after", O),
      common::field<&C::quality>("quality"),
      common::field<&C::absolute_uncertainty_ns>("absolute_uncertainty_ns", O),
      common::field<&C::source_utc_ns>("source_utc_ns", O),
      common::field<&C::ptp_alignment_verified>("ptp_alignment_verified"),
      common::field<&C::reason>("reason", O));
};
