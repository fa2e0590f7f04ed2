// The gap records come in a fixed order (position or identity first, then format, then the
// engine's flag) so that a reader can rely on the first record naming the main cause.
#include "logger/continuity.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/record.hpp"

namespace logger {
namespace {

constexpr std::size_t kManifestWithLineageLimit = 65536;
constexpr std::size_t kGapListCapacity = 3;

store::Gap uncertain_gap(std::string_view reason) {
  return store::Gap{.reason = std::string(reason), .frames = {}, .first_sample_position = {}};
}

// The manifest's compact text with the lineage view set, when it stays below the limit.
bool fits_with_lineage(nlohmann::json& manifest, const store::Evidence& view,
                       std::uint32_t version) {
  manifest["source_lineage"] = common::to_json_value(view);
  manifest["version"] = version;
  return common::dump_json_value(manifest).size() < kManifestWithLineageLimit;
}

}  // namespace

std::vector<store::Gap> classify_segment_gaps(const std::optional<ContinuitySummary>& finalised,
                                              const std::optional<ContinuitySummary>& failed_write,
                                              const ContinuityChunk& chunk) {
  std::vector<store::Gap> gaps;
  gaps.reserve(kGapListCapacity);
  const ContinuitySummary* reference = finalised      ? &*finalised
                                       : failed_write ? &*failed_write
                                                      : nullptr;
  if (reference != nullptr) {
    if (reference->source_id == chunk.source_id && reference->run_identity == chunk.run_identity) {
      const std::uint64_t expected = reference->next_sample_position;
      const std::uint64_t first = chunk.first_sample_position;
      if (reference->sample_rate != chunk.sample_rate) {
        gaps.push_back(uncertain_gap("sample_rate_changed"));
      } else if (expected < first) {
        gaps.push_back(store::Gap{
            .reason = failed_write ? "uncommitted_or_missing_pcm" : "missing_or_dropped_pcm",
            .frames = first - expected,
            .first_sample_position = expected});
      } else if (first < expected) {
        gaps.push_back(uncertain_gap("sample_position_regressed"));
      } else if (failed_write) {
        gaps.push_back(uncertain_gap("previous_archive_write_failed"));
      } else if (reference->last_sequence == std::numeric_limits<std::uint64_t>::max() ||
                 reference->last_sequence + 1 != chunk.sequence) {
        gaps.push_back(uncertain_gap("block_sequence_discontinuity"));
      }
    } else {
      gaps.push_back(uncertain_gap("run_or_epoch_changed"));
    }
    if (reference->channels != chunk.channels || reference->is_24bit != chunk.is_24bit)
      gaps.push_back(uncertain_gap("format_or_channels_changed"));
  }
  if ((chunk.flags & kEngineDiscontinuityFlag) != 0)
    gaps.push_back(uncertain_gap("engine_discontinuity_flag"));
  return gaps;
}

void attach_source_lineage(nlohmann::json& manifest, const std::optional<SegmentLineage>& lineage,
                           const ManifestNeighbourChecks& checks) {
  if (!lineage || lineage->excluded || !lineage->lineage ||
      checks.segment_lineage_unfit(*lineage->lineage))
    return;
  if (!manifest.is_object()) return;  // the writer builds the manifest as an object
  const nlohmann::json remembered =
      manifest.contains("version") ? manifest["version"] : nlohmann::json();
  const std::uint32_t version = remembered == 2 ? 6 : 5;
  if (fits_with_lineage(manifest, *lineage->lineage, version)) return;
  store::Evidence compact = *lineage->lineage;
  compact.spans.clear();
  if (fits_with_lineage(manifest, compact, version)) return;
  manifest.erase("source_lineage");
  if (remembered.is_null())
    manifest.erase("version");
  else
    manifest["version"] = remembered;
}

std::string segment_route_key(const std::optional<common::ProgrammeIdentity>& programme) {
  if (!programme) return "pcm";
  return "programme:" + programme->programme_id;
}

std::string_view sample_format_name(bool is_24bit) {
  return is_24bit ? "L24" : "L16";
}

}  // namespace logger
