// The runtime handle's side of the socket owners and the funding calculators of capture
// structures. Only the control thread submits on an owner's command lane (single producer); the
// owner drains it between packets. A submit never blocks, never allocates and answers one of
// four outcomes with the command handed back unless it was sent. The calculators are pure
// functions of counts, each sum checked, each refusal its own fixed sentence.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/stop_flag.hpp"
#include "rtc/local_shards.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

// ---------------------------------------------------------------------------------------------
// Owner commands and replies

inline constexpr std::size_t kOwnerCommandWords = 6;
// Command kinds the owner loop itself answers.
inline constexpr std::uint64_t kOwnerActivateKind = ~std::uint64_t{0};
inline constexpr std::uint64_t kOwnerStopKind = ~std::uint64_t{0} - 1;

struct ActivationGrantList;  // the grants of one owner's activation (local_owner_loop)
struct OwnerTiming;          // owner_timing

// The owned record a command or reply carries beyond its words (a control, a ticket, a read);
// the command's kind names its type.
struct OwnerPayload {
  virtual ~OwnerPayload() = default;
};

// The fixed-size command record of one ring slot; what its words mean belongs to the command's
// kind. Trivially copyable, so a slot holds it by value.
// A command that hands over owned records (the activation's grant list) carries them in
// `grants`; the record travels with the command and comes back with it when it is not sent.
struct OwnerCommand {
  std::uint64_t kind = 0;
  std::uint64_t claim_sequence = 0;
  std::array<std::uint64_t, kOwnerCommandWords> words{};
  std::shared_ptr<ActivationGrantList> grants;
  std::shared_ptr<OwnerPayload> payload;
};

// One reply per command, carrying the command's claim sequence. The local snapshot reply
// carries the owner's timing copy when timing is on.
struct OwnerReply {
  std::uint64_t kind = 0;
  std::uint64_t claim_sequence = 0;
  std::array<std::uint64_t, kOwnerCommandWords> words{};
  std::shared_ptr<const OwnerTiming> timing;
  std::shared_ptr<OwnerPayload> payload;
};

// A counting wake-up the owner parks on when idle; signalled once per command. One thread
// signals (the control thread, the lane's only producer), so the count moves by a plain store
// and the kernel is asked to wake the owner only while it says it is parked. A wake-up may
// arrive before the park (it is then taken at once); a signal that races with the owner's park
// can at worst wait for the park's time-out, which the owner keeps at its poll interval.
class WakeSignal {
 public:
  void signal() {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (parked_.load(std::memory_order_acquire)) wake();
  }
  // Takes every signal given so far, parking up to `timeout` while there is none; 0 when the
  // time ran out.
  std::uint32_t take_for(std::chrono::nanoseconds timeout);
  // The signals given so far and not taken, without waiting.
  std::uint32_t pending() const { return count_.load(std::memory_order_acquire); }

 private:
  void wake();
  std::atomic<std::uint32_t> count_{0};
  std::atomic<bool> parked_{false};
};

struct OwnerLane {
  SpscProducer<OwnerCommand> commands;
  std::shared_ptr<OwnerStopFlag> stop;
  std::shared_ptr<WakeSignal> wake;  // optional
  std::uint64_t commands_sent = 0;
  bool admitted = false;
};

struct RuntimeHandle {
  std::vector<OwnerLane> lanes;  // in owner index order
  std::shared_ptr<RuntimeTopology> topology;
};

enum class SubmitOutcome : std::uint8_t { Sent, Full, Closed, Unavailable };

struct SubmitResult {
  // Written constructors: an implicit one value-initialises the whole record, 64 bytes of an
  // empty command included, on every Sent.
  SubmitResult() {}
  explicit SubmitResult(SubmitOutcome sent_or_not) : outcome(sent_or_not) {}
  SubmitResult(SubmitOutcome refused, const OwnerCommand& handed_back)
      : outcome(refused), command(handed_back) {}

  SubmitOutcome outcome = SubmitOutcome::Unavailable;
  std::optional<OwnerCommand> command;  // every outcome but Sent hands it back
};

// Never blocks: Closed when the runtime is not running, any owner stops or the owner's consumer
// is gone; Unavailable for no such owner, a lane not admitted or stopping, or an exhausted
// counter; Full when the ring has no slot now.
SubmitResult submit_owner_command(RuntimeHandle& handle, std::uint64_t owner, OwnerCommand command);

struct OwnerBindingRequest {
  TopologyRef topology;
  std::uint64_t owner = 0;
  std::thread::id owner_thread;
};

struct OwnerBinding {
  TopologyRef topology;
  std::uint64_t owner = 0;
  std::thread::id owner_thread;
  std::shared_ptr<const OwnerStopFlag> stop;
};

std::optional<OwnerBinding> bind_owner(const RuntimeHandle& handle,
                                       const OwnerBindingRequest& request);

// ---------------------------------------------------------------------------------------------
// The local runtime's state record

struct LocalRuntimeState {
  std::uint64_t owners = 0;
  std::uint64_t sources = 0;
  std::uint64_t native_bytes = 0;
  std::uint64_t fixed_bytes = 0;
  std::uint64_t generation = 0;
  bool closed = false;
};

struct LocalRuntime {
  common::PoisonMutex<LocalRuntimeState> state;
  std::shared_ptr<const void> current_generation;
  common::StopFlag stop_requested;
  common::StopFlag stop_confirmed;
};

struct RuntimeStateCopy {
  LocalRuntimeState state;
  std::shared_ptr<const void> generation;
};

// A copy taken without waiting; none while the lock is busy or poisoned, the runtime is closed
// or either stop flag is set.
std::optional<RuntimeStateCopy> snapshot_runtime_state(LocalRuntime& runtime);

// ---------------------------------------------------------------------------------------------
// Funding calculators

inline constexpr std::string_view kStreamLaneFundingOverflow = "stream lane funding overflow";
inline constexpr std::string_view kStreamSlotFundingOverflow = "stream slot funding overflow";
inline constexpr std::string_view kStreamTotalFundingOverflow = "stream total funding overflow";
inline constexpr std::string_view kSourceTailBridgeOverflow = "source tail bridge overflow";
inline constexpr std::string_view kCaptureTailBridgeOverflow =
    "capture tail bridge geometry overflow";
inline constexpr std::string_view kCaptureRetainedProofOverflow =
    "capture retained proof sum overflow";
inline constexpr std::string_view kLifecycleAggregateOverflow = "lifecycle aggregate overflow";

struct QuotaScopeGeometry {
  std::uint64_t control_a = 0;     // R1
  std::uint64_t control_b = 0;     // R2
  std::uint64_t metadata_a = 0;    // R3
  std::uint64_t metadata_b = 0;    // R4
  std::uint64_t scope_buffer = 0;  // 264, the size of one scope buffer
  std::uint64_t metadata_c = 0;    // R6
  std::uint64_t scope_region = 0;  // R7
  std::uint64_t total = 0;
};

// Region sizes of a source's quota scope: identity length, scope index i (1 <= i < n) and scope
// count n (below 2^60); none on any other input or an overflow.
std::optional<QuotaScopeGeometry> quota_scope_geometry(std::uint64_t identity_length,
                                                       std::uint64_t index, std::uint64_t count);

std::expected<std::uint64_t, std::string> stream_funding(std::uint64_t lanes, std::uint64_t slots,
                                                         std::uint64_t extra);
// The funding of a source tail bridge for `outputs` outputs (1 to 129).
std::expected<std::uint64_t, std::string> source_tail_bridge_funding(std::uint64_t outputs);
// Adds one retained proof to `retained_proof_sum` and raises `largest` to this bridge's funding.
std::expected<void, std::string> capture_tail_bridge_funding(std::uint64_t outputs,
                                                             std::uint64_t& retained_proof_sum,
                                                             std::uint64_t& largest);
// Kinds 2 to 5 sum the first 2 to 5 counts, any other kind all six.
std::expected<std::uint64_t, std::string> lifecycle_aggregate(
    const std::array<std::uint64_t, 6>& counts, std::uint64_t kind);

}  // namespace rtc
