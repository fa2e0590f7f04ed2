// The alarm entries of the runtime-state document. The writer builds value trees, so the stored
// text holds the keys in byte order of their names; the match compares JSON values, never texts
// that merely look alike (a string "true" is not true, 2.0 is not the channel 2).
#include "store/runtime_alarms.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace store {
namespace {

constexpr std::string_view kAlarmListUnbuildable = "cannot build the alarm list of a source record";

nlohmann::json optional_value(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// An integer JSON value equal to the channel; a fraction never is one.
bool is_channel(const nlohmann::json* value, std::uint64_t channel) {
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == channel;
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == channel;
  }
  return false;
}

bool entry_matches(const AlarmKey& key, const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const nlohmann::json* id = find_member(entry, "id");
  if (key.alarm_id) {
    if (!is_text(id, *key.alarm_id)) return false;
  } else if (id != nullptr && id->is_string()) {
    return false;
  }
  const nlohmann::json* acknowledged = find_member(entry, "acknowledged");
  if (acknowledged == nullptr || !acknowledged->is_boolean() || !acknowledged->get<bool>())
    return false;
  const nlohmann::json* channel = find_member(entry, "channel");
  if (key.channel) {
    if (!is_channel(channel, *key.channel)) return false;
  } else if (channel != nullptr && !channel->is_null()) {
    return false;
  }
  return is_text(find_member(entry, "state"), key.state);
}

bool source_list_matches(const nlohmann::json* sources, const AlarmKey& key) {
  if (sources == nullptr || !sources->is_array()) return false;
  for (const nlohmann::json& source : *sources) {
    if (!is_text(find_member(source, "source_id"), key.source_id)) continue;
    const nlohmann::json* alarms = find_member(source, "alarms");
    if (alarms != nullptr && alarm_list_matches(key, *alarms)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<AlarmView>, std::string> read_alarm_views(const nlohmann::json& value) {
  return common::read_json_value<std::vector<AlarmView>>(value);
}

std::expected<void, std::string> write_alarms_field(nlohmann::json& record,
                                                    std::span<const AlarmView> alarms) {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const AlarmView& alarm : alarms) {
      list.push_back(nlohmann::json{{"id", alarm.id},
                                    {"kind", alarm.kind},
                                    {"channel", optional_value(alarm.channel)},
                                    {"state", alarm.state},
                                    {"active", alarm.active},
                                    {"acknowledged", alarm.acknowledged},
                                    {"muted", alarm.muted},
                                    {"muted_until_utc", optional_value(alarm.muted_until_utc)},
                                    {"mute_remaining_ms", optional_value(alarm.mute_remaining_ms)},
                                    {"observation_valid", alarm.observation_valid},
                                    {"hold_evidence_ms", alarm.hold_evidence_ms}});
    }
    if (!record.is_object()) return std::unexpected(std::string(kAlarmListUnbuildable));
    record["alarms"] = std::move(list);
    return {};
  } catch (const std::exception&) {
    return std::unexpected(std::string(kAlarmListUnbuildable));
  }
}

bool alarm_list_matches(const AlarmKey& key, const nlohmann::json& alarms) {
  if (!alarms.is_array()) return false;
  for (const nlohmann::json& entry : alarms)
    if (entry_matches(key, entry)) return true;
  return false;
}

bool snapshot_shows_acknowledged(const nlohmann::json& snapshot, const AlarmKey& key) {
  return source_list_matches(find_member(snapshot, "sources"), key) ||
         source_list_matches(find_member(snapshot, "software_sources"), key);
}

}  // namespace store
