// Software evidence: per admitted software source, the short history of validated 100 ms
// observations its owner gathered, with a generation that every invalidation advances, the one
// reader (the alarm bridge) that may drain it, and the ticket the owner takes for every
// completed window. Each step on either side checks again that the owner binding, producer,
// loss generation and clock readings still hold; evidence that cannot prove its continuity is
// dropped and collected afresh, never applied.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_monitor/ingress.hpp"
#include "audio_monitor/kernel.hpp"
#include "audio_monitor/quality.hpp"
#include "audio_monitor/repeated.hpp"

namespace audio_monitor {

inline constexpr std::size_t kEvidenceCapacity = 64;
inline constexpr std::size_t kEvidenceDrainBatch = 16;
inline constexpr std::uint64_t kEvidenceFreshNs = 500'000'000;

enum class EvidenceReason : std::uint8_t {
  FreshClaim = 0,
  LossGeneration = 1,
  Producer = 2,
  ClockGap = 3,
  FrameDiscontinuity = 4,
  NotAdmissible = 5,
  Capacity = 6,
  Stale = 7,
  ClockRegressed = 8,
  Exhausted = 9,
};

struct AdmissionTicket {
  std::uint64_t generation = 0;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  std::uint64_t start_clock = 0;
  std::uint64_t end_clock = 0;
};

struct PendingSpan {
  std::uint64_t generation = 0;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  std::uint64_t start_clock = 0;
  std::uint64_t end_clock = 0;
};

struct EvidenceEntry {
  std::optional<double> peak_first;
  std::optional<double> peak_second;
  LoudnessMeasurement measurement;
  RepeatedAudioStatus repeated;
  std::uint64_t analysis_epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t producer = 0;
  std::uint64_t loss_generation = 0;
  std::uint64_t evidence_generation = 0;
  AdmissionTicket ticket;
  std::uint64_t binding_generation = 0;
  std::uint64_t admitted_duration = 0;
};

// The token whose life is the reader's claim.
struct EvidenceClaim {};

struct SoftwareEvidence {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::uint64_t> producer;
  std::optional<std::uint64_t> last_clock;
  std::optional<PendingSpan> pending;
  std::deque<EvidenceEntry> history;
  std::uint64_t generation = 0;
  EvidenceReason reason = EvidenceReason::FreshClaim;
  std::weak_ptr<EvidenceClaim> claim;
  std::shared_ptr<SourceAnalysisEntry> binding;
  std::uint64_t binding_generation = 0;
  std::uint64_t loss_generation = 0;
  std::uint64_t admitted_duration = 0;
  std::uint64_t last_admitted_position = 0;
  bool closed = false;
};

// An owner's view of one interval of its source.
struct EvidenceInterval {
  std::uint64_t producer = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t frames = 0;
  std::uint64_t clock_ns = 0;
  bool discontinuity = false;
  std::uint32_t sample_rate = 0;
};

struct EvidenceReader {
  std::weak_ptr<SoftwareEvidence> evidence;
  std::shared_ptr<EvidenceClaim> claim;
  std::shared_ptr<SourceAnalysisEntry> entry;
  std::uint64_t binding_generation = 0;
};

struct EvidenceBatch {
  SoftwareIdentity identity;
  std::vector<EvidenceEntry> entries;
  std::uint64_t generation = 0;
  EvidenceReason reason = EvidenceReason::FreshClaim;
  std::weak_ptr<EvidenceClaim> claim;
  std::uint64_t loss_generation = 0;
};

inline constexpr std::string_view kStaleEvidenceOwner = "stale software evidence owner";
inline constexpr std::string_view kEvidenceUnavailable = "software evidence unavailable";
inline constexpr std::string_view kReaderAlreadyClaimed = "software evidence reader already claimed";
inline constexpr std::string_view kEvidenceExhausted = "software evidence generation exhausted";
inline constexpr std::string_view kRetiredEvidence = "retired software evidence";
inline constexpr std::string_view kInvalidatedReader = "invalidated software evidence reader";
inline constexpr std::string_view kEvidenceChangedDuringDrain =
    "software evidence changed during drain";

// The operations below named "locked" expect the evidence mutex held.
void invalidate_evidence_locked(SoftwareEvidence& evidence, EvidenceReason reason);
void retire_evidence_locked(SoftwareEvidence& evidence);

// The ticket of a completed window, or none (the history may have been invalidated).
std::optional<AdmissionTicket> take_ticket_locked(SoftwareEvidence& evidence,
                                                  const SourceAnalysisEntry& owner_entry,
                                                  std::uint64_t owner_binding_generation,
                                                  const EvidenceInterval& interval,
                                                  std::uint64_t continuous_frames,
                                                  std::uint64_t now_ns);

// Appends the observation's entry, or invalidates the history when the observation is outside
// what software evidence takes (16-bit mono or stereo at 44.1 or 48 kHz, whole source).
void admit_quality_observation_locked(SoftwareEvidence& evidence,
                                      const SourceAnalysisEntry& owner_entry,
                                      std::uint64_t owner_binding_generation,
                                      const QualityObservation& observation,
                                      const std::optional<AdmissionTicket>& ticket,
                                      const std::optional<std::vector<std::optional<double>>>& peaks);

std::shared_ptr<SoftwareEvidence> find_evidence(WorkerContext& context, std::string_view source_id);
void retire_source_evidence(WorkerContext& context, std::string_view source_id);
void retire_all_evidence(WorkerContext& context);

struct OwnerToken;

// Run by the bridge right after an admission: binds the evidence to the admitted entry.
std::expected<EvidenceReader, std::string_view> claim_reader(
    WorkerContext& context, const OwnerToken& token,
    const std::shared_ptr<SourceAnalysisEntry>& entry, std::uint64_t entry_generation);

bool is_reader_current_locked(const WorkerContext& context, const EvidenceReader& reader,
                              const SoftwareEvidence& evidence);

std::expected<EvidenceBatch, std::string_view> drain_evidence(WorkerContext& context,
                                                              const EvidenceReader& reader,
                                                              std::uint64_t now_ns);

// Whether a drained batch may still be applied now; the bridge then hands it to the status
// model.
bool evidence_batch_applicable(WorkerContext& context, const EvidenceReader& reader,
                               const EvidenceBatch& batch, std::uint64_t now_ns);

}  // namespace audio_monitor
