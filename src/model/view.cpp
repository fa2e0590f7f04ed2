// Judgements over a source view. Each rule reads the retired mark itself when it needs it, so
// two rules evaluated one after the other may see it change; the documents that care build
// again (see the snapshot and the projection).
#include "model/view.hpp"

#include <algorithm>

#include "model/redundancy.hpp"

namespace model {

std::optional<std::uint64_t> SourceView::telemetry_mark() const {
  if (without_telemetry) return std::nullopt;
  return entry->telemetry_ns;
}

std::optional<std::uint64_t> SourceView::packet_mark() const {
  if (without_packet_and_pcm) return std::nullopt;
  return entry->last_packet_ns;
}

std::optional<std::uint64_t> SourceView::pcm_mark() const {
  if (without_packet_and_pcm) return std::nullopt;
  return entry->pcm_ns;
}

std::optional<std::uint64_t> SourceView::stream_generation() const {
  if (without_stream_generation || !entry->stream_identity) return std::nullopt;
  return entry->stream_identity->stream_generation;
}

std::optional<std::string_view> SourceView::engine_run() const {
  if (without_engine_run || !entry->engine_run) return std::nullopt;
  return std::string_view(*entry->engine_run);
}

std::span<const ChannelMeter> SourceView::channel_meters() const {
  if (without_channel_observations) return {};
  return entry->channel_meters;
}

SourceView SourceView::retired_presentation() const {
  SourceView copy = *this;
  copy.without_stream_generation = true;
  copy.without_telemetry = true;
  copy.without_engine_run = true;
  copy.stale_forced = true;
  return copy;
}

SourceView SourceView::cleared_observations() const {
  SourceView copy = *this;
  copy.without_packet_and_pcm = true;
  copy.without_channel_observations = true;
  copy.stale_forced = true;
  return copy;
}

bool telemetry_live(const SourceView& view, std::uint64_t now) {
  return !view.retired() && mark_within(view.telemetry_mark(), now, kTelemetryFreshNs);
}

namespace {

bool channel_meters_fresh(const SourceView& view) {
  return std::ranges::all_of(view.channel_meters(), [](const ChannelMeter& m) { return m.fresh; });
}

// The observation shared by every audio-list and programme row.
bool audio_base_observed(const SourceView& view, std::uint64_t now) {
  return view.decoded() && telemetry_live(view, now) && !view.stale() &&
         mark_within(view.meter_mark(), now, kObservationFreshNs) &&
         mark_within(view.pcm_mark(), now, kObservationFreshNs) && channel_meters_fresh(view);
}

bool holds_alarm(const std::vector<AlarmDetector>& list, std::string_view alarm_id) {
  return std::ranges::any_of(list, [&](const AlarmDetector& d) { return d.alarm_id == alarm_id; });
}

}  // namespace

bool meters_live(const SourceView& view, std::uint64_t now) {
  return audio_base_observed(view, now);
}

bool packet_valid(const SourceView& view, std::uint64_t now) {
  const std::optional<std::uint64_t> packet = view.packet_mark();
  return packet && *packet <= now && now - *packet < kPacketFreshNs && telemetry_live(view, now) &&
         !view.stale();
}

bool pcm_valid(const SourceView& view, std::uint64_t now) {
  return mark_within(view.pcm_mark(), now, kObservationFreshNs) && telemetry_live(view, now) &&
         !view.stale();
}

store::NativeState derive_source_state(const SourceView& view, std::uint64_t now) {
  using store::NativeState;
  const config::SourceConfig& config = view.config();
  if (!config.enabled) return NativeState::Disabled;
  const std::optional<std::uint64_t> telemetry = view.telemetry_mark();
  if (!telemetry) {
    return view.definition().previously_observed || view.stale() ? NativeState::Unknown
                                                                 : NativeState::Configured;
  }
  if (view.retired()) return NativeState::Unknown;
  if (*telemetry > now || now - *telemetry > kTelemetryFreshNs) return NativeState::Unknown;
  if (is_raised(view.definition().stream_detector.state)) return NativeState::Lost;
  if (!view.decoded()) return view.stale() ? NativeState::Unknown : NativeState::Analyzing;
  if (config.leg_b && redundancy_state(view, now) != RedundancyState::Healthy)
    return NativeState::Degraded;
  if (view.stale() || !meters_live(view, now)) return NativeState::Degraded;
  const std::optional<std::uint64_t> packet = view.packet_mark();
  if (!packet || *packet > now || now - *packet >= kPacketFreshNs) return NativeState::Degraded;
  if (any_audio_detector_active(start_detector_walk(view))) return NativeState::Degraded;
  return NativeState::Receiving;
}

std::string_view source_state_word(store::NativeState state) {
  return common::enum_word(state);
}

bool is_detector_observed(const SourceView& view, const DetectorRow& row, std::uint64_t now) {
  if (row.row_class == RowClass::Stream || row.row_class == RowClass::LegB)
    return telemetry_live(view, now) && !view.stale();
  bool base = audio_base_observed(view, now);
  const NativeSourceModel& source = view.definition();
  if (holds_alarm(source.live_analysis_detectors, row.alarm_id))
    base = base && mark_within(view.live_analysis_mark(), now, kObservationFreshNs);
  for (const auto& [key, programme] : source.programmes) {
    if (!holds_alarm(programme.detectors, row.alarm_id)) continue;
    // The capture runtime's entries leave a programme's observation unset until it has one.
    if (view.external() && !programme.observed_ns) continue;
    return base && programme.observed &&
           mark_within(programme.observed_ns, now, kObservationFreshNs);
  }
  return base;
}

bool any_audio_detector_active(DetectorWalk walk) {
  if (!walk.front_included()) return false;
  while (std::optional<DetectorRow> row = walk.front_next()) {
    if (row->row_class == RowClass::Stream) break;
    if (row->active()) return true;
  }
  return false;
}

bool is_observed_audio_alarm(const SourceView& view, const DetectorRow& row, std::uint64_t now) {
  return row.active() && row.observed && is_audio_kind(row.kind) &&
         is_detector_observed(view, row, now);
}

bool any_observed_audio_alarm(const SourceView& view, std::uint64_t now) {
  DetectorWalk walk = start_detector_walk(view);
  while (std::optional<DetectorRow> row = walk.next())
    if (is_observed_audio_alarm(view, *row, now)) return true;
  return false;
}

}  // namespace model
