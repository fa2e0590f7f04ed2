// Adoption of native source settings when the in-process capture runtime owns the native
// sources: a complete editable configuration, with the runtime's settings revision and the
// configuration's uptime reading, becomes the model's external native entries (unchanged
// sources keep their entry), its per-channel thresholds and its live-analysis settings, and the
// caller learns which sources were added, removed and changed. Every check runs before the
// model is touched, so a refused adoption leaves the model exactly as it was. Runs under the
// model's lock, without releasing it between the checks and the rebuild.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/document.hpp"
#include "model/status.hpp"

namespace model {

// What an adoption did to the entry map. Every list holds source IDs.
struct SourceSetChanges {
  std::vector<std::string> added;      // sources that had no entry, in configuration order
  std::vector<std::string> removed;    // entries no longer configured, in ID byte order
  std::vector<std::string> changed;    // entries rebuilt for new settings or thresholds
  std::vector<std::string> discarded;  // every old entry dropped: changed, then removed
};

// The per-channel thresholds of every configured source, by source ID; element i is channel
// i + 1.
using ThresholdIndex = std::map<std::string, std::vector<ChannelThresholds>, std::less<>>;

// Adopts the configuration under `revision`; `removed_source_id` names the source a removal
// takes away (its settings must then be the current ones minus that source).
std::expected<SourceSetChanges, std::string> adopt_native_settings(
    StatusModel& model, const config::EditableConfig& config, std::uint64_t revision,
    std::uint64_t configuration_time_ns, std::optional<std::string_view> removed_source_id);
// The same without a removal.
std::expected<SourceSetChanges, std::string> adopt_native_settings(
    StatusModel& model, const config::EditableConfig& config, std::uint64_t revision,
    std::uint64_t configuration_time_ns);

// Whether new settings may follow the current ones (none before the first adoption): a higher
// revision, or the same revision with equal settings; for a removal, the same revision with
// the current settings minus the removed source.
std::expected<void, std::string> check_external_settings_revision(
    std::uint64_t current_revision, const LiveAnalysisSettings* current,
    const LiveAnalysisSettings& next, std::uint64_t next_revision,
    std::optional<std::string_view> removed_source_id);

// A copy without `source_id` in the selection; a selection emptied by it also disables.
LiveAnalysisSettings without_source_entries(const LiveAnalysisSettings& settings,
                                            std::string_view source_id);

// Default thresholds for every channel of every source.
ThresholdIndex build_threshold_index(std::span<const config::SourceConfig> sources);

// Applies the groups in order to the channels they name: later groups overwrite earlier ones;
// a group of a source not in the index, and a channel outside its source, change nothing.
void apply_threshold_groups(ThresholdIndex& index, std::span<const config::ThresholdGroup> groups);

// Whether an entry of the map whose source is in the index has other thresholds there; IDs in
// only one of the two are not compared.
bool channel_thresholds_changed(const std::map<std::string, ExternalNativeEntry>& entries,
                                const ThresholdIndex& index);

}  // namespace model
