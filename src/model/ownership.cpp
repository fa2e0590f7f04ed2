// Alarm ownership and the channel status of a source. A channel without its silence or
// near-full-scale detector is a fault of how the source record was built.
#include "model/ownership.hpp"

#include <algorithm>

#include "fleet/diagnostics.hpp"
#include "model/view.hpp"
#include "model/walk.hpp"

namespace model {
namespace {

std::optional<ChannelStatus> compute_channel_status(const StatusModel& model,
                                                    std::string_view source_id,
                                                    const StreamIdentity& expected_identity,
                                                    std::uint64_t expected_generation,
                                                    std::uint64_t earliest_ns, std::uint64_t now) {
  const std::optional<SourceView> view = fleet::find_local_definition(model, source_id);
  if (!view || !view->config().enabled || !view->decoded() || view->retired()) return std::nullopt;
  if (!mark_within(view->packet_mark(), now, kTelemetryFreshNs) || view->retired())
    return std::nullopt;
  const NativeSourceModel& source = view->definition();
  if (source.suspended || !mark_within(source.last_window_end_ns, now, kObservationFreshNs) ||
      !mark_within(source.last_meter_report_ns, now, kObservationFreshNs))
    return std::nullopt;
  const auto all_fresh = [&] {
    return std::ranges::all_of(view->channel_meters(),
                               [](const ChannelMeter& m) { return m.fresh; });
  };
  if (!all_fresh()) return std::nullopt;
  if (!source.stream_identity || *source.stream_identity != expected_identity ||
      !source.continuity_valid || source.continuity_generation != expected_generation)
    return std::nullopt;
  if (!all_fresh()) return std::nullopt;
  if (!source.last_window_start_ns || !source.last_window_end_ns) return std::nullopt;
  const std::uint64_t reference = *source.last_window_end_ns;
  const std::uint64_t position = *source.last_window_start_ns;
  if (reference > now || now - reference > kObservationFreshNs || position < earliest_ns ||
      reference < position)
    return std::nullopt;

  const std::span<const ChannelMeter> meters = view->channel_meters();
  ChannelStatus status;
  status.rows.reserve(meters.size());
  for (std::size_t i = 0; i < meters.size(); ++i) {
    if (i >= source.silence_detectors.size() || i >= source.near_full_scale_detectors.size() ||
        i >= source.thresholds.size())
      construction_fault("validated channel");
    const ChannelMeter& meter = meters[i];
    const ChannelThresholds& t = source.thresholds[i];
    const AlarmDetector& silence = source.silence_detectors[i];
    const AlarmDetector& near_full = source.near_full_scale_detectors[i];
    status.rows.push_back(ChannelStatusRow{
        .channel = static_cast<std::uint16_t>(i + 1),
        .power_db = meter.power_valid ? std::optional(meter.power_db) : std::nullopt,
        .peak_dbfs = meter.peak_valid ? std::optional(meter.peak_dbfs) : std::nullopt,
        .silence_raise_dbfs = t.silence_raise_dbfs,
        .silence_clear_dbfs = t.silence_clear_dbfs,
        .silence_raise_ns = t.silence_raise_ns,
        .silence_clear_ns = t.silence_clear_ns,
        .silence_enabled = t.silence_enabled,
        .silence_state = channel_state_code(silence.state),
        .silence_observed = silence.observed,
        .near_full_scale_dbfs = t.near_full_scale_dbfs,
        .near_full_scale_raise_ns = t.near_full_scale_raise_ns,
        .near_full_scale_clear_ns = t.near_full_scale_clear_ns,
        .near_full_scale_enabled = t.near_full_scale_enabled,
        .near_full_scale_state = channel_state_code(near_full.state),
        .near_full_scale_observed = near_full.observed});
  }
  if (view->config().channels >= 65'536) return std::nullopt;
  status.age_ms = (now - reference) / 1'000'000;
  status.reference_offset_ns = reference - position;
  status.window_sequence = source.last_window_sequence.value_or(0);
  status.window_frames = source.last_window_frames.value_or(0);
  status.generation = expected_generation;
  status.channel_count = static_cast<std::uint16_t>(view->config().channels);
  status.row_count = static_cast<std::uint16_t>(status.rows.size());
  status.partial = status.row_count < status.channel_count;
  return status;
}

}  // namespace

bool find_alarm(const StatusModel& model, std::string_view source_id, std::string_view alarm_id) {
  if (auto it = model.software_sources.find(std::string(source_id));
      it != model.software_sources.end()) {
    return std::ranges::any_of(it->second.detectors,
                               [&](const AlarmDetector& d) { return d.alarm_id == alarm_id; });
  }
  const std::optional<SourceView> view = fleet::find_local_definition(model, source_id);
  if (!view) return false;
  DetectorWalk walk = start_detector_walk(*view);
  while (std::optional<DetectorRow> row = walk.next())
    if (row->alarm_id == alarm_id) return true;
  return false;
}

std::uint8_t channel_state_code(DetectorState state) {
  const auto value = static_cast<std::uint8_t>(state);
  return value <= 3 ? static_cast<std::uint8_t>(value + 1) : 0;
}

std::optional<ChannelStatus> channel_status_for_publication(
    const StatusModel& model, std::string_view source_id,
    const StreamIdentity& expected_stream_identity, std::uint64_t expected_generation,
    std::uint64_t earliest_ns, std::uint64_t now) {
  return fleet::with_stable_retirements(model, [&] {
    return compute_channel_status(model, source_id, expected_stream_identity, expected_generation,
                                  earliest_ns, now);
  });
}

}  // namespace model
