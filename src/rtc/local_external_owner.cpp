#include "rtc/local_external_owner.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "model/read_audio_quality.hpp"

namespace rtc {

namespace {

constexpr std::size_t kDigestDigits = 32;

std::unexpected<std::string> external_refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool digest_well_formed(std::string_view digest) {
  return digest.size() == kDigestDigits && std::ranges::all_of(digest, is_hex_digit) &&
         !std::ranges::all_of(digest, [](char c) { return c == '0'; });
}

bool registration_well_formed(const ExternalNativeRegistration& r) {
  return digest_well_formed(r.digest) && r.transaction != 0 &&
         !std::ranges::all_of(r.identity, [](std::uint8_t b) { return b == 0; }) &&
         r.words[0] != 0 && r.words[1] != 0 && r.settings_revision != 0;
}

// Local alarm controls accept lower-case digests only; an upper-case one stored as given would
// make every control of the source fail its schema check for the rest of the run.
void lower_digest(std::string& digest) {
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool registry_idle(const ExternalReadState& state) {
  return !state.registry_busy[0] && !state.registry_busy[1];
}

std::optional<std::string> canonical_document(const config::EditableConfig& document) {
  auto text = config::editable_config_to_json(document);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::expected<void, std::string> apply_external_settings(ExternalReadState& state,
                                                         const config::EditableConfig& document,
                                                         std::uint64_t revision,
                                                         std::uint64_t uptime_ns) {
  if (auto valid = config::validate_editable_config(document); !valid) return valid;

  if (!state.external_mode) {
    for (const auto& [id, software] : state.software_sources) {
      if (software.holds_observation || software.holds_restore) {
        return external_refuse(kObservationsBeforeExternal);
      }
    }
    std::map<std::string, ExternalSourceEntry, std::less<>> external;
    for (auto& [id, software] : state.software_sources) {
      ExternalSourceEntry entry;
      entry.declaration = std::move(software.declaration);
      external.insert_or_assign(id, std::move(entry));
    }
    state.external_sources = std::move(external);
    state.software_sources.clear();
    state.external_mode = true;
  }

  if (state.adopt_native_settings) {
    if (auto adopted = state.adopt_native_settings(document, uptime_ns); !adopted) return adopted;
  }
  if (!registry_idle(state) || revision == 0 || !state.external_mode) {
    return external_refuse(kInvalidExternalSettingsMode);
  }
  if (auto analysis = model::validate_analysis_settings(document.audio_quality); !analysis) {
    return analysis;
  }
  for (const std::string& id : document.audio_quality.source_ids) {
    const bool known = state.external_sources.contains(id) ||
                       std::ranges::find(state.first_family_ids, id) != state.first_family_ids.end();
    if (!known) return external_refuse(kSelectionUnknownSource);
  }
  for (const auto& [id, entry] : state.external_sources) {
    if (entry.registration || entry.control_policy || entry.control_projection) {
      return external_refuse(kReconcileAfterRegistration);
    }
  }
  if (state.applied) {
    if (revision < state.applied_revision) return external_refuse(kSettingsRevisionReused);
    if (revision == state.applied_revision) {
      const auto current = canonical_document(state.applied->document);
      const auto next = canonical_document(document);
      if (current && next && *current == *next) return {};
      return external_refuse(kSettingsRevisionReused);
    }
  }

  state.applied = std::make_shared<const AppliedExternalSettings>(
      AppliedExternalSettings{document, revision});
  state.applied_revision = revision;
  for (auto& [id, entry] : state.external_sources) {
    entry.projected_policy.reset();
    entry.registration.reset();
    entry.retired = true;
  }
  return {};
}

std::expected<ProjectedExternalPolicy, std::string> project_external_policy(
    const std::shared_ptr<const AppliedExternalSettings>& applied, std::string_view source_id,
    std::uint64_t revision) {
  if (!applied || applied->revision != revision) return external_refuse(kExternalSettingsNotApplied);
  const config::EditableConfig& document = applied->document;
  const bool declared = std::ranges::any_of(
      document.sources, [&](const config::SourceConfig& s) { return s.source_id == source_id; });
  if (!declared) return external_refuse(kPolicySourceAbsent);
  const config::AudioQualityConfig& quality = document.audio_quality;
  const bool selected =
      quality.enabled &&
      (quality.source_ids.empty() || std::ranges::find(quality.source_ids, source_id) !=
                                         quality.source_ids.end());
  nlohmann::json groups = nlohmann::json::array();
  for (std::size_t i = 0; i < document.thresholds.size(); ++i) {
    const config::ThresholdGroup& group = document.thresholds[i];
    if (group.source_id != source_id) continue;
    groups.push_back({{"group", i}, {"channels", group.channels}});
  }
  nlohmann::json policy = {{"source_id", std::string(source_id)},
                           {"revision", revision},
                           {"live_analysis", selected},
                           {"threshold_groups", std::move(groups)}};
  return ProjectedExternalPolicy{applied, revision, common::dump_json_value(policy)};
}

std::expected<void, std::string> install_external_registration(
    ExternalReadState& state, std::string_view source_id, ExternalNativeRegistration registration,
    ExternalOwnerHandle owner) {
  if (!registry_idle(state) || !state.external_mode || !registration_well_formed(registration)) {
    return external_refuse(kInvalidExternalRegistration);
  }
  lower_digest(registration.digest);
  auto found = state.external_sources.find(source_id);
  if (found == state.external_sources.end()) return external_refuse(kUnknownExternalSourceText);
  ExternalSourceEntry& entry = found->second;
  if (entry.registration && *entry.registration == registration) {
    if (entry.owner == owner) return {};
    return external_refuse(kOwnerWitnessChanged);
  }
  if (!state.applied || state.applied_revision != registration.settings_revision) {
    return external_refuse(kExternalSettingsNotApplied);
  }
  if (registration.transaction <= state.last_registration_transaction) {
    return external_refuse(kRetiredRegistrationTransaction);
  }
  auto policy = project_external_policy(state.applied, source_id, registration.settings_revision);
  if (!policy) return std::unexpected(std::move(policy.error()));

  state.last_registration_transaction = registration.transaction;
  entry.projected_policy = std::move(*policy);
  entry.registration = std::move(registration);
  entry.restore_state.reset();
  entry.owner = std::move(owner);
  entry.control_projection.reset();
  entry.control_policy.reset();
  entry.retired = true;
  return {};
}

std::vector<std::pair<ExternalOwnerHandle, bool>> external_owner_witness(
    const ExternalReadState& state) {
  std::vector<std::pair<ExternalOwnerHandle, bool>> witness;
  std::set<const ExternalOwner*> seen;
  for (const auto& [id, entry] : state.external_sources) {
    if (!entry.owner || !seen.insert(entry.owner.get()).second) continue;
    witness.emplace_back(entry.owner, !entry.owner->closed.load(std::memory_order_acquire));
  }
  return witness;
}

bool external_owner_closed_since(const std::vector<std::pair<ExternalOwnerHandle, bool>>& witness) {
  return std::ranges::any_of(witness, [](const auto& owner) {
    return owner.second && owner.first->closed.load(std::memory_order_acquire);
  });
}

}  // namespace rtc
