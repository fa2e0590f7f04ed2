// The node status projection. Candidates are kept sorted by their rank key as they are walked
// (at most 17 at any moment), and the alarm list by its own key (at most 33), so memory stays
// bounded whatever the model's size; only the kept sources get digests and rows.
#include "model/projection.hpp"

#include <algorithm>
#include <limits>

#include "archive_fleet/reference.hpp"
#include "fleet/diagnostics.hpp"
#include "model/snapshot.hpp"
#include "model/status_rows.hpp"
#include "model/walk.hpp"

namespace model {
namespace {

constexpr std::string_view kNativeSourceReferenceLabel = "native_rtp";

store::PcmQuality look_up(const AnalysisQualityLookup& quality, std::string_view source_id) {
  return quality ? quality(source_id) : store::PcmQuality::Unknown;
}

// Observed flag, observation, and for audio kinds current analysis.
bool validly_observed(const SourceView& view, const DetectorRow& row, std::uint64_t now,
                      std::optional<store::PcmQuality> quality) {
  return row.observed && is_detector_observed(view, row, now) &&
         (!is_audio_kind(row.kind) || quality == store::PcmQuality::Current);
}

void count_native(const SourceView& view, std::uint64_t now, const AnalysisQualityLookup& lookup,
                  NodeStatusProjection& projection, StatusCandidate& candidate) {
  store::Totals& totals = projection.totals;
  std::uint64_t rows = 0;
  DetectorWalk counter = start_detector_walk(view);
  while (counter.next()) ++rows;
  projection.alarms_total = saturating_add_u32(projection.alarms_total, rows);
  ++totals.native_sources;
  if (view.config().enabled) {
    ++totals.native_enabled;
    const store::NativeState state = derive_source_state(view, now);
    if (state == store::NativeState::Lost) ++totals.native_lost;
    if (state == store::NativeState::Degraded) ++totals.native_degraded;
    if (!packet_valid(view, now)) ++totals.no_current_packet_observation;
    if (view.decoded()) {
      ++totals.native_pcm_eligible;
      if (!pcm_valid(view, now)) ++totals.no_current_pcm_observation;
    }
  }
  // Only a source with an observed audio alarm needs its quality before its rows are built.
  if (any_observed_audio_alarm(view, now)) candidate.quality = look_up(lookup, view.source_id);
  DetectorWalk walk = start_detector_walk(view);
  while (std::optional<DetectorRow> row = walk.next()) {
    if (!row->active()) continue;
    ++totals.active_alarms;
    if (!row->acknowledged) ++totals.unacknowledged_active_alarms;
    if (!validly_observed(view, *row, now, candidate.quality)) ++totals.unobserved_active_alarms;
  }
}

// Inserts after every candidate of an equal or smaller key (the stable sort of an appended
// candidate) and keeps the first 16.
void keep_candidate(std::vector<std::pair<StatusRankKey, StatusCandidate>>& kept,
                    StatusCandidate candidate, std::uint64_t now) {
  const StatusRankKey key = status_rank_key(candidate, now);
  auto at =
      std::upper_bound(kept.begin(), kept.end(), key,
                       [](const StatusRankKey& k, const auto& entry) { return k < entry.first; });
  kept.insert(at, {key, std::move(candidate)});
  if (kept.size() > kStatusSourceRows) kept.resize(kStatusSourceRows);
}

void project_native(const StatusCandidate& candidate, std::string_view node_identity,
                    std::uint64_t now, const clock_reference::ClockContext& clock,
                    const AnalysisQualityLookup& lookup, NodeStatusProjection& projection) {
  const SourceView& view = *candidate.native;
  const std::string source_ref = archive_fleet::monitoring_reference_digest(
      node_identity, kNativeSourceReferenceLabel, {view.source_id});
  const store::PcmQuality quality =
      candidate.quality ? *candidate.quality : look_up(lookup, view.source_id);
  projection.sources.push_back(
      clock_reference::observe_native_source(view, source_ref, now, clock, quality));
  DetectorWalk walk = start_detector_walk(view);
  while (std::optional<DetectorRow> row = walk.next()) {
    const bool observed = is_detector_observed(view, *row, now) &&
                          (!is_audio_kind(row->kind) || quality == store::PcmQuality::Current);
    push_alarm_row(projection.alarms,
                   build_alarm_row(*row, node_identity, source_ref, now, observed));
  }
}

}  // namespace

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint64_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return b >= static_cast<std::uint64_t>(kMax - a) ? kMax : static_cast<std::uint32_t>(a + b);
}

StatusRankKey status_rank_key(const StatusCandidate& candidate, std::uint64_t now) {
  if (candidate.software != nullptr) {
    const SoftwareSource& source = *candidate.software;
    std::uint8_t rank = 2;
    if (std::ranges::any_of(source.detectors,
                            [](const AlarmDetector& d) { return is_raised(d.state); })) {
      rank = 0;
    } else if (!software_observation_current(source, now)) {
      rank = 1;
    }
    return {rank, 1, source.source_id};
  }
  const SourceView& view = *candidate.native;
  DetectorWalk walk = start_detector_walk(view);
  while (std::optional<DetectorRow> row = walk.next())
    if (row->active()) return {0, 0, view.source_id};
  const store::NativeState state = derive_source_state(view, now);
  const bool troubled = state == store::NativeState::Lost || state == store::NativeState::Unknown ||
                        state == store::NativeState::Degraded;
  return {static_cast<std::uint8_t>(troubled ? 1 : 2), 0, view.source_id};
}

void count_software_totals(const SoftwareSource& source, std::uint64_t now, store::Totals& totals) {
  ++totals.software_sources;
  const bool current = software_observation_current(source, now);
  if (!current) ++totals.software_unobserved;
  for (const AlarmDetector& detector : source.detectors) {
    if (!is_raised(detector.state)) continue;
    ++totals.active_alarms;
    if (!detector.acknowledged) ++totals.unacknowledged_active_alarms;
    if (!current || !detector.observed) ++totals.unobserved_active_alarms;
  }
}

void project_software_source(const SoftwareSource& source, std::string_view node_identity,
                             std::uint64_t now, NodeStatusProjection& projection) {
  store::Source row = build_software_source_row(source, node_identity, now);
  const std::string source_ref = std::get<store::SoftwareAudioSource>(row.variant).source_ref;
  projection.sources.push_back(std::move(row));
  const bool current = software_observation_current(source, now);
  for (const AlarmDetector& detector : source.detectors) {
    push_alarm_row(projection.alarms, build_alarm_row(detector_row(detector, RowClass::Software),
                                                      node_identity, source_ref, now, current));
  }
}

NodeStatusProjection project_node_status(const StatusModel& model, std::string_view node_identity,
                                         std::uint64_t now,
                                         const clock_reference::ClockContext& clock,
                                         const AnalysisQualityLookup& quality) {
  NodeStatusProjection projection;
  projection.sources.reserve(kStatusSourceRows);
  projection.alarms.reserve(kStatusAlarmRows + 1);
  std::vector<std::pair<StatusRankKey, StatusCandidate>> kept;
  kept.reserve(kStatusSourceRows + 1);

  for (const std::string& id : model.native_source_order) {
    const std::optional<SourceView> view = fleet::find_local_definition(model, id);
    if (!view) continue;
    projection.sources_total = saturating_add_u32(projection.sources_total, 1);
    StatusCandidate candidate{.native = *view};
    count_native(*view, now, quality, projection, candidate);
    keep_candidate(kept, std::move(candidate), now);
  }
  for (const auto& [id, source] : model.software_sources) {
    projection.sources_total = saturating_add_u32(projection.sources_total, 1);
    projection.alarms_total = saturating_add_u32(projection.alarms_total, source.detectors.size());
    count_software_totals(source, now, projection.totals);
    keep_candidate(kept, StatusCandidate{.software = &source}, now);
  }

  for (const auto& [key, candidate] : kept) {
    if (candidate.software != nullptr) {
      project_software_source(*candidate.software, node_identity, now, projection);
    } else {
      project_native(candidate, node_identity, now, clock, quality, projection);
    }
  }
  return projection;
}

}  // namespace model
