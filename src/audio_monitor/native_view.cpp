// Programme narrowing of quality documents.
#include "audio_monitor/native_view.hpp"

#include <string_view>

namespace audio_monitor::native_view {

namespace {

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

bool text_equals(const nlohmann::json& object, const char* key, std::string_view text) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

const nlohmann::json* find_programme_observation(const common::ProgrammeIdentity& programme,
                                                 const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  const auto list = value.find("programmes");
  if (list == value.end() || !list->is_array()) return nullptr;
  const nlohmann::json channels = programme.channels;
  const std::string_view layout = common::EnumWords<common::ChannelLayout>::words.at(
      static_cast<std::size_t>(programme.layout));
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    const auto c = element.find("channels");
    if (text_equals(element, "programme_id", programme.programme_id) &&
        text_equals(element, "label", programme.label) && c != element.end() && *c == channels &&
        text_equals(element, "layout", layout))
      return &element;
  }
  return nullptr;
}

nlohmann::json narrow_to_programme(nlohmann::json document,
                                   const common::ProgrammeIdentity& programme) {
  document["programme"] = common::write_programme_value(programme);
  nlohmann::json& observation = document["observation"];
  if (!observation.is_null()) {
    const nlohmann::json* element = find_programme_observation(programme, observation);
    if (element == nullptr) {
      observation = nullptr;
      document["status"] = "stale_or_invalidated";
      document["history_is_last_known"] = true;
    } else {
      // Copied before the observation's own "programmes" (which holds the element) is emptied.
      nlohmann::json measurement = member_or_null(*element, "measurement");
      nlohmann::json repeated = member_or_null(*element, "repeated");
      nlohmann::json epoch = member_or_null(*element, "analysis_epoch");
      document["history_epoch"] = epoch;
      observation["measurement"] = std::move(measurement);
      observation["repeated"] = std::move(repeated);
      observation["analysis_epoch"] = std::move(epoch);
      observation["programmes"] = nlohmann::json::array();
    }
  }
  nlohmann::json narrowed = nlohmann::json::array();
  const auto history = document.find("history");
  if (history != document.end() && history->is_array()) {
    for (const nlohmann::json& point : *history) {
      const nlohmann::json* element = find_programme_observation(programme, point);
      if (element == nullptr) continue;
      narrowed.push_back({{"analysis_epoch", member_or_null(*element, "analysis_epoch")},
                          {"measurement", member_or_null(*element, "measurement")},
                          {"observed_ns", member_or_null(point, "observed_ns")},
                          {"repeated", member_or_null(*element, "repeated")}});
    }
  }
  document["history"] = std::move(narrowed);
  return document;
}

}  // namespace audio_monitor::native_view
