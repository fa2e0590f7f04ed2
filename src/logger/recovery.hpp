// Reading a segment's manifest by its media kind: the PCM manifest (no "media_kind"), the raw
// AM824 manifest ("am824_wire") and the radio extent manifest ("original_radio"). The raw and
// radio documents belong to the archive's media formats, which this build does not read yet:
// manifests of those kinds are refused as malformed. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "logger/manifest.hpp"
#include "logger/raw_container.hpp"

namespace logger {

inline constexpr std::size_t kMediaManifestMaxBytes = 65536;
inline constexpr std::string_view kManifestSizeLimit = "manifest size limit";
inline constexpr std::string_view kMalformedMediaManifest = "malformed media manifest";
inline constexpr std::string_view kMalformedPcmManifest = "malformed PCM manifest";
inline constexpr std::string_view kMalformedRawManifest = "malformed raw manifest";
inline constexpr std::string_view kMalformedRadioManifest = "malformed original radio manifest";
inline constexpr std::string_view kUnsupportedMediaKind = "unsupported media kind";

// A manifest of one media kind, decoded and validated against its segment id.
using ParsedSegmentManifest = std::variant<SegmentManifest, RawSegmentManifest>;

// All errors are of kind invalid data: the sentences above, or the PCM validation's own.
common::IoResult<ParsedSegmentManifest> parse_segment_manifest(
    std::span<const std::uint8_t> bytes, std::string_view expected_segment_id,
    const ManifestNeighbourChecks& checks = default_manifest_checks());
common::IoResult<ParsedSegmentManifest> parse_segment_manifest(
    std::string_view text, std::string_view expected_segment_id,
    const ManifestNeighbourChecks& checks = default_manifest_checks());

}  // namespace logger
