// Channel threshold changes. A changed channel has both of its detectors interrupted, also when
// only one part changed; only the part that changed restarts its occurrence.
#include "model/channel_thresholds.hpp"

#include <set>

#include "model/software_thresholds.hpp"

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kUnknownSourceId = "unknown source ID";
constexpr std::string_view kChannelsOutOfRange =
    "channels must name configured one-based channel IDs";
constexpr std::string_view kDuplicateChannels = "duplicate threshold channel IDs";
constexpr std::string_view kThresholdsChangedMessage = "threshold configuration changed";
constexpr std::string_view kDetectorEnabledMessage =
    "detector enabled; awaiting valid observations";
constexpr std::string_view kDetectorDisabledMessage =
    "detector explicitly disabled; no measured recovery";
constexpr std::string_view kThresholdsChangedKind = "thresholds_changed";
constexpr std::string_view kThresholdsUpdatedMessage =
    "channel/group detector thresholds updated; continuous holds reset";
constexpr std::string_view kSourceEventState = "unknown";

bool silence_part_equal(const ChannelThresholds& a, const ChannelThresholds& b) {
  return a.silence_enabled == b.silence_enabled && a.silence_raise_dbfs == b.silence_raise_dbfs &&
         a.silence_clear_dbfs == b.silence_clear_dbfs && a.silence_raise_ns == b.silence_raise_ns &&
         a.silence_clear_ns == b.silence_clear_ns;
}

bool near_full_scale_part_equal(const ChannelThresholds& a, const ChannelThresholds& b) {
  return a.near_full_scale_enabled == b.near_full_scale_enabled &&
         a.near_full_scale_dbfs == b.near_full_scale_dbfs &&
         a.near_full_scale_raise_ns == b.near_full_scale_raise_ns &&
         a.near_full_scale_clear_ns == b.near_full_scale_clear_ns;
}

void change_channel_detector(NativeSourceModel& source, AlarmDetector& d, bool part_changed,
                             bool enabled, std::uint64_t now, std::vector<Event>& events) {
  if (part_changed) restart_occurrence(d);
  interrupt_detector(d, source.source_id, now, kThresholdsChangedMessage, events);
  if (enabled && source.monitoring_enabled && source.decoded) {
    if (d.state == DetectorState::Disabled)
      set_detector_state(d, source.source_id, DetectorState::Inactive, now, kDetectorEnabledMessage,
                         events);
  } else {
    retire_detector(d, source.source_id, now, kDetectorDisabledMessage, events);
  }
}

}  // namespace

bool channel_thresholds_equal(const ChannelThresholds& a, const ChannelThresholds& b) {
  return silence_part_equal(a, b) && near_full_scale_part_equal(a, b);
}

Event build_source_event(const NativeSourceModel& source, std::string_view kind,
                         std::uint64_t monotonic_ns, std::string_view message) {
  Event event;
  event.source_id = source.source_id;
  event.kind = std::string(kind);
  event.state = std::string(kSourceEventState);
  event.message = std::string(message);
  event.monotonic_ns = monotonic_ns;
  return event;
}

std::expected<std::vector<Event>, std::string> update_channel_thresholds(
    StatusModel& model, std::string_view source_id, std::span<const std::uint64_t> channel_ids,
    const ChannelThresholds& thresholds, std::uint64_t now) {
  if (auto valid = validate_detector_thresholds(thresholds); !valid)
    return std::unexpected(std::move(valid.error()));
  auto found = model.native_sources.find(std::string(source_id));
  if (found == model.native_sources.end()) return std::unexpected(std::string(kUnknownSourceId));
  NativeSourceModel& source = found->second;
  if (channel_ids.empty()) return std::unexpected(std::string(kChannelsOutOfRange));
  for (std::uint64_t channel : channel_ids) {
    if (channel < 1 || channel > source.channel_count)
      return std::unexpected(std::string(kChannelsOutOfRange));
  }
  if (std::set<std::uint64_t>(channel_ids.begin(), channel_ids.end()).size() != channel_ids.size())
    return std::unexpected(std::string(kDuplicateChannels));
  if (source.thresholds.size() < source.channel_count ||
      source.silence_detectors.size() < source.channel_count ||
      source.near_full_scale_detectors.size() < source.channel_count)
    construction_fault("native source channel lists shorter than its channel count");

  std::vector<Event> events;
  bool any_changed = false;
  for (std::uint64_t channel : channel_ids) {
    ChannelThresholds& current = source.thresholds[channel - 1];
    if (channel_thresholds_equal(current, thresholds)) continue;
    any_changed = true;
    const bool silence_changed = !silence_part_equal(current, thresholds);
    const bool near_full_scale_changed = !near_full_scale_part_equal(current, thresholds);
    current = thresholds;
    change_channel_detector(source, source.silence_detectors[channel - 1], silence_changed,
                            thresholds.silence_enabled, now, events);
    change_channel_detector(source, source.near_full_scale_detectors[channel - 1],
                            near_full_scale_changed, thresholds.near_full_scale_enabled, now,
                            events);
  }
  if (any_changed)
    events.push_back(
        build_source_event(source, kThresholdsChangedKind, now, kThresholdsUpdatedMessage));
  return events;
}

}  // namespace model
