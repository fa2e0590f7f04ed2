// The alarm-kind mask of a source's alarms, as the SNMP export publishes it: one bit per kind of
// active alarm, and bit 8 when the source's measurements are not trusted (set by the row builder,
// never by a kind); and the health level that the mask gives. Pure functions of their input.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

namespace snmp {

inline constexpr std::uint32_t kMaskSilence = 1;
inline constexpr std::uint32_t kMaskNearFullScale = 2;
inline constexpr std::uint32_t kMaskStreamLoss = 4;
inline constexpr std::uint32_t kMaskMetersNotValid = 8;
inline constexpr std::uint32_t kMaskOther = 16;
inline constexpr std::uint32_t kMaskLegALoss = 32;
inline constexpr std::uint32_t kMaskLegBLoss = 64;

// The initial mask united with the bit of every alarm whose "active" is JSON true: "silence" 1,
// "near_full_scale" 2, "stream_loss" 4, "leg_a_loss" 32, "leg_b_loss" 64, any other kind (or a
// "kind" that is missing or not a string) 16. Linear in the number of alarms.
std::uint32_t alarm_kind_mask(std::span<const nlohmann::json> alarms, std::uint32_t initial);

// The health level of a mask: 3 with silence or stream loss; else 2 with near full scale or a leg
// loss; else 0 with untrusted meters or another kind; else 1.
std::int32_t alarm_status_code(std::uint32_t mask);

}  // namespace snmp
