// Planning works on copies and only a commit changes the coordinator, so a refusal at any step
// leaves nothing half-applied. Epoch counters only grow and never pass their maximum.
#include "rtc/admission_local_membership.hpp"

#include <limits>
#include <set>

#include "config/sdp_binding.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kAdmissionMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxDeclarations = 4'294'967'296ULL;

std::unexpected<std::string> admission_refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

void admit_manifest(AdmissionCoordinator& coordinator, std::uint64_t revision,
                    std::vector<config::SourceConfig> declarations) {
  coordinator.membership.clear();
  for (const config::SourceConfig& s : declarations)
    if (s.enabled) coordinator.membership.insert_or_assign(s.source_id, s);
  coordinator.manifest = std::move(declarations);
  coordinator.revision = revision;
}

std::expected<AdmittedRun, std::string> admit_prepared_run(AdmissionCoordinator& c,
                                                           const PreparedRun& run) {
  if (c.terminal_shutdown) return admission_refuse(kAdmissionTerminal);
  if (c.transaction_active) return admission_refuse(kDormantStagingOutstanding);
  if (!c.manifest) return admission_refuse(kAggregateAdmissionMissing);
  if (!c.liveness || c.liveness->load(std::memory_order_acquire) == 0 ||
      !c.membership.contains(run.source_id) || run.revision != c.revision ||
      (run.retired && run.retired->load(std::memory_order_acquire)))
    return admission_refuse(kRunNotAdmitted);
  if (run.native_identity.size() != kNativeIdentityBytes)
    return admission_refuse(kPreparedRunIdentityLength);
  EpochCounter epoch;
  if (auto it = c.epochs.find(run.source_id); it != c.epochs.end())
    epoch = it->second;
  else
    epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t value = epoch->load(std::memory_order_acquire);
  if (value == kAdmissionMax) return admission_refuse(kSourceGenerationExhausted);
  epoch->store(value + 1, std::memory_order_release);
  c.epochs.insert_or_assign(run.source_id, epoch);
  c.generations.insert_or_assign(run.source_id, value + 1);
  AdmittedRun admitted;
  admitted.source_id = run.source_id;
  admitted.native_identity = run.native_identity;
  admitted.retired = run.retired;
  admitted.epoch = std::move(epoch);
  admitted.liveness = c.liveness;
  admitted.revision = run.revision;
  admitted.generation = value + 1;
  return admitted;
}

std::expected<MembershipPlan, std::string> plan_membership(
    const AdmissionCoordinator& c, std::uint64_t new_revision,
    const std::vector<config::SourceConfig>& declarations,
    const std::vector<AdditionContext>& additions) {
  if (!c.manifest) return admission_refuse(kMembershipManifestMissing);
  if (declarations.size() >= kMaxDeclarations) return admission_refuse(kNativeSourceCountOverflow);
  MembershipPlan plan;
  plan.revision = new_revision;
  for (const config::SourceConfig& s : declarations) {
    if (!s.enabled) continue;
    if (auto valid = config::validate_source_clock_metadata(s); !valid)
      return std::unexpected(std::move(valid.error()));
    if (!plan.membership.emplace(s.source_id, s).second)
      return admission_refuse(kMembershipDeclarationsInvalid);
    if (__builtin_add_overflow(plan.channels, s.channels, &plan.channels))
      return admission_refuse(kMembershipChannelsExhausted);
    if (auto old = c.membership.find(s.source_id);
        old != c.membership.end() && !config::source_config_equals(old->second, s))
      return admission_refuse(kMembershipSurvivorChanged);
  }
  std::vector<std::string> added;
  for (const auto& [id, _] : plan.membership)
    if (!c.membership.contains(id)) added.push_back(id);
  if (additions.size() != added.size()) return admission_refuse(kMembershipAdditionCount);
  plan.epochs = c.epochs;
  plan.generations = c.generations;
  for (const auto& [id, _] : c.membership) {
    if (plan.membership.contains(id)) continue;
    auto epoch = c.epochs.find(id);
    if (epoch == c.epochs.end()) return admission_refuse(kRemovedEpochAbsent);
    auto generation = c.generations.find(id);
    if (generation == c.generations.end()) return admission_refuse(kRemovedBindingAbsent);
    if (generation->second == kAdmissionMax) return admission_refuse(kRemovedEpochExhausted);
    plan.removals.push_back({id, epoch->second, generation->second, generation->second + 1});
  }
  std::set<std::string, std::less<>> met;
  for (const AdditionContext& context : additions) {
    const bool fresh = context.revision == new_revision &&
                       !(context.retired && context.retired->load(std::memory_order_acquire)) &&
                       plan.membership.contains(context.source_id) &&
                       !c.membership.contains(context.source_id) &&
                       met.insert(context.source_id).second &&
                       !c.epochs.contains(context.source_id);
    if (!fresh) return admission_refuse(kAdditionIdentityRefused);
    if (context.native_identity.size() != kNativeIdentityBytes)
      return admission_refuse(kAdditionRunLength);
    auto binding = std::make_shared<AddedBinding>();
    binding->source_id = context.source_id;
    binding->native_identity = context.native_identity;
    binding->liveness = c.liveness;
    binding->liveness_value = c.liveness ? c.liveness->load(std::memory_order_acquire) : 0;
    binding->epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
    binding->retired = context.retired;
    binding->revision = new_revision;
    plan.epochs.insert_or_assign(context.source_id, binding->epoch);
    plan.generations.insert_or_assign(context.source_id, 1);
    plan.additions.push_back(std::move(binding));
  }
  plan.declarations = declarations;
  return plan;
}

RemovalOutcome commit_single_removal(AdmissionCoordinator& c, std::string_view removed,
                                     std::uint64_t expected_revision, std::uint64_t new_revision,
                                     const std::vector<config::SourceConfig>& declarations,
                                     const LiveBindingCheck& live_bindings) {
  if (!c.manifest) return RemovalRefused{std::string(kOriginalManifestAbsent)};
  // A coordinator already at the new manifest has committed this removal before.
  const auto at_request = [&] {
    if (c.revision != new_revision || c.manifest->size() != declarations.size()) return false;
    for (std::size_t i = 0; i < declarations.size(); ++i)
      if (!config::source_config_equals((*c.manifest)[i], declarations[i])) return false;
    return true;
  };
  if (expected_revision != c.revision || new_revision <= expected_revision) {
    if (at_request()) {
      std::optional<std::string> note = live_bindings ? live_bindings() : std::nullopt;
      return RemovalCommitted{std::move(note)};
    }
    return RemovalRefused{std::string(kRemovalRevisionConflict)};
  }
  const std::vector<config::SourceConfig>& old = *c.manifest;
  std::size_t occurrences = 0;
  for (const config::SourceConfig& s : old) occurrences += s.source_id == removed ? 1 : 0;
  bool sound = occurrences == 1 && declarations.size() + 1 == old.size();
  for (const config::SourceConfig& s : declarations) sound = sound && s.source_id != removed;
  for (std::size_t i = 0, j = 0; sound && i < old.size(); ++i) {
    if (old[i].source_id == removed) continue;
    sound = j < declarations.size() && config::source_config_equals(old[i], declarations[j]);
    ++j;
  }
  if (!sound) return RemovalRefused{std::string(kRemovalChangesSurvivors)};
  std::optional<std::string> note = live_bindings ? live_bindings() : std::nullopt;
  if (!note) admit_manifest(c, new_revision, declarations);
  if (at_request()) return RemovalCommitted{std::move(note)};
  return RemovalRefused{note ? std::move(*note) : std::string(kRemovalDidNotCommit)};
}

std::expected<std::uint64_t, std::string> addition_records_size(std::uint64_t slots,
                                                                std::uint64_t event_records,
                                                                std::uint64_t native_records) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(slots, kAdditionSlotRecordBytes, &total))
    return admission_refuse(kMembershipSlotsOverflow);
  std::uint64_t events = 0, natives = 0;
  if (__builtin_mul_overflow(event_records, kAdditionEventRecordBytes, &events) ||
      __builtin_mul_overflow(native_records, kAdditionNativeRecordBytes, &natives) ||
      __builtin_add_overflow(total, kAdditionFixedRecordBytes, &total) ||
      __builtin_add_overflow(total, events, &total) ||
      __builtin_add_overflow(total, natives, &total) ||
      __builtin_add_overflow(total, kAdditionReserveBytes, &total))
    return admission_refuse(kMembershipRecordsOverflow);
  return total;
}

}  // namespace rtc
