// The PCM checker worker of one source: fed in ordinal order by the source's socket owner with
// packets, gap notices and settings changes over its data ring, it measures every packet into
// peak and energy blocks, runs the source's analysis kernel and answers with numbered outputs.
// Between attach and detach only its checker thread touches it; the rings are the only shared
// state. Any deviation from the expected order or identity is reported once, then the worker
// turns fatal. The worker never frees what the owner built: the kernel leaves in its output.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/clock.hpp"
#include "rtc/local_source_runtime.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/packet_pool.hpp"
#include "rtc/pcm_check_block.hpp"
#include "rtc/sample_extent.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

// Four words naming a checked source's worker; the last is the generation.
using CheckerIdentity = std::array<std::uint64_t, 4>;

// The settings of a source's analysis as the checker hands them on; what they hold belongs to
// the analysis kernel.
struct CheckerSettings {
  std::uint64_t revision = 0;
  bool operator==(const CheckerSettings&) const = default;
};

// ---------------------------------------------------------------------------------------
// Data ring records

// A received packet: one hold of its pool lease (released once the packet is checked) and a
// copy of the record that lays out its audio.
struct CheckerPacket {
  PacketLease lease;
  NativePacketRecord record;
};
struct CheckerGap {
  std::uint64_t block_sequence = 1;
  std::int32_t elapsed = 0;
  std::uint64_t first_packet = 0;
  std::uint64_t last_packet = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct CheckerPrepare {
  CheckerSettings proposed;
  std::uint64_t token = 0;  // non-zero
};
struct CheckerCommit {
  CheckerSettings settings;
  std::uint64_t token = 0;
  CheckerIdentity current{};
  std::uint64_t old_generation = 0;
  std::uint64_t new_generation = 0;
  bool release_required = false;
  std::uint64_t retained_reference = 0;  // kept by the kernel until released
};
struct CheckerAbort {
  std::uint64_t token = 0;
};
struct CheckerRelease {
  std::uint64_t retained_reference = 0;
  std::uint64_t token = 0;
};
struct CheckerRetire {
  std::uint64_t token = 0;  // non-zero
};
struct CheckerEndMarker {
  bool close = false;
};

using CheckerDataBody = std::variant<CheckerPacket, CheckerGap, CheckerPrepare, CheckerCommit,
                                     CheckerAbort, CheckerRelease, CheckerRetire, CheckerEndMarker>;

struct CheckerDataRecord {
  CheckerDataBody body;
  CheckerIdentity identity{};
  std::uint64_t ordinal = 0;
};

// The control ring's recovery record, or its end marker.
struct CheckerRecovery {
  CheckerIdentity identity{};
  std::uint64_t failed_ordinal = 0;
  std::uint64_t resume_ordinal = 0;
  std::uint64_t block_sequence = 1;
  std::int32_t elapsed = 0;
  bool kernel_reset = false;
  bool end_marker = false;
  bool close = false;
};

// A publication stamp to evaluate against the kernel's latest measurement.
struct CheckerStamp {
  CheckerIdentity identity{};
  std::uint64_t word = 0;
  std::uint64_t deadline_ns = 0;  // monotonic-raw
  std::uint64_t minimum_ns = 0;   // uptime-raw; 0 for none
};

inline constexpr std::uint8_t kVerdictClock = 0;
inline constexpr std::uint8_t kVerdictIdentity = 1;
inline constexpr std::uint8_t kVerdictDeadline = 2;
inline constexpr std::uint8_t kVerdictMalformed = 3;
inline constexpr std::uint8_t kVerdictFuture = 4;
inline constexpr std::uint8_t kVerdictSuccess = 255;

struct CheckerObservation {
  std::uint64_t epoch = 0;
  bool alarm_authority = false;
  bool retained = false;
  CheckerStamp stamp;
  MeasurementRef measurement;
  MeasurementRef companion;
  std::uint8_t verdict = 0;
};

// ---------------------------------------------------------------------------------------
// The analysis kernel

// The epoch (restart counter), the alarm-authority flag and the retained flag.
struct PublicationFlags {
  std::uint64_t epoch = 0;
  bool alarm_authority = false;
  bool retained = false;
  bool operator==(const PublicationFlags&) const = default;
};

// Where the analysis kernel's measurements go while it analyses one packet.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual RecordResult record(KernelResult result) = 0;
};

// The audio analysis of one source as the checker drives it.
class CheckerAnalysis {
 public:
  virtual ~CheckerAnalysis() = default;
  // Analyses one packet, recording its measurements; nothing on success, else the failure type
  // (types 0 and 1 end the worker; any other is recovered from).
  virtual std::optional<std::uint8_t> analyse(const SampleExtent& samples, ResultSink& results) = 0;
  // Restarts after a gap or recovery; false when its counters are exhausted.
  virtual bool restart() = 0;
  virtual bool accepts(const CheckerSettings& proposed) const = 0;
  virtual bool apply(const CheckerSettings& settings) = 0;
  // True when the three enabling flags are set and the source list names this source or is empty.
  virtual bool alarm_authority() const = 0;
};

// The source's checker compute record: its analysis with the result table.
struct CheckerCompute {
  std::unique_ptr<CheckerAnalysis> analysis;
  ResultTable results;
  LatestMeasurement latest;
  bool overflow = false;
  bool invalid = false;
  std::uint64_t epoch = 0;
  std::uint64_t retained_reference = 0;  // 0: none kept
};

PublicationFlags publication_flags(const CheckerCompute& kernel);

enum class ApplyRefusal : std::uint8_t { Unpublished, Refused };
// The kernel's new settings from a commit: refused while measurements are unpublished or when
// the analysis does not take them; on success the latest-measurement pair is dropped.
std::expected<CheckerSettings, ApplyRefusal> apply_committed_settings(CheckerCompute& kernel,
                                                                      const CheckerCommit& commit);

// The live-listening tap: the listening session asks for a source by the identity's second word.
class CheckerListenTap {
 public:
  virtual ~CheckerListenTap() = default;
  virtual void offer(const SampleExtent& samples, std::uint64_t key) = 0;
  std::atomic<std::uint64_t> requested{0};
  std::atomic<std::uint64_t> acknowledged{0};
};

// ---------------------------------------------------------------------------------------
// Outputs, numbered by their kind (the index in the variant)

struct OutPartialBlock {
  MeasurementLane lane;
};
struct OutFullBlock {
  MeasurementLane lane;
};
struct OutAnalysisFailed {
  std::uint64_t ordinal = 0;
  std::uint8_t failure = 0;
};
struct OutResumed {
  std::uint64_t failed_ordinal = 0;
  std::uint64_t resume_ordinal = 0;
  PublicationFlags flags;
};
struct OutMeasurement {
  ResultEntry entry;
  std::uint64_t ordinal = 0;
  std::uint32_t index = 0;
};
struct OutPacketDone {
  std::uint64_t ordinal = 0;
  std::uint32_t measurements = 0;
  PublicationFlags flags;
};
struct OutGapApplied {
  std::uint64_t ordinal = 0;
  std::uint64_t first_packet = 0;
  std::uint64_t last_packet = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  PublicationFlags flags;
};
struct OutPrepared {
  CheckerPrepare prepare;
  std::uint64_t token = 0;
  CheckerIdentity identity{};
  std::uint64_t ordinal = 0;
};
struct OutCommitted {
  CheckerSettings settings;
  std::uint64_t ordinal = 0;
  std::uint64_t token = 0;
};
struct OutAborted {
  CheckerIdentity identity{};
  std::uint64_t ordinal = 0;
  std::uint64_t token = 0;
};
struct OutReleased {
  CheckerIdentity identity{};
  std::uint64_t ordinal = 0;
  std::uint64_t token = 0;
  PublicationFlags flags;
};
struct OutRetired {
  std::unique_ptr<CheckerCompute> kernel;
  CheckerIdentity identity{};
  std::uint64_t ordinal = 0;
  std::uint64_t token = 0;
};
struct OutRefused {
  CheckerDataRecord message;  // the offending record, handed back
  std::uint64_t ordinal = 0;
  std::uint8_t code = 0;
};
struct OutFailed {
  std::uint64_t ordinal = 0;
  std::uint8_t code = 0;
};

using CheckerOutput =
    std::variant<OutPartialBlock, OutFullBlock, OutAnalysisFailed, OutResumed, OutMeasurement,
                 OutPacketDone, OutGapApplied, OutPrepared, OutCommitted, OutAborted, OutReleased,
                 OutRetired, OutRefused, OutFailed>;

inline std::size_t output_kind(const CheckerOutput& output) {
  return output.index();
}

// Refusal codes of output 12 and failure codes of output 13.
inline constexpr std::uint8_t kRefusedIdentity = 0;
inline constexpr std::uint8_t kRefusedOrder = 1;
inline constexpr std::uint8_t kRefusedState = 2;
inline constexpr std::uint8_t kRefusedSettings = 3;
inline constexpr std::uint8_t kRefusedOrdinalSpace = 4;
inline constexpr std::uint8_t kFailedRelease = 2;
inline constexpr std::uint8_t kFailedCheck = 3;

// ---------------------------------------------------------------------------------------
// The worker

enum class WorkerState : std::uint8_t { Normal, Prepared, Committed, Retired, Failed, Recovering };
enum class StampState : std::uint8_t { Inactive, Ready, Holding, Evaluated };
enum class StepResult : std::uint8_t { Idle, Progress, Blocked, Retired, Fatal };

struct PendingWork {
  std::uint64_t ordinal = 0;
  std::uint32_t produced = 0;
  std::uint32_t published = 0;
  std::size_t lanes_filled = 0;
  std::size_t lanes_emitted = 0;
  std::optional<std::uint8_t> failure;  // nothing: completed
};

struct CheckerWorker {
  WorkerState state = WorkerState::Normal;
  std::uint64_t state_token = 0;
  BlockAccumulator accumulator;
  std::optional<CheckerRecovery> held_recovery;
  CheckerObservation observation;
  StampState stamp_state = StampState::Inactive;
  SpscConsumer<CheckerStamp> stamps;
  SpscProducer<CheckerObservation> observations;
  std::optional<PendingWork> pending;
  std::optional<CheckerOutput> output_slot;
  SpscConsumer<CheckerDataRecord> data;
  SpscProducer<CheckerOutput> outputs;
  SpscConsumer<CheckerRecovery> control;
  MeasurementLanes lanes;
  CheckerIdentity identity{};
  std::uint64_t next_ordinal = 1;
  std::unique_ptr<CheckerCompute> kernel;
  bool output_closed = false;
  bool stamp_side_closed = false;
  common::ClockSource* clock = &common::system_clock_source();
};

// The rings a worker is built with; the owner keeps their other ends.
struct CheckerWorkerRings {
  SpscConsumer<CheckerDataRecord> data;
  SpscProducer<CheckerOutput> outputs;
  SpscConsumer<CheckerRecovery> control;
  SpscConsumer<CheckerStamp> stamps;
  SpscProducer<CheckerObservation> observations;
};

// A worker for a source of `channels` channels at `sample_rate`: refused with
// kUnsupportedCheckerSource unless the rate is 44100, 48000 or 96000 and there are 1 to 64
// channels, and with kCheckerLaneTooSmall when the data ring has fewer than 4 slots or the
// output ring fewer than 2.
std::expected<std::unique_ptr<CheckerWorker>, std::string> create_checker_worker(
    const CheckerIdentity& identity, std::uint32_t sample_rate, std::uint32_t channels,
    std::uint64_t data_capacity, std::uint64_t output_capacity, CheckerWorkerRings rings,
    std::unique_ptr<CheckerCompute> kernel);

// Opens the stamp side: the worker starts taking publication stamps.
void activate_stamps(CheckerWorker& worker);

// One visit by the checker thread: at most three actions.
StepResult step_worker(CheckerWorker& worker, CheckerListenTap* tap);

// Ends the worker with output 12 for `message` and `code`.
void fail_with_refusal(CheckerWorker& worker, CheckerDataRecord message, std::uint8_t code);

// Retired and idle: nothing queued, pending, held or in hand; the kernel handed back.
bool worker_detachable(const CheckerWorker& worker);

}  // namespace rtc
