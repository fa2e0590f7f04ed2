// Where a segment's audio came from: the gaps that explain why a new segment does not follow
// seamlessly from what was archived before it, the recording's lineage attached to a manifest
// when it fits the manifest's size, and the route and sample format names of a segment. Pure
// functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "logger/manifest.hpp"
#include "store/manifest.hpp"

namespace logger {

// What the writer remembers of the last segment it finalised (or failed to write).
struct ContinuitySummary {
  std::string source_id;
  std::string run_identity;
  std::uint64_t sample_rate = 0;
  std::uint64_t next_sample_position = 0;  // the position that would follow seamlessly
  std::uint64_t last_sequence = 0;         // of the last chunk written
  std::uint64_t channels = 0;
  bool is_24bit = false;
};

// The facts of the chunk that opens a new segment.
struct ContinuityChunk {
  std::string source_id;
  std::string run_identity;
  std::uint64_t sample_rate = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t sequence = 0;
  std::uint64_t channels = 0;
  bool is_24bit = false;
  std::uint32_t flags = 0;  // the engine's flags word; the bit of value 4 marks a discontinuity
};

inline constexpr std::uint32_t kEngineDiscontinuityFlag = 4;

// The gap records before the first segment opened for a chunk: the reference is the finalised
// summary, else the failed-write summary; with neither only the engine's flag can give a record.
std::vector<store::Gap> classify_segment_gaps(const std::optional<ContinuitySummary>& finalised,
                                              const std::optional<ContinuitySummary>& failed_write,
                                              const ContinuityChunk& chunk);

// The lineage the recording keeps for a segment.
struct SegmentLineage {
  bool excluded = false;                   // the recording keeps no lineage for this segment
  std::optional<store::Evidence> lineage;  // none: no lineage value
};

// Attaches "source_lineage" to the manifest object (version 6 from 2, else 5) when the manifest's
// compact text then stays below 65,536 bytes; else retries with the spans emptied; else leaves
// the manifest as it was. Nothing is attached without a lineage value, when it is excluded, or
// when the lineage check finds it unfit.
void attach_source_lineage(nlohmann::json& manifest, const std::optional<SegmentLineage>& lineage,
                           const ManifestNeighbourChecks& checks = default_manifest_checks());

// "pcm", or "programme:" and the programme's id.
std::string segment_route_key(const std::optional<common::ProgrammeIdentity>& programme);
// "L24" for 24-bit segments, else "L16".
std::string_view sample_format_name(bool is_24bit);

}  // namespace logger
