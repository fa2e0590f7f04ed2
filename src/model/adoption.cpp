// Adoption of external native settings. The checks come first and compute the threshold index;
// the rebuild that follows cannot fail. An entry's settings and thresholds are those of the
// definition built from its settings (its fallback), which is what a new entry is made of.
#include "model/adoption.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "clock_reference/summary.hpp"
#include "model/channel_thresholds.hpp"
#include "model/live_settings.hpp"
#include "model/read_audio_quality.hpp"
#include "notifications/detectors.hpp"

namespace model {
namespace {

constexpr std::string_view kPolicyTransactionPending = "external policy transaction pending";
constexpr std::string_view kLocallyOwned = "native model is locally owned";
constexpr std::string_view kConfigurationTimeRegressed = "configuration time regressed";
constexpr std::string_view kZeroSettingsRevision = "zero external settings revision";
constexpr std::string_view kRevisionRegressed = "external settings revision regressed/reused";
constexpr std::string_view kRemovalNeedsSettings =
    "source removal requires original external settings";
constexpr std::string_view kRemovalChangesSettings =
    "source removal must preserve the original settings revision and exact dependent cleanup";
constexpr std::string_view kThresholdsWithoutRevision =
    "channel thresholds changed without settings revision";

using common::text_failure;

// The document of a node that configures nothing: its whole-document check is skipped.
bool empty_configuration(const config::EditableConfig& config) {
  return config.version == 1 && config.sources.empty() && config.thresholds.empty();
}

std::span<const ChannelThresholds> adopted_thresholds(const ExternalNativeEntry& entry) {
  if (!entry.fallback) return {};
  return entry.fallback->thresholds;
}

bool equal_threshold_lists(std::span<const ChannelThresholds> a,
                           std::span<const ChannelThresholds> b) {
  return std::ranges::equal(a, b, channel_thresholds_equal);
}

// The entry keeps its status and detectors but reads closed until the runtime binds it again.
void reset_capture_binding(ExternalNativeEntry& entry) {
  entry.binding_engine_run.reset();
  entry.retirement_flag.reset();
  entry.retired = true;
  entry.current_alarm_ids.clear();
  entry.live_analysis_binding.reset();
}

// A fresh entry: the definition built from the effective source with its thresholds (a channel
// part switched off leaves its detector disabled), no status, no binding, closed.
ExternalNativeEntry new_external_entry(const config::SourceConfig& effective,
                                       std::vector<ChannelThresholds> thresholds,
                                       const std::shared_ptr<OccurrenceCounter>& counter) {
  NativeSourceModel source = notifications::build_native_detectors(effective, counter);
  source.config = effective;
  source.thresholds = std::move(thresholds);
  for (std::size_t i = 0; i < source.thresholds.size(); ++i) {
    if (!source.thresholds[i].silence_enabled && i < source.silence_detectors.size())
      source.silence_detectors[i].state = DetectorState::Disabled;
    if (!source.thresholds[i].near_full_scale_enabled &&
        i < source.near_full_scale_detectors.size())
      source.near_full_scale_detectors[i].state = DetectorState::Disabled;
  }
  ExternalNativeEntry entry;
  entry.fallback = std::move(source);
  return entry;
}

}  // namespace

LiveAnalysisSettings without_source_entries(const LiveAnalysisSettings& settings,
                                            std::string_view source_id) {
  LiveAnalysisSettings copy = settings;
  const auto erased = std::erase(copy.source_ids, source_id);
  if (erased > 0 && copy.source_ids.empty()) copy.enabled = false;
  return copy;
}

std::expected<void, std::string> check_external_settings_revision(
    std::uint64_t current_revision, const LiveAnalysisSettings* current,
    const LiveAnalysisSettings& next, std::uint64_t next_revision,
    std::optional<std::string_view> removed_source_id) {
  if (!removed_source_id) {
    if (current == nullptr || next_revision > current_revision) return {};
    if (next_revision == current_revision && live_settings_equal(next, *current)) return {};
    return text_failure(kRevisionRegressed);
  }
  if (current == nullptr) return text_failure(kRemovalNeedsSettings);
  if (next_revision != current_revision ||
      !live_settings_equal(next, without_source_entries(*current, *removed_source_id)))
    return text_failure(kRemovalChangesSettings);
  return {};
}

ThresholdIndex build_threshold_index(std::span<const config::SourceConfig> sources) {
  ThresholdIndex index;
  for (const config::SourceConfig& source : sources) {
    // The configuration check refuses a repeated ID; should one arrive, the first one counts.
    index.try_emplace(source.source_id, source.channels, ChannelThresholds{});
  }
  return index;
}

void apply_threshold_groups(ThresholdIndex& index, std::span<const config::ThresholdGroup> groups) {
  for (const config::ThresholdGroup& group : groups) {
    auto it = index.find(group.source_id);
    if (it == index.end()) continue;  // a group of a source that is not configured
    for (std::uint64_t channel : group.channels) {
      // The configuration check keeps channels within their source; the guard stays, since
      // nothing after the checks of an adoption may fail half-way.
      if (channel >= 1 && channel <= it->second.size()) it->second[channel - 1] = group.thresholds;
    }
  }
}

bool channel_thresholds_changed(const std::map<std::string, ExternalNativeEntry>& entries,
                                const ThresholdIndex& index) {
  for (const auto& [id, entry] : entries) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    if (!equal_threshold_lists(adopted_thresholds(entry), it->second)) return true;
  }
  return false;
}

std::expected<SourceSetChanges, std::string> adopt_native_settings(
    StatusModel& model, const config::EditableConfig& config, std::uint64_t revision,
    std::uint64_t configuration_time_ns, std::optional<std::string_view> removed_source_id) {
  // Checks: nothing below changes the model until every one of them has passed.
  if (model.pending_policy_transactions[0] || model.pending_policy_transactions[1])
    return text_failure(kPolicyTransactionPending);
  if (!model.external_native_enabled) return text_failure(kLocallyOwned);
  if (auto r = validate_analysis_settings(config.audio_quality); !r)
    return std::unexpected(std::move(r.error()));
  if (!empty_configuration(config)) {
    if (auto r = config::validate_editable_config(config); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (model.configuration_time_ns && configuration_time_ns < *model.configuration_time_ns)
    return text_failure(kConfigurationTimeRegressed);
  if (revision == 0) return text_failure(kZeroSettingsRevision);
  const LiveAnalysisSettings* current = model.live_analysis.get();
  if (auto r = check_external_settings_revision(model.external_settings_revision, current,
                                                config.audio_quality, revision, removed_source_id);
      !r)
    return std::unexpected(std::move(r.error()));
  const bool revision_changed = current == nullptr || model.external_settings_revision != revision;

  ThresholdIndex index = build_threshold_index(config.sources);
  apply_threshold_groups(index, config.thresholds);
  if (!revision_changed && channel_thresholds_changed(model.external_native_sources, index))
    return text_failure(kThresholdsWithoutRevision);

  // Rebuild. Linear in the configured sources, each a map lookup.
  SourceSetChanges changes;
  std::map<std::string, ExternalNativeEntry> old_entries = std::move(model.external_native_sources);
  std::map<std::string, ExternalNativeEntry> entries;
  for (const config::SourceConfig& source : config.sources) {
    config::SourceConfig effective = source;
    clock_reference::refresh_clock_summary_cache(effective);
    std::vector<ChannelThresholds> thresholds;
    if (auto it = index.find(source.source_id); it != index.end())
      thresholds = std::move(it->second);

    ExternalNativeEntry entry;
    auto old = old_entries.find(source.source_id);
    if (old == old_entries.end()) {
      changes.added.push_back(source.source_id);
      entry = new_external_entry(effective, std::move(thresholds), model.occurrence_counter);
    } else {
      const ExternalNativeEntry& before = old->second;
      const bool unchanged = before.fallback &&
                             config::source_config_equals(before.fallback->config, effective) &&
                             equal_threshold_lists(adopted_thresholds(before), thresholds);
      if (unchanged) {
        entry = std::move(old->second);
        if (revision_changed) reset_capture_binding(entry);
      } else {
        changes.changed.push_back(source.source_id);
        changes.discarded.push_back(source.source_id);
        entry = new_external_entry(effective, std::move(thresholds), model.occurrence_counter);
      }
      old_entries.erase(old);
    }
    entries.insert_or_assign(source.source_id, std::move(entry));
  }
  for (auto& [id, entry] : old_entries) {
    changes.removed.push_back(id);
    changes.discarded.push_back(id);
  }

  if (revision_changed || (current && !live_settings_equal(*current, config.audio_quality))) {
    model.live_analysis = std::make_shared<const LiveAnalysisSettings>(config.audio_quality);
    model.external_settings_revision = revision;
  }
  model.external_native_sources = std::move(entries);
  model.native_source_order.clear();
  for (const config::SourceConfig& source : config.sources)
    model.native_source_order.push_back(source.source_id);
  model.configuration_time_ns = configuration_time_ns;
  return changes;
}

std::expected<SourceSetChanges, std::string> adopt_native_settings(
    StatusModel& model, const config::EditableConfig& config, std::uint64_t revision,
    std::uint64_t configuration_time_ns) {
  return adopt_native_settings(model, config, revision, configuration_time_ns, std::nullopt);
}

}  // namespace model
