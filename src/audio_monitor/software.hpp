// The software analysis service's shared record and its owner table. The service measures only
// decoded HTTP audio (software sources); native sources are measured by the capture engine, so
// the table only ever holds software sources and keeps the configured native ids for one check:
// a software source may not alias a native one. Every change of the table is an optimistic
// transaction against an owner token; the owners never lock the table but read the settings
// snapshot it publishes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_monitor/evidence.hpp"
#include "audio_monitor/ingress.hpp"
#include "audio_monitor/kernel.hpp"
#include "audio_monitor/lifecycle.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"

namespace audio_monitor {

inline constexpr std::uint64_t kFirstSoftwareSlot = UINT64_MAX;
inline constexpr std::uint64_t kLowestSoftwareSlot = std::uint64_t{1} << 63;

using OwnerSlotMap = std::map<std::uint64_t, std::shared_ptr<SourceAnalysisEntry>>;

struct SettingsSnapshot {
  std::shared_ptr<const OwnerSlotMap> slots;
  std::uint64_t settings_revision = 0;
  std::uint64_t invalidation_generation = 0;
  double floor_dbfs = -60.0;
  bool loops_enabled = false;
};

using NativeSourceMap = std::map<std::string, std::vector<common::ProgrammeDefinition>>;

struct SoftwareOwnerTable {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::uint64_t> next_free_slot = kFirstSoftwareSlot;
  config::AudioQualityConfig settings;
  std::vector<AnalysisIdentity> identities;
  std::shared_ptr<const OwnerSlotMap> slots = std::make_shared<const OwnerSlotMap>();
  std::uint64_t owner_revision = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> software_sources;  // slot, rev
  std::uint64_t settings_revision = 0;
  std::uint64_t invalidation_generation = 0;
  NativeSourceMap native_sources;
};

// The wake of one owner: registered once by the owner's first park; a wake ends a park early
// or, given while the owner runs, makes its next park return at once.
struct OwnerWakeSlot {
  std::mutex mutex;
  std::condition_variable changed;
  bool registered = false;
  bool woken = false;
};

struct PublishedAnalysis {
  std::shared_ptr<const QualityObservation> observation;
  std::shared_ptr<SourceAnalysisEntry> entry;
  std::shared_ptr<const ObservationHistory> history;
  bool software = true;
};

// A counter with waiters that readers of the analysis results follow.
struct ChangeSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t counter = 0;
  void bump();
};

struct LoopStatistics {
  std::atomic<std::uint64_t> processing_wall_ns{0};
  std::atomic<std::uint64_t> scheduler_steps{0};
  std::atomic<std::uint64_t> quantum_overruns{0};
};

struct ContextShared {
  std::shared_ptr<AdmissionState> admission = std::make_shared<AdmissionState>();
  std::atomic<bool> lifecycle_available{true};
  DropCounters drops{};
  IngressCells cells;
  std::shared_ptr<std::atomic<std::uint64_t>> queue_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> order_stamp{0};
  std::vector<std::unique_ptr<OwnerWakeSlot>> wakes;
  std::atomic<std::uint64_t> analysis_tickets{0};  // all ones: closed
  std::mutex publication_mutex;
  std::map<std::string, PublishedAnalysis> publications;  // guarded by publication_mutex
  ChangeSignal change;
  std::mutex evidence_mutex;
  std::map<std::string, std::shared_ptr<SoftwareEvidence>, std::less<>> evidence;
  std::atomic<std::uint64_t> missed_blocks{0};
  std::atomic<std::uint64_t> invalidation_generation{0};
  std::atomic<std::shared_ptr<const SettingsSnapshot>> settings;
  LoopStatistics statistics;
  std::shared_ptr<SoftwareOwnerTable> table = std::make_shared<SoftwareOwnerTable>();
  bool external_native_owner = true;
  std::uint8_t owner_count = 1;
};

// Every owner and the service hold one; copies share everything.
struct WorkerContext {
  std::shared_ptr<ContextShared> shared;
  ContextShared* operator->() const { return shared.get(); }
  ContextShared& operator*() const { return *shared; }
};

void count_drop(ContextShared& shared, DropReason reason);

// The snapshot the owners read now.
std::shared_ptr<const SettingsSnapshot> load_settings(const ContextShared& shared);

struct OwnerDefinition {
  WorkerContext context;
  std::uint64_t owner = 0;
};

inline constexpr std::string_view kSoftwareOwnerCount = "software owner count must be 1..4";

struct SoftwareService {
  WorkerContext context;
  std::vector<OwnerDefinition> owners;  // in owner order
};

std::expected<SoftwareService, std::string_view> new_software_service(
    const config::AudioQualityConfig& settings, std::uint64_t settings_revision,
    std::span<const config::SourceConfig> sources, std::uint8_t owner_count);

// The configuration boundary: unless revision, settings and native sources are unchanged,
// every software admission, publication and evidence is dropped and a new snapshot published.
void apply_configured_sources(WorkerContext& context, const config::AudioQualityConfig& settings,
                              std::uint64_t settings_revision,
                              std::span<const config::SourceConfig> sources);

// The first 8 bytes of SHA-256 over the id, big-endian, modulo the count (1..4).
std::uint64_t owner_for_source(std::uint64_t owner_count, std::string_view source_id);

// Ends the park of every registered owner.
void wake_software_owners(ContextShared& shared);

// ---------------------------------------------------------------------------------------
// Owner tokens and admission

struct OwnerToken {
  std::uint64_t has_slot = 0;
  std::uint64_t slot = 0;
  std::string source_id;
  std::weak_ptr<SoftwareOwnerTable> table;
  std::uint64_t binding_generation = 0;
  std::uint64_t owner_revision = 0;
  std::shared_ptr<SourceAnalysisEntry> entry;
  std::optional<std::uint64_t> entry_generation;
};

inline constexpr std::string_view kStaleOwnerTransaction =
    "stale software analysis owner transaction";
inline constexpr std::string_view kSlotSpaceExhausted = "software analysis slot space exhausted";
inline constexpr std::string_view kNotSelected =
    "software analysis is not selected by shared policy";
inline constexpr std::string_view kAliasesNative = "software analysis source aliases native source";
inline constexpr std::string_view kOwnerRevisionExhausted =
    "software analysis owner revision exhausted";
inline constexpr std::string_view kPendingOwnerChanged = "pending software owner changed";

// The id without "-", ASCII letters lower-cased.
std::string normalised_source_reference(std::string_view source_id);
// 36 characters with dashes at 8, 13, 18 and 23 or 32 hex digits; not all zeros.
bool is_valid_software_source_id(std::string_view source_id);

OwnerToken make_owner_token_locked(const SoftwareOwnerTable& table,
                                   const std::shared_ptr<SoftwareOwnerTable>& self,
                                   std::string_view source_id);
bool is_token_current_locked(const SoftwareOwnerTable& table, const OwnerToken& token);
bool aliases_native_source(const NativeSourceMap& natives, std::string_view source_id);
AnalysisIdentity build_software_identity(std::uint64_t slot,
                                         const config::AudioQualityConfig& settings,
                                         const SoftwareIdentity& identity);

OwnerToken pending_owner(WorkerContext& context, std::string_view source_id);
std::expected<OwnerToken, std::string_view> refresh_pending_owner(WorkerContext& context,
                                                                  const OwnerToken& current);
// With an identity: admits or re-admits; without: withdraws.
std::expected<OwnerToken, std::string_view> admit_software_analysis(
    WorkerContext& context, const OwnerToken& token, const std::optional<SoftwareIdentity>& identity);

// Under the publication lock: drops the source's published analysis only when it was built for
// this very entry.
void retract_published_analysis(ContextShared& shared, const SourceAnalysisEntry& entry);

}  // namespace audio_monitor
