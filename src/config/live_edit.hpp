// The rules that decide how a submitted editable configuration may replace the applied one while
// the capture runs: a source that keeps its ID keeps its exact definition and the SDP it came
// from, sources may be added, removed, enabled and disabled, analysis settings change only in a
// request that leaves the sources alone, a recorded source is not deleted, a rate change that
// keeps a receive endpoint needs a stop, and nothing is enabled or moved before the last commit
// was adopted. Pure functions over configuration records: the applied document is never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/document.hpp"
#include "logger/settings.hpp"

namespace config {

inline constexpr std::string_view kPolicyNeedsNativeOnly =
    "live RTC policy updates currently require native-only source declarations";
inline constexpr std::string_view kPolicyCannotAddSources =
    "live RTC policy update cannot add sources";
inline constexpr std::string_view kPolicyCannotReplaceSdp =
    "live RTC policy update cannot replace SDP provenance";
inline constexpr std::string_view kPolicyChangesDeclarations =
    "live RTC update changes source declarations or non-policy settings";
inline constexpr std::string_view kMembershipNeedsNativeOnly =
    "live RTC membership requires unchanged native-only node settings";
inline constexpr std::string_view kSeparateRequests =
    "Change sources and audio-quality/threshold settings in separate requests; simultaneous live "
    "RTC edits are not supported";
inline constexpr std::string_view kMembershipCannotReplaceSdp =
    "live RTC membership cannot replace retained SDP provenance";
inline constexpr std::string_view kMembershipCannotChangeDefinition =
    "live RTC membership cannot change an existing source definition";
inline constexpr std::string_view kLocalCannotReplaceSdp =
    "local membership cannot replace survivor SDP provenance";
inline constexpr std::string_view kLocalMustPreserveSurvivors =
    "local membership must preserve exact public survivor declarations";

// The one source a local membership change adds or removes.
struct MembershipChange {
  std::string source_id;
  bool removal = false;
};

// The capture runtime's check of a membership change against the recorder settings: given the
// original configuration, the merged submitted one and the settings, the change it finds, or a
// refusal text.
using AddedSourceCheck = std::function<std::expected<MembershipChange, std::string>(
    const EditableConfig& original, const EditableConfig& merged,
    const logger::RecorderSettings& settings)>;

struct LocalMembershipPlan {
  EditableConfig config;
  MembershipChange change;
};

// A policy update (the provenance-free source lists are equal) or a membership update of the
// applied document C by the submitted R: the document to commit, or the first refusal.
std::expected<EditableConfig, std::string> merge_live_rtc_edit(const EditableConfig& applied,
                                                               EditableConfig submitted);

// The membership change of the original configuration C to R: survivors restored to C's exact
// records, then the capture runtime's added-source check.
std::expected<LocalMembershipPlan, std::string> merge_local_membership(
    const EditableConfig& original, EditableConfig submitted,
    const logger::RecorderSettings& settings, const AddedSourceCheck& check);

// True when the lengths differ or some position holds records that are not definition-equal.
bool sources_differ(std::span<const SourceConfig> a, std::span<const SourceConfig> b);

// The first source the recorder selects (whole sources, raw AM824, programmes, in that order) that
// the old list declares and the new one does not, as the refusal text; nothing otherwise.
std::optional<std::string> removed_selected_source(std::span<const SourceConfig> old_sources,
                                                   std::span<const SourceConfig> new_sources,
                                                   const logger::RecorderSettings& settings);

// Whether the new sources enable a source, or move an enabled one to another receive identity,
// before the applied revision was acknowledged by the capture engine.
bool receive_change_awaits_adoption(std::span<const SourceConfig> current,
                                    std::span<const SourceConfig> next, bool acknowledged);

// The rate-change refusal against list A, else against list B, else nothing.
std::optional<std::string> rate_change_conflict(std::span<const SourceConfig> a,
                                                std::span<const SourceConfig> b,
                                                std::span<const SourceConfig> next);

}  // namespace config
