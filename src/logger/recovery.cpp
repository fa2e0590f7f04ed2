// Manifest reading by media kind. The kind is read from the parsed document before any record
// reader runs, so a document of one kind is never half-read as another.
#include "logger/recovery.hpp"

#include "common/json.hpp"

namespace logger {

namespace {

common::IoResult<ParsedSegmentManifest> manifest_failure(std::string_view text) {
  return common::io_failure(common::invalid_data_error(text));
}

}  // namespace

common::IoResult<ParsedSegmentManifest> parse_segment_manifest(
    std::string_view text, std::string_view expected_segment_id,
    const ManifestNeighbourChecks& checks) {
  if (text.empty() || text.size() > kMediaManifestMaxBytes)
    return manifest_failure(kManifestSizeLimit);
  auto node = common::parse_json_node(text);
  if (!node) return manifest_failure(kMalformedMediaManifest);
  const common::JsonNode* kind = node->is_object() ? node->find("media_kind") : nullptr;
  if (kind == nullptr) {
    SegmentManifest manifest;
    if (!read_segment_manifest_node(*node, manifest))
      return manifest_failure(kMalformedPcmManifest);
    if (auto valid = validate_segment_manifest(manifest, expected_segment_id, checks); !valid)
      return common::io_failure(std::move(valid.error()));
    return ParsedSegmentManifest(std::move(manifest));
  }
  // The raw and radio documents are the media formats' to read; until they are, no manifest
  // of those kinds is trusted.
  if (kind->is_string() && kind->text == "am824_wire")
    return manifest_failure(kMalformedRawManifest);
  if (kind->is_string() && kind->text == "original_radio")
    return manifest_failure(kMalformedRadioManifest);
  return manifest_failure(kUnsupportedMediaKind);
}

common::IoResult<ParsedSegmentManifest> parse_segment_manifest(
    std::span<const std::uint8_t> bytes, std::string_view expected_segment_id,
    const ManifestNeighbourChecks& checks) {
  return parse_segment_manifest(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      expected_segment_id, checks);
}

}  // namespace logger
