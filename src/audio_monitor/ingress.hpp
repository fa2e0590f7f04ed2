// The way decoded audio reaches the analysis owners: 256 single-input cells, each on its own
// 512-byte slot, that the admission side fills and marks READY for one owner and that owner
// claims, in rotation over its sources. Every admitted block carries its admission guard
// (lifecycle.hpp), its source's entry and the generations it was admitted under, so that the
// owner can tell a current block from one that a later change made stale.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_monitor/lifecycle.hpp"
#include "audio_monitor/quality.hpp"
#include "common/programme.hpp"

namespace audio_monitor {

struct WorkerContext;

inline constexpr std::size_t kIngressCells = 256;
inline constexpr std::uint64_t kIngressQueueBytes = 4'194'304;

// Low two bits of a cell's state word; the rest is the admission's order stamp.
inline constexpr std::uint64_t kCellEmpty = 0;
inline constexpr std::uint64_t kCellWriting = 1;
inline constexpr std::uint64_t kCellReady = 2;
inline constexpr std::uint64_t kCellClaimed = 3;

enum class DropReason : std::uint8_t {
  SelectionBusy,
  InvalidPcm,
  QueueBusy,
  Oversize,
  SourceCapacity,
  GlobalCapacity,
  FairnessEviction,
  InvalidatedInput,
  FutureInput,
  StaleInput,
  InvalidMeasurement,
};
inline constexpr std::size_t kDropReasons = 11;

// "selection_busy" ... "invalid_measurement", as the status documents name them.
std::string_view drop_reason_name(DropReason reason);

using DropCounters = std::array<std::atomic<std::uint64_t>, kDropReasons>;

// The media a software source's fetch observed.
struct SoftwareMediaFormat {
  bool known = false;
  std::uint64_t channels = 0;  // 1 or 2
  std::uint32_t sample_rate = 0;  // 44100 or 48000
  bool operator==(const SoftwareMediaFormat&) const = default;
};

struct SoftwareIdentity {
  std::string source_id;
  std::string normalised_reference;  // the id without "-", ASCII letters lower-cased
  SoftwareMediaFormat format;
  std::uint64_t fetch_generation = 0;
  std::uint64_t fetch_revision = 0;
  bool operator==(const SoftwareIdentity&) const = default;
};

// What an owner entry analyses.
struct AnalysisIdentity {
  std::string source_id;
  std::vector<std::uint64_t> selection;  // empty for software sources
  std::optional<SoftwareIdentity> media;
  std::uint64_t slot = 0;
  std::uint64_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint8_t native_byte = 0;     // always 0 for software sources
  std::uint8_t settings_byte = 0;   // copied from the settings record
  std::uint8_t layout_flag = 1;     // 0: known mono media
  bool operator==(const AnalysisIdentity&) const = default;
};

// One admitted source as the owners key their state on.
struct SourceAnalysisEntry {
  AnalysisIdentity identity;
  std::uint64_t owner = 0;
  std::atomic<std::uint64_t> loss_generation{0};
  std::atomic<std::uint64_t> pending{0};
  std::uint64_t settings_revision = 0;
  std::atomic<bool> retired{false};
  // Native entries only: their programmes; software entries have none.
  std::vector<common::ProgrammeDefinition> programmes;
  bool software = true;
  std::uint64_t order_key = 0;  // the slot
  std::uint8_t declared_layout = kUndeclaredLayout;
  LoudnessStandard standard = LoudnessStandard::Bs1770;
};

// Where a block stands in its stream.
struct BlockDescriptor {
  std::string source_key;
  std::uint64_t run_identity = 0;
  std::uint64_t interval_sequence = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t observed_ns = 0;
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t pcm_state_code = 1;
  bool three_byte = false;
};

// One admitted block. Moved, never copied; releasing it settles its accounting.
struct AnalysisInput {
  std::string source_id;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  BlockDescriptor block;
  std::uint64_t admission_ns = 0;
  AdmissionGuard guard;
  std::shared_ptr<SourceAnalysisEntry> entry;
  std::shared_ptr<std::atomic<std::uint64_t>> queue_bytes;
  std::uint64_t charged_bytes = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t invalidation_generation = 0;
  std::uint64_t loss_generation = 0;
  bool pending = false;

  AnalysisInput() = default;
  AnalysisInput(AnalysisInput&&) noexcept = default;
  AnalysisInput& operator=(AnalysisInput&& other) noexcept;
  AnalysisInput(const AnalysisInput&) = delete;
  AnalysisInput& operator=(const AnalysisInput&) = delete;
  ~AnalysisInput() { release(); }

  // Pending count, guard, references, then the charged bytes; idempotent.
  void release() noexcept;
};

// The cell's input is written only by the thread that holds it WRITING and taken only by the
// one that moved it to CLAIMED: the state word's release and acquire order the hand-over.
struct alignas(512) IngressCell {
  std::atomic<std::uint64_t> state{kCellEmpty};
  std::atomic<std::uint64_t> key{0};
  std::atomic<std::uint64_t> owner{0};
  std::atomic<std::uint64_t> bytes{0};
  std::optional<AnalysisInput> input;
};

using IngressCells = std::array<IngressCell, kIngressCells>;

// The READY cell this owner serves next: ascending key after last_key, wrapping around, the
// older stamp first on equal keys. None when there is none or another thread moved it first.
std::optional<AnalysisInput> claim_ready_input(IngressCells& cells, bool have_last,
                                               std::uint64_t last_key, std::uint64_t owner);

// Lets go of every READY cell's input (each counts as discarded).
void discard_ready_inputs(IngressCells& cells);

bool has_ready_cell(const IngressCells& cells, std::uint64_t owner);

// Closed with nothing in flight, whatever the stopped bit says.
bool is_admission_closed_idle(const AdmissionState& state);

// ---------------------------------------------------------------------------------------
// The admission side

enum class AdmissionOutcome : std::uint8_t { Admitted, Closed, Dropped };

struct AdmissionResult {
  AdmissionOutcome outcome = AdmissionOutcome::Closed;
  std::optional<DropReason> reason;  // with Dropped
};

// A source may hold this many blocks not yet taken; with fewer than kFairnessFreeCells cells
// free a source holding kFairShareCells or more is refused so that the others keep a cell.
inline constexpr std::uint64_t kSourceCellLimit = 32;
inline constexpr std::uint64_t kFairnessFreeCells = 32;
inline constexpr std::uint64_t kFairShareCells = 4;

// Admits one block of a source's entry into a free cell for the entry's owner and wakes it.
// Nothing once the admission is closed; a refusal counts one of the first seven drop reasons.
AdmissionResult admit_analysis_block(WorkerContext& context,
                                     const std::shared_ptr<SourceAnalysisEntry>& entry,
                                     BlockDescriptor block,
                                     std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                     std::uint64_t now_ns);

}  // namespace audio_monitor
