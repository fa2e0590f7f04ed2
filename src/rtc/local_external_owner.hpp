// Handing a running capture's native sources to an external owner: the read state switches to
// an external sources map once, one external settings document with its revision is applied to
// every source, each source is bound to an external native registration with the policy projected
// for it, and snapshots are taken while the sources' owners stay stable. Every check of an
// operation runs before it changes anything (only the one-way switch to external mode stays when a
// later check refuses). Called with write access to the read state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/document.hpp"

namespace rtc {

inline constexpr std::string_view kObservationsBeforeExternal =
    "external native ownership must be selected before observations/restore";
inline constexpr std::string_view kInvalidExternalSettingsMode =
    "invalid external settings mode/revision";
inline constexpr std::string_view kSelectionUnknownSource =
    "live analysis selection references unknown source";
inline constexpr std::string_view kReconcileAfterRegistration =
    "use atomic external definition/settings reconciliation after registration";
inline constexpr std::string_view kSettingsRevisionReused =
    "external settings revision regressed/reused";
inline constexpr std::string_view kInvalidExternalRegistration =
    "invalid external native registration";
inline constexpr std::string_view kUnknownExternalSourceText = "unknown external source";
inline constexpr std::string_view kOwnerWitnessChanged = "external owner retirement witness changed";
inline constexpr std::string_view kExternalSettingsNotApplied =
    "external settings revision is not applied";
inline constexpr std::string_view kRetiredRegistrationTransaction =
    "retired external registration transaction";
inline constexpr std::string_view kPolicySourceAbsent =
    "external policy source absent from applied settings";

struct ExternalNativeRegistration {
  std::string digest;  // 32 hexadecimal digits, stored in lower case
  std::uint64_t transaction = 0;
  std::array<std::uint8_t, 16> identity{};
  std::array<std::uint64_t, 2> words{};
  std::uint64_t settings_revision = 0;
  bool operator==(const ExternalNativeRegistration&) const = default;
};

// The external owner of sources; it closes on its own thread.
struct ExternalOwner {
  std::atomic<bool> closed{false};
};
using ExternalOwnerHandle = std::shared_ptr<ExternalOwner>;

struct AppliedExternalSettings {
  config::EditableConfig document;
  std::uint64_t revision = 0;
};

// One source's share of the applied settings: its live-analysis selection and its threshold
// groups, as canonical JSON, with the settings it was projected from.
struct ProjectedExternalPolicy {
  std::shared_ptr<const AppliedExternalSettings> settings;
  std::uint64_t revision = 0;
  std::string policy;
};

struct ExternalSourceEntry {
  config::SourceConfig declaration;
  std::optional<std::string> control_projection;
  std::optional<std::string> control_policy;
  std::optional<ProjectedExternalPolicy> projected_policy;
  std::optional<ExternalNativeRegistration> registration;
  std::optional<std::string> restore_state;
  ExternalOwnerHandle owner;
  // Set whenever the registration or the settings change; the runtime clears it on adoption.
  bool retired = false;
};

struct SoftwareSourceRecord {
  config::SourceConfig declaration;
  bool holds_observation = false;
  bool holds_restore = false;
};

struct ExternalReadState {
  bool external_mode = false;
  // The two registry slots; both must be idle for registrations and settings.
  std::array<bool, 2> registry_busy{};
  std::uint64_t last_registration_transaction = 0;
  std::shared_ptr<const AppliedExternalSettings> applied;
  std::uint64_t applied_revision = 0;
  // In declaration order; a later declaration of the same ID replaces an earlier one.
  std::vector<std::pair<std::string, SoftwareSourceRecord>> software_sources;
  std::map<std::string, ExternalSourceEntry, std::less<>> external_sources;
  // The IDs of the model's first source family, which a live-analysis selection may also name.
  std::vector<std::string> first_family_ids;
  // Adopts the document's native settings into the status model with an uptime reading; its
  // refusal is the operation's. Empty: no status model is attached and nothing is adopted.
  std::function<std::expected<void, std::string>(const config::EditableConfig&, std::uint64_t)>
      adopt_native_settings;
};

std::expected<void, std::string> apply_external_settings(ExternalReadState& state,
                                                         const config::EditableConfig& document,
                                                         std::uint64_t revision,
                                                         std::uint64_t uptime_ns);

std::expected<void, std::string> install_external_registration(
    ExternalReadState& state, std::string_view source_id, ExternalNativeRegistration registration,
    ExternalOwnerHandle owner);

std::expected<ProjectedExternalPolicy, std::string> project_external_policy(
    const std::shared_ptr<const AppliedExternalSettings>& applied, std::string_view source_id,
    std::uint64_t revision);

// Builds the snapshot; when an owner that was open before the build has closed during it, builds
// it once more and answers the second.
template <class Snapshot>
Snapshot snapshot_with_stable_owners(const ExternalReadState& state,
                                     const std::function<Snapshot()>& build);

// The distinct owners of the external sources (each once) and whether each was open.
std::vector<std::pair<ExternalOwnerHandle, bool>> external_owner_witness(
    const ExternalReadState& state);
// Whether an owner that was open in the witness has closed since.
bool external_owner_closed_since(const std::vector<std::pair<ExternalOwnerHandle, bool>>& witness);

template <class Snapshot>
Snapshot snapshot_with_stable_owners(const ExternalReadState& state,
                                     const std::function<Snapshot()>& build) {
  const auto witness = external_owner_witness(state);
  Snapshot first = build();
  if (!external_owner_closed_since(witness)) return first;
  return build();
}

}  // namespace rtc
