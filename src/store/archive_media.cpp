// Readers of the archive producer profile, the segment media kind, the media identity and the
// software producer from parsed values.
#include "store/archive_media.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<SourceProfile, std::string> read_source_profile(const nlohmann::json& value) {
  return common::read_json_value<SourceProfile>(value);
}

std::expected<MediaIdentity, std::string> read_media_identity(const nlohmann::json& value) {
  return common::read_json_value<MediaIdentity>(value);
}

std::expected<std::optional<SoftwareProducer>, std::string> read_software_producer(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<SoftwareProducer>>(value);
}

std::expected<SegmentMedia, std::string> read_segment_media(const nlohmann::json& value) {
  return common::read_json_value<SegmentMedia>(value);
}

}  // namespace store
