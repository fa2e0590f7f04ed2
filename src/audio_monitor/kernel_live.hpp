// The live side of a native source's analysis on its socket owner thread: the queue of at most
// 16 observations the kernel emitted, their validation against the source, the application of a
// fresh one to the source's live detectors, and the abandon path that marks the detectors
// "live analysis unavailable or stale" and starts the analysis again. Everything here belongs to
// the thread that holds the source and takes no lock; the capture engine's own services (the
// publication probe, the hand-over of detector transitions) come through a host interface.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_monitor/kernel.hpp"
#include "common/clock.hpp"
#include "model/detector.hpp"
#include "model/status.hpp"

namespace audio_monitor {

inline constexpr std::string_view kLiveStale = "live analysis unavailable or stale";
inline constexpr std::string_view kProgrammeMappingChanged =
    "programme observation missing or mapping changed";

inline constexpr std::uint64_t kApplyFreshnessNs = 100'000'000;
inline constexpr std::uint64_t kReconcileFreshnessNs = 500'000'000;
inline constexpr std::size_t kEmittedQueueCapacity = 16;

// ---------------------------------------------------------------------------------------
// The live detector table

// The detectors of one scope (the whole source or one programme) and the continuity of the
// evidence they were given.
struct LiveScope {
  bool observation_mark = false;
  std::vector<model::AlarmDetector> detectors;
  model::RepeatedContentState tracking;
};

struct LiveProgrammeEntry {
  common::ProgrammeDefinition definition;
  LiveScope scope;
};

struct LiveEntry {
  std::optional<std::string> engine_run_key;
  std::uint64_t channels = 0;
  std::uint8_t format = 0;  // 1: 24-bit
  std::uint32_t sample_rate = 0;
  LiveScope whole;
  std::vector<LiveProgrammeEntry> programmes;
  config::AudioQualityConfig settings;
  // Set by the status model: the entry's three time marks, a hold it places on the entry, the
  // blocked flag and the ready flags of the entry's items.
  std::array<std::optional<std::uint64_t>, 3> time_marks{};
  std::optional<std::string> model_hold;
  bool blocked = false;
  std::vector<bool> items_ready;
};

struct LiveDetectorTable {
  std::map<std::string, LiveEntry, std::less<>> entries;
  bool reconcile_settings = false;
};

// The entry exists for this engine run, is not held or blocked, all its items are ready and its
// time marks are at most 3 s, 0.5 s and 0.5 s old (none after now).
bool is_live_entry_current(const LiveDetectorTable& table, std::string_view source_id,
                           std::string_view engine_run_key, std::uint64_t now_ns);

// Every detector of the entry loses its evidence; pending ones fall back with the stale reason.
std::vector<model::Event> mark_live_analysis_stale(LiveDetectorTable& table,
                                                   std::string_view source_id,
                                                   std::uint64_t instant_ns);

std::vector<model::Event> reconcile_live_detectors(LiveDetectorTable& table,
                                                   std::string_view source_id,
                                                   const QualityObservation& observation,
                                                   const config::AudioQualityConfig& settings,
                                                   std::uint64_t now_ns);

// ---------------------------------------------------------------------------------------
// The source's live kernel state

using PublicationIdentity = std::pair<std::uint64_t, std::uint64_t>;

struct EmittedUpdate {
  std::optional<PublicationIdentity> publication;  // when it was queued
  ObservationOutput output;
};

// At most 16 entries, oldest first; one more only when an entry is put back in front.
class EmittedUpdateQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ >= kEmittedQueueCapacity; }
  EmittedUpdate& front() { return slots_[head_]; }
  bool push_back(EmittedUpdate entry);
  EmittedUpdate pop_front();
  void push_front(EmittedUpdate entry);
  void clear();

 private:
  std::array<EmittedUpdate, kEmittedQueueCapacity + 1> slots_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct SourcePosition {
  std::uint64_t interval_sequence = 0;
  std::uint64_t run_identity = 0;
  std::uint64_t next_start_frame = 0;
  std::uint64_t order_stamp = 0;
};

// The one-shot boundary diagnostic: armed by the capture engine, filled at most once.
struct BoundaryCapture {
  std::uint8_t kind = 0;
  common::RawClockPair clocks;
  std::optional<SourcePosition> position;
  std::uint64_t analysis_epoch = 0;
  std::uint64_t loss_generation = 0;
  std::uint64_t queue_length = 0;
  bool kernel_invalidated = false, stale_marked = false, stopped = false, poisoned = false;
};

struct BoundaryDiagnostic {
  bool armed = false;
  std::optional<BoundaryCapture> captured;
  std::optional<BoundaryCapture> stale_capture;  // the first stale observation
};

struct LiveKernelState;

// What the capture engine answers for the live side.
class LiveKernelHost {
 public:
  virtual ~LiveKernelHost() = default;
  // 0 when the source's published positions are current and bracket the instants.
  virtual int probe_published_positions(const LiveKernelState& state,
                                        common::RawClockPair clocks) = 0;
  // Hands the transitions to the status model; false when that fails.
  virtual bool forward_detector_transitions(LiveKernelState& state,
                                            std::vector<model::Event> transitions) = 0;
};

struct LiveKernelState {
  std::string source_id;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t format = 0;  // 1: 24-bit
  std::string engine_run_key;
  std::optional<PublicationIdentity> publication;
  std::uint64_t settings_revision = 0;
  config::AudioQualityConfig settings;
  LiveDetectorTable live_table;
  std::optional<SourcePosition> position;
  std::unique_ptr<AnalysisKernel> kernel;
  EmittedUpdateQueue queue;
  std::optional<EmittedUpdate> applied;
  std::uint64_t applied_count = 0;
  std::uint64_t dropped_count = 0;
  std::uint64_t stale_observations = 0;
  std::uint64_t stale_total = 0;
  std::uint64_t change_counter = 0;
  bool kernel_invalidated = false, stale_marked = false, stopped = false, poisoned = false;
  BoundaryDiagnostic boundary;
  common::ClockSource* clock = &common::system_clock_source();
};

// Refusal kinds of a queued observation.
inline constexpr std::uint8_t kRefusedObservedNs = 33;
inline constexpr std::uint8_t kRefusedObservedZero = 34;
inline constexpr std::uint8_t kRefusedSourceMismatch = 35;
inline constexpr std::uint8_t kRefusedFuture = 36;
inline constexpr std::uint8_t kRefusedSettings = 38;
inline constexpr std::uint8_t kRefusedPublication = 39;
// Diagnostic kinds of their own.
inline constexpr std::uint8_t kDiagnosticAbandon = 0;
inline constexpr std::uint8_t kDiagnosticPosition = 1;
inline constexpr std::uint8_t kDiagnosticPublication = 32;

// A decimal counter as queued observations carry it: an optional "+", digits, no overflow.
std::optional<std::uint64_t> read_observation_counter(std::string_view text);

// The observation's observed_ns, or the refusal kind.
std::expected<std::uint64_t, std::uint8_t> validate_queued_observation(const LiveKernelState& state,
                                                                       const EmittedUpdate& entry,
                                                                       std::uint64_t now_ns);

void requeue_front(EmittedUpdateQueue& queue, EmittedUpdate entry);

// Fills the boundary diagnostic once, when armed.
void capture_position_diagnostic(LiveKernelState& state, std::uint8_t kind,
                                 common::RawClockPair clocks);
void capture_apply_diagnostic(LiveKernelState& state, std::uint8_t kind,
                              common::RawClockPair clocks);

// The queue dropped, the kernel started again (once until an observation is applied), the
// detectors marked stale.
bool abandon_emitted_updates(LiveKernelState& state, std::uint64_t instant_ns,
                             LiveKernelHost& host);

bool apply_emitted_update(LiveKernelState& state, LiveKernelHost& host);

// Counts a stale observation and, once until the next application, marks the detectors stale.
bool mark_observation_stale(LiveKernelState& state, std::uint64_t observed_ns,
                            common::RawClockPair clocks, LiveKernelHost& host);

// A gap marker's effect: the queue dropped and the detectors marked stale (the kernel step has
// already started the analysis again).
bool take_gap_marker(LiveKernelState& state, LiveKernelHost& host);

// Queues one observation and applies; a full queue abandons instead.
bool take_observation(LiveKernelState& state, ObservationOutput output, LiveKernelHost& host);

// Every packet of the source first: false refuses the packet.
bool note_packet_position(LiveKernelState& state, const PacketFacts& facts, LiveKernelHost& host);

}  // namespace audio_monitor
