// Readers of the archive producer profile and the segment media kind from parsed values.
#include "store/archive_media.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<SourceProfile, std::string> read_source_profile(const nlohmann::json& value) {
  return common::read_json_value<SourceProfile>(value);
}

std::expected<SegmentMedia, std::string> read_segment_media(const nlohmann::json& value) {
  return common::read_json_value<SegmentMedia>(value);
}

}  // namespace store
