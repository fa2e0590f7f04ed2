// Alarm IDs of a configuration. The per-source rules are those of the detectors themselves
// (live_detector_enabled, programme_detector_enabled), so a configuration defines exactly the
// IDs of the detectors it enables.
#include "model/alarm_ids.hpp"

#include <algorithm>
#include <unordered_set>

#include "model/channel_thresholds.hpp"
#include "model/live_settings.hpp"
#include "programme/identity.hpp"

namespace model {
namespace {

bool selects_source(const LiveAnalysisSettings& settings, std::string_view source_id) {
  return settings.source_ids.empty() ||
         std::ranges::find(settings.source_ids, source_id) != settings.source_ids.end();
}

// The threshold group that names this channel of the source; configuration validation refuses
// overlapping groups, so there is at most one.
const config::ThresholdGroup* group_of(std::span<const config::ThresholdGroup> groups,
                                       std::string_view source_id, std::uint64_t channel) {
  for (const config::ThresholdGroup& group : groups) {
    if (group.source_id == source_id &&
        std::ranges::find(group.channels, channel) != group.channels.end())
      return &group;
  }
  return nullptr;
}

void insert_channel_ids(std::set<std::string>& ids, std::string_view source_id,
                        std::uint64_t channel, bool silence, bool near_full_scale) {
  if (silence) ids.insert(channel_alarm_id(source_id, AlarmKind::Silence, channel));
  if (near_full_scale) ids.insert(channel_alarm_id(source_id, AlarmKind::NearFullScale, channel));
}

}  // namespace

std::vector<std::string> selected_live_sources(const LiveAnalysisSettings& settings,
                                               std::span<const config::SourceConfig> sources) {
  std::vector<std::string> ids;
  if (!settings.enabled) return ids;
  for (const config::SourceConfig& source : sources) {
    if (source.enabled && !source.analysis && selects_source(settings, source.source_id))
      ids.push_back(source.source_id);
  }
  return ids;
}

std::set<std::string> collect_live_alarm_ids(const LiveAnalysisSettings& settings,
                                             std::span<const config::SourceConfig> sources) {
  std::set<std::string> ids;
  if (!settings.alarms_enabled) return ids;
  const std::vector<std::string> selected = selected_live_sources(settings, sources);
  const std::unordered_set<std::string_view> chosen(selected.begin(), selected.end());
  for (const config::SourceConfig& source : sources) {
    if (!chosen.contains(source.source_id)) continue;
    const bool layout = source.loudness_layout.has_value();
    for (AlarmKind kind : kLiveAnalysisKinds) {
      if (live_detector_enabled(settings, kind, source.channels, layout))
        ids.insert(source_alarm_id(source.source_id, kind));
    }
    for (const common::ProgrammeDefinition& declaration : source.programmes) {
      const common::ProgrammeIdentity identity =
          programme::physical_programme(declaration, source.channels);
      for (AlarmKind kind : kLiveAnalysisKinds) {
        if (programme_detector_enabled(settings, kind, identity))
          ids.insert(
              programme::programme_reference(identity, source.source_id, alarm_kind_text(kind)));
      }
    }
  }
  return ids;
}

std::set<std::string> collect_alarm_ids(const config::EditableConfig& config) {
  const LiveAnalysisSettings& settings = config.audio_quality;
  std::set<std::string> ids = collect_live_alarm_ids(settings, config.sources);
  for (const config::SourceConfig& source : config.sources) {
    if (!source.enabled) continue;
    ids.insert(source_alarm_id(source.source_id, AlarmKind::StreamLoss));
    if (source.leg_b) {
      ids.insert(source_alarm_id(source.source_id, AlarmKind::LegALoss));
      ids.insert(source_alarm_id(source.source_id, AlarmKind::LegBLoss));
    }
    for (std::uint64_t channel = 1; channel <= source.channels; ++channel) {
      const config::ThresholdGroup* group = group_of(config.thresholds, source.source_id, channel);
      insert_channel_ids(ids, source.source_id, channel,
                         !group || group->thresholds.silence_enabled,
                         !group || group->thresholds.near_full_scale_enabled);
    }
  }
  if (!settings.enabled) return ids;
  for (const config::HttpAudioSourceConfig& source : config.http_audio_sources) {
    if (!selects_source(settings, source.source_id)) continue;
    const std::vector<ChannelThresholds> thresholds =
        http_channel_thresholds(config.thresholds, source.source_id);
    for (std::uint64_t channel = 1; channel <= kSoftwareChannels; ++channel) {
      const ChannelThresholds& t = thresholds[channel - 1];
      insert_channel_ids(ids, source.source_id, channel, t.silence_enabled,
                         t.near_full_scale_enabled);
    }
    if (!settings.alarms_enabled) continue;
    for (AlarmKind kind : kLiveAnalysisKinds) {
      // An HTTP source always has two channels and no loudness layout.
      if (live_detector_enabled(settings, kind, kSoftwareChannels, false))
        ids.insert(source_alarm_id(source.source_id, kind));
    }
  }
  return ids;
}

std::vector<ChannelThresholds> http_channel_thresholds(
    std::span<const config::ThresholdGroup> groups, std::string_view source_id) {
  std::vector<ChannelThresholds> thresholds(kSoftwareChannels, ChannelThresholds{});
  for (const config::ThresholdGroup& group : groups) {
    if (group.source_id != source_id) continue;
    for (std::uint64_t channel : group.channels) {
      if (channel == 1 || channel == 2) thresholds[channel - 1] = group.thresholds;
    }
  }
  return thresholds;
}

std::vector<std::string> changed_http_sources(const config::EditableConfig& old_config,
                                              const config::EditableConfig& new_config) {
  std::vector<std::string> changed;
  for (const config::HttpAudioSourceConfig& before : old_config.http_audio_sources) {
    const auto after = std::ranges::find(new_config.http_audio_sources, before.source_id,
                                         &config::HttpAudioSourceConfig::source_id);
    bool differs = after == new_config.http_audio_sources.end() || !(*after == before);
    if (!differs) {
      differs =
          !live_settings_equal(settings_for_source(old_config.audio_quality, before.source_id),
                               settings_for_source(new_config.audio_quality, before.source_id));
    }
    if (!differs) {
      const auto a = http_channel_thresholds(old_config.thresholds, before.source_id);
      const auto b = http_channel_thresholds(new_config.thresholds, before.source_id);
      differs = !channel_thresholds_equal(a[0], b[0]) || !channel_thresholds_equal(a[1], b[1]);
    }
    if (differs) changed.push_back(before.source_id);
  }
  return changed;
}

std::set<std::string> retired_alarm_ids(const config::EditableConfig& old_config,
                                        const config::EditableConfig& new_config) {
  const std::vector<std::string> changed_list = changed_http_sources(old_config, new_config);
  const std::set<std::string, std::less<>> changed(changed_list.begin(), changed_list.end());
  std::set<std::string> retired;
  if (changed.empty()) return retired;
  for (const std::string& id : collect_alarm_ids(old_config)) {
    // A programme ID begins "pg:" whatever its source is called; matching its first part
    // against an HTTP source named "pg" would retire every programme alarm of the node.
    if (programme::is_programme_reference(id)) continue;
    const std::size_t colon = id.find(':');
    if (colon == std::string::npos) continue;
    if (changed.contains(std::string_view(id).substr(0, colon))) retired.insert(id);
  }
  return retired;
}

}  // namespace model
