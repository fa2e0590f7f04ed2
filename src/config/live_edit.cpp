// Live edit rules. Every comparison is made on provenance-free copies, so a source whose SDP was
// left out by the client (the view never shows it) still compares equal to the applied one; the
// committed document then carries the applied records, SDP included. Work is proportional to
// the product of the two source lists, each bounded by the configuration size limit.
#include "config/live_edit.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/sdp_binding.hpp"
#include "http/startup.hpp"

namespace config {

namespace {

constexpr std::string_view kRemoveSelectedHead = "Remove source ";
constexpr std::string_view kRemoveSelectedTail =
    " from saved Recorder selections before deleting its declaration; existing recordings remain "
    "available. Disabling the source can stop reception without deleting the declaration.";

std::unexpected<std::string> live_refusal(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The first source of the list with that ID, or nullptr.
const SourceConfig* same_source(std::span<const SourceConfig> sources, std::string_view id) {
  const auto it = std::ranges::find(sources, id, &SourceConfig::source_id);
  return it == sources.end() ? nullptr : &*it;
}

bool source_declared(std::span<const SourceConfig> sources, std::string_view id) {
  return same_source(sources, id) != nullptr;
}

// A submitted SDP must be the applied one, byte for byte; leaving it out is allowed.
bool replaces_sdp(const SourceConfig& submitted, const SourceConfig& applied) {
  return submitted.original_sdp && submitted.original_sdp != applied.original_sdp;
}

SourceConfig provenance_free(SourceConfig source) {
  make_provenance_free(source);
  return source;
}

bool provenance_free_sources_equal(std::span<const SourceConfig> a,
                                   std::span<const SourceConfig> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!source_config_equals(provenance_free(a[i]), provenance_free(b[i]))) return false;
  }
  return true;
}

std::expected<void, std::string> validate_both(const EditableConfig& a, const EditableConfig& b) {
  if (auto valid = validate_editable_config(a); !valid) return valid;
  return validate_editable_config(b);
}

std::expected<EditableConfig, std::string> merge_policy_update(const EditableConfig& applied,
                                                               EditableConfig submitted) {
  if (auto valid = validate_both(applied, submitted); !valid)
    return std::unexpected(std::move(valid.error()));
  if (!applied.http_audio_sources.empty() || !submitted.http_audio_sources.empty())
    return live_refusal(kPolicyNeedsNativeOnly);
  for (const SourceConfig& source : submitted.sources) {
    const SourceConfig* current = same_source(applied.sources, source.source_id);
    if (current == nullptr) return live_refusal(kPolicyCannotAddSources);
    if (replaces_sdp(source, *current)) return live_refusal(kPolicyCannotReplaceSdp);
  }
  EditableConfig policy_only = clone_editable_config(submitted);
  policy_only.thresholds = applied.thresholds;
  policy_only.audio_quality = applied.audio_quality;
  if (!editable_config_equals(provenance_free_copy(std::move(policy_only)),
                              provenance_free_copy(clone_editable_config(applied))))
    return live_refusal(kPolicyChangesDeclarations);
  submitted.sources = applied.sources;
  return submitted;
}

std::expected<EditableConfig, std::string> merge_membership_update(const EditableConfig& applied,
                                                                   EditableConfig submitted) {
  if (auto valid = validate_both(applied, submitted); !valid)
    return std::unexpected(std::move(valid.error()));
  if (applied.version != submitted.version || applied.node_purpose != submitted.node_purpose ||
      !applied.http_audio_sources.empty() || !submitted.http_audio_sources.empty())
    return live_refusal(kMembershipNeedsNativeOnly);
  if (applied.audio_quality != submitted.audio_quality ||
      !threshold_groups_equal(applied.thresholds, submitted.thresholds))
    return live_refusal(kSeparateRequests);
  for (SourceConfig& source : submitted.sources) {
    const SourceConfig* current = same_source(applied.sources, source.source_id);
    if (current == nullptr) continue;  // an addition
    if (replaces_sdp(source, *current)) return live_refusal(kMembershipCannotReplaceSdp);
    SourceConfig candidate = provenance_free(source);
    candidate.enabled = current->enabled;
    if (!source_config_equals(provenance_free(*current), candidate))
      return live_refusal(kMembershipCannotChangeDefinition);
    const bool enabled = source.enabled;
    source = *current;
    source.enabled = enabled;
  }
  if (auto valid = validate_editable_config(submitted); !valid)
    return std::unexpected(std::move(valid.error()));
  return submitted;
}

}  // namespace

std::expected<EditableConfig, std::string> merge_live_rtc_edit(const EditableConfig& applied,
                                                               EditableConfig submitted) {
  if (provenance_free_sources_equal(applied.sources, submitted.sources))
    return merge_policy_update(applied, std::move(submitted));
  return merge_membership_update(applied, std::move(submitted));
}

std::expected<LocalMembershipPlan, std::string> merge_local_membership(
    const EditableConfig& original, EditableConfig submitted,
    const logger::RecorderSettings& settings, const AddedSourceCheck& check) {
  if (auto valid = validate_both(original, submitted); !valid)
    return std::unexpected(std::move(valid.error()));
  if (!original.sources.empty() && !submitted.sources.empty()) {
    for (SourceConfig& source : submitted.sources) {
      const SourceConfig* survivor = same_source(original.sources, source.source_id);
      if (survivor == nullptr) continue;
      if (replaces_sdp(source, *survivor)) return live_refusal(kLocalCannotReplaceSdp);
      if (!source_config_equals(provenance_free(*survivor), provenance_free(source)))
        return live_refusal(kLocalMustPreserveSurvivors);
      source = *survivor;
    }
  }
  auto change = check(original, submitted, settings);
  if (!change) return std::unexpected(std::move(change.error()));
  return LocalMembershipPlan{std::move(submitted), std::move(*change)};
}

bool sources_differ(std::span<const SourceConfig> a, std::span<const SourceConfig> b) {
  return !std::ranges::equal(a, b, source_config_equals);
}

std::optional<std::string> removed_selected_source(std::span<const SourceConfig> old_sources,
                                                   std::span<const SourceConfig> new_sources,
                                                   const logger::RecorderSettings& settings) {
  const auto removed = [&](std::string_view id) {
    return source_declared(old_sources, id) && !source_declared(new_sources, id);
  };
  const auto refusal = [](std::string_view id) {
    return fmt::format("{}{}{}", kRemoveSelectedHead, id, kRemoveSelectedTail);
  };
  for (const std::string& id : settings.source_ids)
    if (removed(id)) return refusal(id);
  for (const std::string& id : settings.raw_am824_source_ids)
    if (removed(id)) return refusal(id);
  for (const store::RecordingSelection& selection : settings.programme_selections)
    if (removed(selection.source_id)) return refusal(selection.source_id);
  return std::nullopt;
}

bool receive_change_awaits_adoption(std::span<const SourceConfig> current,
                                    std::span<const SourceConfig> next, bool acknowledged) {
  if (acknowledged || next.empty()) return false;
  if (current.empty()) return std::ranges::any_of(next, &SourceConfig::enabled);
  for (const SourceConfig& source : next) {
    if (!source.enabled) continue;
    const bool received_so = std::ranges::any_of(current, [&](const SourceConfig& before) {
      return before.source_id == source.source_id && before.enabled &&
             source_transport_equals(before, source);
    });
    if (!received_so) return true;
  }
  return false;
}

std::optional<std::string> rate_change_conflict(std::span<const SourceConfig> a,
                                                std::span<const SourceConfig> b,
                                                std::span<const SourceConfig> next) {
  if (auto conflict = http::check_rate_change_endpoints(a, next)) return conflict;
  return http::check_rate_change_endpoints(b, next);
}

}  // namespace config
