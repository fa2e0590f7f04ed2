// The admission of a running capture runtime's membership: the manifest the runtime was started
// or last changed with, the admitted set, and each source's epoch and generation. Survivors never
// change; a removal bumps the source's epoch so that anything bound to the old one is stale, and
// the admission of a prepared run records its new generation. Control thread only: the record is
// owned by the thread that drives the supervisor, and every refusal leaves it as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/source.hpp"

namespace rtc {

inline constexpr std::string_view kAdmissionTerminal =
    "original admission is in terminal shutdown; no capacity reuse";
inline constexpr std::string_view kDormantStagingOutstanding = "global dormant staging outstanding";
inline constexpr std::string_view kAggregateAdmissionMissing = "aggregate admission missing";
inline constexpr std::string_view kRunNotAdmitted = "source/run not admitted";
inline constexpr std::string_view kPreparedRunIdentityLength = "prepared run identity length";
inline constexpr std::string_view kSourceGenerationExhausted = "source generation exhausted";
inline constexpr std::string_view kOriginalManifestAbsent = "original manifest absent";
inline constexpr std::string_view kRemovalRevisionConflict = "original removal revision conflict";
inline constexpr std::string_view kRemovalChangesSurvivors =
    "removal changes survivor declaration/order or omits original source";
inline constexpr std::string_view kRemovalDidNotCommit = "original removal manifest did not commit";
inline constexpr std::string_view kMembershipManifestMissing = "membership original manifest missing";
inline constexpr std::string_view kNativeSourceCountOverflow = "original native source count overflow";
inline constexpr std::string_view kMembershipDeclarationsInvalid =
    "membership actual enabled declarations invalid/duplicate";
inline constexpr std::string_view kMembershipChannelsExhausted = "membership channel count exhausted";
inline constexpr std::string_view kMembershipSurvivorChanged =
    "membership survivor full declaration changed";
inline constexpr std::string_view kMembershipAdditionCount = "membership actual addition set/count differs";
inline constexpr std::string_view kRemovedEpochAbsent = "removed source original epoch absent";
inline constexpr std::string_view kRemovedBindingAbsent = "removed source original binding absent";
inline constexpr std::string_view kRemovedEpochExhausted = "removed source epoch exhausted";
inline constexpr std::string_view kAdditionIdentityRefused =
    "addition native identity is duplicate/foreign/unretired";
inline constexpr std::string_view kAdditionRunLength = "addition native run length";
inline constexpr std::string_view kMembershipSlotsOverflow = "membership slots overflow";
inline constexpr std::string_view kMembershipRecordsOverflow = "membership records overflow";

// The bytes of a native identity: 32, normally lower-case hexadecimal digits.
inline constexpr std::size_t kNativeIdentityBytes = 32;

using EpochCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using RetirementFlag = std::shared_ptr<std::atomic<bool>>;

struct AdmissionCoordinator {
  std::optional<std::vector<config::SourceConfig>> manifest;
  std::uint64_t revision = 0;
  std::map<std::string, config::SourceConfig, std::less<>> membership;
  // Nonzero while the membership is live; 0 once revoked.
  std::shared_ptr<std::atomic<std::uint64_t>> liveness =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::map<std::string, EpochCounter, std::less<>> epochs;
  std::map<std::string, std::uint64_t, std::less<>> generations;
  bool transaction_active = false;
  bool terminal_shutdown = false;
};

// Installs `declarations` at `revision` as the manifest and the admitted set (its enabled
// members).
void admit_manifest(AdmissionCoordinator& coordinator, std::uint64_t revision,
                    std::vector<config::SourceConfig> declarations);

// ----- prepared runs -------------------------------------------------------------------------

struct PreparedRun {
  std::string source_id;
  std::string native_identity;
  std::uint64_t revision = 0;
  RetirementFlag retired = std::make_shared<std::atomic<bool>>(false);
};

struct AdmittedRun {
  std::string source_id;
  std::string native_identity;
  RetirementFlag retired;
  EpochCounter epoch;
  std::shared_ptr<std::atomic<std::uint64_t>> liveness;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  // Raised when the run is stopped; read by the owner that holds the source.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

std::expected<AdmittedRun, std::string> admit_prepared_run(AdmissionCoordinator& coordinator,
                                                           const PreparedRun& run);

// ----- planning ------------------------------------------------------------------------------

// The native context of one addition, prepared by the caller.
struct AdditionContext {
  std::string source_id;
  std::string native_identity;
  std::uint64_t revision = 0;
  RetirementFlag retired = std::make_shared<std::atomic<bool>>(false);
};

struct AddedBinding {
  std::string source_id;
  std::string native_identity;
  std::shared_ptr<std::atomic<std::uint64_t>> liveness;
  std::uint64_t liveness_value = 0;
  EpochCounter epoch;
  RetirementFlag retired;
  std::uint64_t revision = 0;
  bool active = true;
};

struct PlannedRemoval {
  std::string source_id;
  EpochCounter epoch;
  std::uint64_t old_generation = 0;
  std::uint64_t new_generation = 0;
};

struct MembershipPlan {
  std::map<std::string, config::SourceConfig, std::less<>> membership;
  std::uint64_t revision = 0;
  std::uint64_t channels = 0;
  std::vector<PlannedRemoval> removals;
  std::vector<std::shared_ptr<AddedBinding>> additions;
  std::map<std::string, EpochCounter, std::less<>> epochs;
  std::map<std::string, std::uint64_t, std::less<>> generations;
  std::vector<config::SourceConfig> declarations;  // the new declarations as given
};

// Plans additions and removals against the manifest; the coordinator is not changed.
std::expected<MembershipPlan, std::string> plan_membership(
    const AdmissionCoordinator& coordinator, std::uint64_t new_revision,
    const std::vector<config::SourceConfig>& declarations,
    const std::vector<AdditionContext>& additions);

// ----- single removal ------------------------------------------------------------------------

struct RemovalCommitted {
  std::optional<std::string> note;  // committed with a text of the live-binding check
};
struct RemovalRefused {
  std::string text;
};
using RemovalOutcome = std::variant<RemovalCommitted, RemovalRefused>;

// The live publication check of the removal; nothing when the set is sound.
using LiveBindingCheck = std::function<std::optional<std::string>()>;

RemovalOutcome commit_single_removal(AdmissionCoordinator& coordinator,
                                     std::string_view removed, std::uint64_t expected_revision,
                                     std::uint64_t new_revision,
                                     const std::vector<config::SourceConfig>& declarations,
                                     const LiveBindingCheck& live_bindings = {});

// ----- sizing --------------------------------------------------------------------------------

inline constexpr std::uint64_t kAdditionSlotRecordBytes = 64;
inline constexpr std::uint64_t kAdditionFixedRecordBytes = 512;
inline constexpr std::uint64_t kAdditionEventRecordBytes = 64;
inline constexpr std::uint64_t kAdditionNativeRecordBytes = 256;
inline constexpr std::uint64_t kAdditionReserveBytes = 4096;

std::expected<std::uint64_t, std::string> addition_records_size(std::uint64_t slots,
                                                                std::uint64_t event_records,
                                                                std::uint64_t native_records);

}  // namespace rtc
