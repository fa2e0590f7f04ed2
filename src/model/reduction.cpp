// Status snapshot reduction and alarm lookups. Member names are compared exactly; values are
// moved, never copied.
#include "model/reduction.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/runtime_alarms.hpp"

namespace model {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kReducedSourceKeys{
    "alarms", "source_id", "programme_quality", "quality_repeat_period_ms"};
constexpr std::array<std::string_view, 2> kReducedProgrammeKeys{"programme", "repeat_period_ms"};
constexpr std::array<std::string_view, 3> kReducedAlarmKeys{"acknowledged", "state", "id"};

template <std::size_t N>
void keep_only(json& object, const std::array<std::string_view, N>& keys) {
  for (auto it = object.begin(); it != object.end();) {
    if (std::ranges::find(keys, std::string_view(it.key())) == keys.end()) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

bool is_raised_alarm(const json& alarm) {
  if (!alarm.is_object()) return false;
  auto state = alarm.find("state");
  if (state == alarm.end() || !state->is_string()) return false;
  const std::string& word = state->get_ref<const std::string&>();
  return word == "active" || word == "pending_clear";
}

bool has_text(const json& object, std::string_view key, std::string_view text) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

void reduce_source(json& source) {
  keep_only(source, kReducedSourceKeys);
  if (auto it = source.find("programme_quality"); it != source.end() && it->is_array()) {
    for (json& entry : *it)
      if (entry.is_object()) keep_only(entry, kReducedProgrammeKeys);
  }
  if (auto it = source.find("alarms"); it != source.end() && it->is_array()) {
    json kept = json::array();
    for (json& alarm : *it) {
      if (!is_raised_alarm(alarm)) continue;
      keep_only(alarm, kReducedAlarmKeys);
      kept.push_back(std::move(alarm));
    }
    *it = std::move(kept);
  }
}

}  // namespace

json reduce_restore_document(json document) {
  if (!document.is_object()) return nullptr;
  for (auto it = document.begin(); it != document.end();) {
    if (it.key() != "sources") {
      it = document.erase(it);
    } else {
      ++it;
    }
  }
  if (auto sources = document.find("sources"); sources != document.end() && sources->is_array()) {
    for (json& source : *sources)
      if (source.is_object()) reduce_source(source);
  }
  return document;
}

const json* find_snapshot_alarm(const json& snapshot, const Event& event) {
  if (!snapshot.is_object()) return nullptr;
  auto list = snapshot.find(event.software ? "software_sources" : "sources");
  if (list == snapshot.end() || !list->is_array() || list->empty()) return nullptr;
  auto source = std::ranges::find_if(
      *list, [&](const json& s) { return has_text(s, "source_id", event.source_id); });
  if (source == list->end()) return nullptr;
  auto alarms = source->find("alarms");
  if (alarms == source->end() || !alarms->is_array() || alarms->empty()) return nullptr;
  for (const json& alarm : *alarms) {
    if (!alarm.is_object()) continue;
    auto id = alarm.find("id");
    const bool id_is_text = id != alarm.end() && id->is_string();
    if (event.alarm_id ? has_text(alarm, "id", *event.alarm_id) : !id_is_text) return &alarm;
  }
  return nullptr;
}

bool match_acknowledged_alarm(const Event& event, const json& sources) {
  if (!sources.is_array()) return false;
  const store::AlarmKey key{.source_id = event.source_id,
                            .alarm_id = event.alarm_id,
                            .channel = event.channel,
                            .state = event.state};
  for (const json& source : sources) {
    if (!has_text(source, "source_id", event.source_id)) continue;
    auto alarms = source.find("alarms");
    if (alarms != source.end() && store::alarm_list_matches(key, *alarms)) return true;
  }
  return false;
}

}  // namespace model
