// The owner packet staging: everything that happens when the native engine calls back into a
// source's callback owner on its socket owner thread. A packet's lease is checked, taken over,
// its record and sample extent validated, and handed with its hold to the source's capture tail;
// gap records, decoded blocks and status reports come through the same owner. The callbacks
// answer errno values (0 accepted, 22 invalid, 89 refused), never block and release every hold
// they took; counters saturate and set the fault flag, which makes the owner retire the source.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_engine.h"
#include "common/clock.hpp"
#include "common/diagnostic.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"
#include "notifications/event.hpp"
#include "rtc/authority.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/packet_pool.hpp"

namespace rtc {

enum class RetirementCredit : std::uint8_t;
struct CallbackCheckerState;
struct CheckerLinkState;
struct OwnerKernelSlot;

// The capture tail of a source: takes a packet (with its remaining hold) or a gap record.
// 0 accepted, 255 refused fatally, any other value refused without fault. It owns the hold it
// was given in every case.
class CaptureTail {
 public:
  virtual ~CaptureTail() = default;
  virtual std::uint8_t handoff(PacketLease* lease, const NativePacketRecord& record) = 0;
};

struct StagingCounters {
  std::uint64_t callbacks = 0, gaps = 0, kernel_entries = 0, kernel_skips = 0, updates_accepted = 0,
                kernel_interruptions = 0, updates_dropped = 0, kernel_runs_published = 0,
                kernel_runs_discarded = 0, updates_overflowed = 0, checker_refusals = 0,
                tail_refusals = 0, stream_ends = 0;
};

// The last decoded block a source accepted.
struct PreviousBlock {
  std::uint64_t sequence = 0, position = 0, end = 0, start = 0;
};

// What the source's sink last refused, for the socket owner's failure report: a refused event,
// the sink error of a refused packet and its sequence, the sequence of a selected gap.
struct SinkRefusalDiagnostics {
  bool refused_event = false;
  std::optional<common::NativeSinkError> packet_refusal;
  std::optional<std::uint64_t> refused_packet_sequence;
  std::optional<std::uint64_t> selected_gap_sequence;
};

// One capture of the boundary diagnostic: why, when, and the source's counters and identity.
struct OwnerBoundarySnapshot {
  std::uint8_t reason = 0;
  common::RawClockPair clocks;
  StagingCounters counters;
  std::uint64_t interruption_sequence = 0;
  std::uint64_t generation = 0;
  std::string instance_token;
};

// Reasons of the boundary snapshot.
inline constexpr std::uint8_t kBoundaryGap = 2;
inline constexpr std::uint8_t kBoundaryOutsideWindow = 4;
inline constexpr std::uint8_t kBoundaryNoIngress = 5;
inline constexpr std::uint8_t kBoundaryIngressAhead = 6;
inline constexpr std::uint8_t kBoundaryTooOld = 7;
inline constexpr std::uint8_t kBoundaryStreamEnd = 37;

// The one-shot boundary diagnostic of a source (switched on by the environment): it waits for
// the first packet, is then armed, and each snapshot slot is filled at most once. The first
// interruption of the analysis (or the stream's end) releases what it published.
struct OwnerBoundaryDiagnostic {
  enum class State : std::uint8_t { WaitingFirstPacket = 0, Armed = 1, Off = 2 };
  State state = State::Off;
  common::RawClockPair first_clocks;
  std::uint64_t first_packet = 0;
  std::uint64_t first_engine_word = 0;
  std::optional<OwnerBoundarySnapshot> boundary;
  std::optional<OwnerBoundarySnapshot> checker_refusal;
  bool released = false;
};

// The context the engine hands back to every callback of one source. It lives in one heap block
// owned by its PreparedNative until the engine object is destroyed.
struct CallbackOwner {
  config::SourceConfig source;
  config::AudioQualityConfig analysis;
  std::string source_id;
  bool episodes_reserved = false;
  std::vector<notifications::AlarmEvent> initial_events;
  std::uint32_t source_count = 1;
  std::string instance_token;  // empty until bound
  NativeSinkFn packet_callback = nullptr;
  std::unique_ptr<std::array<std::uint64_t, 64>> analysis_table;  // Analysed sources: all empty
  std::atomic<std::uint64_t> closed_word{0};
  bool sink_quarantined = false;
  bool shut = false;
  std::uint64_t close_marker = 0;  // non-zero while a close of the source is under way

  std::shared_ptr<const AuthorityRecord> authority;
  std::uint64_t generation = 0;
  bool fault = false, stopped = false, counter_overflow = false, interrupted_once = false,
       interrupted = false;
  std::uint64_t interruption_sequence = 0;
  StagingCounters counters;
  CaptureTail* tail = nullptr;
  std::shared_ptr<CheckerLinkState> checker_link;  // none when the source has no PCM checker
  std::function<RetirementCredit()> retirement_credit;
  std::optional<PreviousBlock> previous_block;
  bool stream_finished = false;
  common::ClockSource* clock = &common::system_clock_source();
  SinkRefusalDiagnostics sink_diagnostics;
  std::shared_ptr<CallbackCheckerState> checker;  // the PCM checker binding side
  std::shared_ptr<OwnerKernelSlot> kernel;         // none: the source is not analysed here
  OwnerBoundaryDiagnostic boundary;
};

// Fills the boundary slot once, while the diagnostic is armed.
void capture_boundary_snapshot(CallbackOwner& owner, std::uint8_t reason,
                               common::RawClockPair clocks);

// Callback answers.
inline constexpr int kCallbackAccepted = 0;
inline constexpr int kCallbackInvalid = 22;  // EINVAL
inline constexpr int kCallbackRefused = 89;  // ECANCELED

// The packet callback: a packet with its lease, or a gap record without one.
int accept_native_packet(CallbackOwner* owner, PacketLease* lease,
                         const NativePacketRecord* record);

// The staging of one validated packet; the lease is consumed in every case.
int stage_owner_packet(CallbackOwner& owner, PacketLease lease, const NativePacketRecord& record);

// The engine's sink function for a source whose sink owner is its CallbackOwner: the engine's
// buffer becomes the lease (only a lease of a pool is taken over), its descriptor the record.
int native_packet_sink(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* descriptor);

// The decoded-block callback: checked, continuity kept, and always answered 89.
int accept_engine_block(void* owner, const NativePcmBlockHeader* header, const std::uint8_t* bytes,
                        std::size_t length, const NativePcmBlockDescriptor* descriptor);

// The status callback: 22 without its arguments, 89 once the owner is closed, else 0.
int report_sink_open(void* owner, const NativeStatusReport* report);

// Records the end of the source's stream once (the first time also publishing the interruption
// of its analysis); false when a counter is exhausted or the interruption is refused.
bool finish_source_stream(CallbackOwner& owner);

// Marks the source's analysis interrupted (the first time also advancing the interruption
// sequence); false when a counter is exhausted.
bool mark_interrupted(CallbackOwner& owner);

}  // namespace rtc
