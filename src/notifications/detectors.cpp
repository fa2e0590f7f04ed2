// Building a source's alarm set. The clock summary of the source's declaration is refreshed
// before the record keeps its copy, so the record and the capture path read the same facts.
#include "notifications/detectors.hpp"

#include "clock_reference/summary.hpp"

namespace notifications {

using model::AlarmKind;
using model::DetectorState;

model::NativeSourceModel build_native_detectors(const config::SourceConfig& source,
                                                std::shared_ptr<model::OccurrenceCounter> counter) {
  model::NativeSourceModel model;
  model.config = source;
  clock_reference::refresh_clock_summary_cache(model.config);
  model.source_id = source.source_id;
  model.channel_count = source.channels;
  model.sample_rate = source.sample_rate;
  model.wide_samples = source.format == config::PcmFormat::L24;
  model.decoded = !source.analysis.has_value();
  model.monitoring_enabled = source.enabled;

  const DetectorState channel_state =
      source.enabled && model.decoded ? DetectorState::Inactive : DetectorState::Disabled;
  model.silence_detectors.reserve(source.channels);
  model.near_full_scale_detectors.reserve(source.channels);
  for (std::uint64_t channel = 1; channel <= source.channels; ++channel) {
    model.silence_detectors.push_back(
        model::new_detector(model::channel_alarm_id(source.source_id, AlarmKind::Silence, channel),
                            AlarmKind::Silence, channel, channel_state, counter));
  }
  for (std::uint64_t channel = 1; channel <= source.channels; ++channel) {
    model.near_full_scale_detectors.push_back(model::new_detector(
        model::channel_alarm_id(source.source_id, AlarmKind::NearFullScale, channel),
        AlarmKind::NearFullScale, channel, channel_state, counter));
  }
  model.thresholds.assign(source.channels, config::DetectorThresholds{});

  const DetectorState leg_state = source.enabled && source.leg_b.has_value()
                                      ? DetectorState::Inactive
                                      : DetectorState::Disabled;
  for (AlarmKind kind : {AlarmKind::LegALoss, AlarmKind::LegBLoss}) {
    model.legs.push_back(model::new_detector(model::source_alarm_id(source.source_id, kind), kind,
                                             std::nullopt, leg_state, counter));
  }
  model.stream_detector = model::new_detector(
      model::source_alarm_id(source.source_id, AlarmKind::StreamLoss), AlarmKind::StreamLoss,
      std::nullopt, source.enabled ? DetectorState::Inactive : DetectorState::Disabled, counter);
  model.channel_meters.assign(source.channels, model::ChannelMeter{});
  return model;
}

void append_channel_detectors(std::vector<model::AlarmDetector>& detectors,
                              std::string_view source_id,
                              std::shared_ptr<model::OccurrenceCounter> counter,
                              std::uint64_t channel) {
  for (AlarmKind kind : {AlarmKind::Silence, AlarmKind::NearFullScale}) {
    detectors.push_back(model::new_detector(model::channel_alarm_id(source_id, kind, channel), kind,
                                            channel, DetectorState::Disabled, counter));
  }
}

}  // namespace notifications
