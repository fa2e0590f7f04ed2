// Alarm kind texts and identifier forms.
#include "model/alarm_kind.hpp"

#include <fmt/format.h>

namespace model {

std::optional<AlarmKind> alarm_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kAlarmKindTexts.size(); ++i)
    if (kAlarmKindTexts[i] == text) return static_cast<AlarmKind>(i);
  return std::nullopt;
}

std::string source_alarm_id(std::string_view source_id, AlarmKind kind) {
  std::string id;
  id.reserve(source_id.size() + 1 + alarm_kind_text(kind).size());
  id.append(source_id).append(":").append(alarm_kind_text(kind));
  return id;
}

std::string channel_alarm_id(std::string_view source_id, AlarmKind kind, std::uint64_t channel) {
  return fmt::format("{}:{}:{}", source_id, alarm_kind_text(kind), channel);
}

}  // namespace model
