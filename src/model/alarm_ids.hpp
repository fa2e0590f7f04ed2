// The alarm IDs a configuration defines and those a configuration change retires. IDs are
// derived from the configuration alone, so stored alarm state, notifications and remote
// acknowledgements match detectors across restarts and edits. The state store records at the
// new revision every ID the old configuration defines and the new one does not, and every ID
// retired_alarm_ids returns. Pure functions of their inputs; sets are in byte order.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/document.hpp"
#include "model/status.hpp"

namespace model {

// In configuration order: the enabled, decoded native sources the settings select; empty when
// the settings are not enabled.
std::vector<std::string> selected_live_sources(const LiveAnalysisSettings& settings,
                                               std::span<const config::SourceConfig> sources);

// The live-analysis and programme IDs: exactly the enabled detectors the live-analysis
// reconciliation leaves for these sources and settings.
std::set<std::string> collect_live_alarm_ids(const LiveAnalysisSettings& settings,
                                             std::span<const config::SourceConfig> sources);

// Every alarm ID the configuration defines.
std::set<std::string> collect_alarm_ids(const config::EditableConfig& config);

// The two channels' thresholds of an HTTP source: the defaults, replaced channel by channel by
// the groups that name channel 1 or 2 of the source, in configuration order.
std::vector<ChannelThresholds> http_channel_thresholds(
    std::span<const config::ThresholdGroup> groups, std::string_view source_id);

// In the old configuration's order: the IDs of its HTTP sources that the new one removes,
// redeclares, or analyses under other settings or thresholds.
std::vector<std::string> changed_http_sources(const config::EditableConfig& old_config,
                                              const config::EditableConfig& new_config);

// The IDs, under the old configuration, of every HTTP source the change removes or changes.
// Programme IDs ("pg:" and a digest) are never among them: HTTP sources have no programmes.
std::set<std::string> retired_alarm_ids(const config::EditableConfig& old_config,
                                        const config::EditableConfig& new_config);

}  // namespace model
