// The alarm-kind fold. Kinds compare byte for byte: "Silence" is another kind.
#include "snmp/alarm_mask.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace snmp {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> kKindBits{{
    {"silence", kMaskSilence},
    {"near_full_scale", kMaskNearFullScale},
    {"stream_loss", kMaskStreamLoss},
    {"leg_a_loss", kMaskLegALoss},
    {"leg_b_loss", kMaskLegBLoss},
}};

std::uint32_t kind_bit(const nlohmann::json& alarm) {
  auto kind = alarm.find("kind");
  if (kind == alarm.end() || !kind->is_string()) return kMaskOther;
  const auto& text = kind->get_ref<const std::string&>();
  for (const auto& [name, bit] : kKindBits)
    if (text == name) return bit;
  return kMaskOther;
}

}  // namespace

std::uint32_t alarm_kind_mask(std::span<const nlohmann::json> alarms, std::uint32_t initial) {
  std::uint32_t mask = initial;
  for (const nlohmann::json& alarm : alarms) {
    if (!alarm.is_object()) continue;
    auto active = alarm.find("active");
    if (active == alarm.end() || !active->is_boolean() || !active->get<bool>()) continue;
    mask |= kind_bit(alarm);
  }
  return mask;
}

std::int32_t alarm_status_code(std::uint32_t mask) {
  if (mask & (kMaskSilence | kMaskStreamLoss)) return 3;
  if (mask & (kMaskNearFullScale | kMaskLegALoss | kMaskLegBLoss)) return 2;
  if (mask & (kMaskMetersNotValid | kMaskOther)) return 0;
  return 1;
}

}  // namespace snmp
