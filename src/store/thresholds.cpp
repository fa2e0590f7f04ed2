// Stored-document entry points to the detector thresholds record.
#include "store/thresholds.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<ChannelThresholds, std::string> read_channel_thresholds(std::string_view text) {
  return common::read_json_text<ChannelThresholds>(text);
}

std::expected<std::vector<ChannelThresholds>, std::string> read_channel_thresholds_list(
    const nlohmann::json& value) {
  return common::read_json_value<std::vector<ChannelThresholds>>(value);
}

void write_channel_thresholds(std::string& out, const ChannelThresholds& thresholds) {
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  config::write_detector_thresholds(w, thresholds);
}

common::IoResult<void> write_detector_thresholds(common::JsonSink& digest,
                                                 std::span<const ChannelThresholds> list) {
  common::JsonWriter w(digest);
  w.begin_array();
  for (const ChannelThresholds& thresholds : list) config::write_detector_thresholds(w, thresholds);
  w.end_array();
  return w.status();
}

nlohmann::json thresholds_to_value(const ChannelThresholds& thresholds) {
  return common::to_json_value(thresholds);
}

}  // namespace store
