// The socket owner loop: one thread "rtc-io-N" per owner builds its packet pool, prepares its
// sources, reports readiness once, then turns: one pending reply out, one command in, one
// receive step, and a park of the poll interval when a turn did nothing. The owner state, its
// pool, sockets and lanes belong to the owner thread alone; it shares only its rings, its
// OwnerControl and the runtime's run flag. Whatever ends the loop, the owner raises the run
// flag to stopping, retires its sources and leaves one OwnerExitReport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/checker_lane.hpp"
#include "rtc/local_facade.hpp"
#include "rtc/local_runtime.hpp"
#include "rtc/local_shards.hpp"
#include "rtc/local_source_runtime.hpp"
#include "rtc/native_source.hpp"
#include "rtc/owner_timing.hpp"
#include "rtc/packet_pool.hpp"
#include "rtc/receive_step.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

// ----- fixed sentences -----------------------------------------------------------------------

inline constexpr std::string_view kPacketPoolBudget = "packet pool budget";
inline constexpr std::string_view kPacketSlotAllocation = "packet slot allocation";
inline constexpr std::string_view kPacketPayloadAllocation = "packet payload allocation";
inline constexpr std::string_view kMissingPoolWitness = "missing original pool witness";
inline constexpr std::string_view kInvalidCheckerOwnerGeometry = "invalid checker owner geometry";
inline constexpr std::string_view kPreparationAfterStartup = "source preparation after startup";
inline constexpr std::string_view kRetiredLaneAllocation =
    "source retired-lane allocation exceeds admitted records";
inline constexpr std::string_view kInitialEventLaneFull =
    "initial typed event lane full; original publications retained";
inline constexpr std::string_view kStartupStopped =
    "startup stopped before preparation acknowledgement";
inline constexpr std::string_view kReadinessConsumerClosed = "readiness consumer closed";
inline constexpr std::string_view kReplyConsumerClosed = "reply consumer closed/exhausted";
inline constexpr std::string_view kCommandReturnExhausted = "command return exhausted";
inline constexpr std::string_view kCommandProducerClosed = "command producer closed";
inline constexpr std::string_view kDuplicateActivation = "duplicate activation";
inline constexpr std::string_view kGrantNotInstalled =
    "owner acknowledged without installing original grant";
inline constexpr std::string_view kCommandBeforeActivation = "command before activation";
inline constexpr std::string_view kCommandClaimExhausted = "command claim exhausted";
inline constexpr std::string_view kOwnerPanicked = "owner panicked; no native retirement proof";
inline constexpr std::string_view kOwnerPanickedInRetirement =
    "owner panicked during retirement; no native retirement proof";
inline constexpr std::string_view kDuplicateSource = "duplicate source";
inline constexpr std::string_view kInvalidSourceRegistration = "invalid source registration";
inline constexpr std::string_view kInvalidReadOrigin = "invalid read publication origin";
inline constexpr std::string_view kActivationHandedBack = "source activation identity mismatch";

// Exit stages.
enum class OwnerExitStage : std::uint8_t {
  Stopped = 0,
  Activation = 1,
  Command = 2,
  Receive = 3,
  Retirement = 4,
  RingClosed = 5,
  ReplyRing = 6,
  CounterExhausted = 7,
  Panicked = 8,
};

// Command kinds with their own timing tag, and the replies the loop itself makes.
inline constexpr std::uint64_t kLocalSnapshotCommand = 22;
inline constexpr std::uint64_t kQualityReadCommand = 13;
inline constexpr std::uint64_t kLocalSnapshotReply = 20;
// The marker's flag word: bit 0 says that the command producer closed.
inline constexpr std::uint64_t kOwnerMarkerKind = kOwnerStopKind;
inline constexpr std::uint64_t kMarkerProducerClosed = 1;
// The reply to a command kind this owner has no handler for.
inline constexpr std::uint64_t kOwnerCommandUnavailableReply = ~std::uint64_t{0} - 2;

// Timing tag of a command kind: 1 local snapshot, 2 quality read, 3 every other.
std::uint8_t owner_command_tag(std::uint64_t kind);

// ----- shared records ------------------------------------------------------------------------

// The record the owner shares with the control side. The owner writes the two counters (single
// writer, release stores); the control side reads them with acquire loads.
struct OwnerControl {
  std::atomic<std::uint64_t> commands_claimed{0};
  std::atomic<std::uint64_t> replies_returned{0};
  std::atomic<std::uint64_t> published_word{0};
  OwnerStopFlag stop;  // raised by the control side to stop the owner, and by the owner at its end
};

// The activation grant of one owner: one grant per source, in source order.
struct ActivationGrantList {
  std::vector<ActivationGrant> grants;
};

// One prepared source as the readiness report lists it.
struct ReadinessEntry {
  std::string source_id;
  std::string instance_token;  // the engine's second identity of the source
  std::uint64_t source_binding = 0;
  std::uint64_t registration_sequence = 0;
  PreparedIdentity identity;
  bool operator==(const ReadinessEntry&) const = default;
};

// The one record of the readiness ring.
struct OwnerReadinessReport {
  std::vector<ReadinessEntry> entries;
  std::optional<std::string> startup_failure;
  TopologyRef runtime;
  std::uint64_t owner = 0;
  std::thread::id owner_thread;
  std::uint64_t published_word = 0;
};

// ----- the packet pool -----------------------------------------------------------------------

struct BuiltPacketPool {
  PacketPool pool;
  std::shared_ptr<const PacketPoolWitness> witness;
  bool witness_taken = false;
};

// The bytes a pool accounts: slots × (datagram bytes + one slot record) + the pool record; none
// when it overflows 64 bits.
std::optional<std::uint64_t> packet_pool_bytes(std::uint64_t packet_slots,
                                               std::uint64_t datagram_bytes);

// Every slot allocated now, zero-filled; "packet pool budget" unless 1 <= datagram_bytes <=
// 65,536, at least one slot, and the accounted bytes fit in pool_bytes.
std::expected<BuiltPacketPool, std::string> build_packet_pool(std::uint64_t packet_slots,
                                                              std::uint64_t datagram_bytes,
                                                              std::uint64_t pool_bytes);

// ----- the owner state -----------------------------------------------------------------------

// A source's registration with its PCM checker thread (owners with a checker attachment).
struct CheckerRegistration {
  std::string source_id;
  std::uint64_t checker = 0;
  std::uint64_t edge = 0;
  bool installed = false;
  bool paused = false;
  bool remove_sent = false;
  bool returned = false;
};

// One source's slot in the owner: its state, its lane's producer end (held here until the
// source's publisher takes it), its grant slot and its read publication origin.
struct OwnerSourceSlot {
  std::unique_ptr<OwnerSourceState> state;
  SpscProducer<SourceRuntimeEvent> publisher;
  std::size_t lane = 0;
  std::optional<ActivationGrant> grant;
  std::uint64_t grant_word = 0;
  std::uint64_t origin_word = 0;
  std::uint64_t origin_sequence = 0;
};

struct OwnerCommandState;  // source_native_close

// The owner's state, owned by the owner thread for its whole life.
struct IoOwner {
  std::uint64_t owner = 0;
  std::thread::id thread;
  std::shared_ptr<RuntimeTopology> runtime;
  std::shared_ptr<const AlarmProcessIdentity> alarm_process;
  ReceiveOwner receive;  // the pool, the activated and startup-incomplete flags, the shard
  std::shared_ptr<const PacketPoolWitness> pool_witness;
  // The checker owner state: a lane to every checker thread (its ring ends and the entries
  // awaiting acknowledgement) and their sizing.
  std::vector<OwnerCheckerLane> checker_lanes;
  std::uint64_t checker_runtime_identity = 0;
  std::uint64_t checker_sizing_a = 0;
  std::uint64_t checker_sizing_b = 0;
  std::vector<CheckerRegistration> registrations;
  std::vector<OwnerSourceSlot> sources;  // in preparation order
  OwnerPublications publications;        // lanes, pending slots, retired flags, event ring
  std::uint64_t installed_sources = 0;
  bool udp_shard = false;
  std::optional<std::string> startup_failure;
  std::shared_ptr<const OwnerTiming> timing_copy;  // taken just before the current command
  std::shared_ptr<OwnerCommandState> commands;      // made by the first command that needs it
};

// The steps of the loop that other parts of the runtime provide. An empty hook takes the
// built-in step named beside it.
struct OwnerLoopHooks {
  // prepare_source
  std::function<std::expected<ReadinessEntry, std::string>(IoOwner&, SourceLaunchRecord&,
                                                           std::uint64_t publication_depth)>
      prepare;
  // Adjusts a source's native preparation inputs (the capture tail, the engine, a clock).
  std::function<void(PreparationInputs&)> preparation_inputs;
  // The capture authority of a freshly prepared source; without one the source never receives.
  std::function<std::shared_ptr<const AuthorityRecord>(const OwnerSourceState&)> authority;
  // The callback-owner service of the start-up wait: true once the preparation is
  // acknowledged. Built in: the checker lanes are served, true once every checker install
  // has been acknowledged.
  std::function<std::expected<bool, std::string>(IoOwner&)> callback_owner_service;
  // install_activation; takes the grants out of the slot when it installs them.
  std::function<std::expected<void, std::string>(IoOwner&, std::shared_ptr<ActivationGrantList>&)>
      activate;
  // The owner command execution. Built in: the owner command handler (the local snapshot is
  // its source read, reply 20 with the timing copy); a kind it has no case for gets the reply
  // kOwnerCommandUnavailableReply.
  std::function<std::expected<OwnerReply, std::string>(IoOwner&, const OwnerCommand&)>
      apply_command;
  // receive_step
  std::function<std::expected<bool, std::string>(IoOwner&)> receive;
  // finish_owner
  std::function<std::expected<OwnerRetirement, std::string>(IoOwner&)> retire;
  // The environment (tests give their own); empty: the process's.
  std::function<const char*(const char*)> getenv;
};

// Everything a socket owner thread is started with.
struct OwnerLoopArgs {
  std::uint64_t pass_through = 0;
  std::shared_ptr<RuntimeTopology> runtime;  // holds the run flag
  std::uint64_t owner = 0;
  std::shared_ptr<OwnerControl> control;
  std::shared_ptr<WakeSignal> park;  // the owner's park; the control side wakes it
  SpscConsumer<OwnerCommand> commands;
  SpscProducer<OwnerReply> replies;
  SpscProducer<OwnerReadinessReport> readiness;
  SpscProducer<RuntimeEvent> events;
  OwnerDescriptor descriptor;
  std::chrono::nanoseconds poll_interval{std::chrono::milliseconds(1)};
  OwnerLoopHooks hooks;
};

// The owner thread's whole life; never returns without its exit report. An exception that
// escapes is stage 8 without retirement.
OwnerExitReport run_owner(OwnerLoopArgs args);

// ----- source runtime steps on the owner ---------------------------------------------------

// Places, prepares and registers one source of the owner; its readiness entry or the first
// refusal's text. On a refusal nothing of the source stays registered.
std::expected<ReadinessEntry, std::string> prepare_source(IoOwner& owner,
                                                          SourceLaunchRecord& record,
                                                          std::uint64_t publication_depth,
                                                          const OwnerLoopHooks& hooks = {});

// Installs the activation grants and makes the owner's UDP shard. A preflight refusal leaves
// the grants in the slot untouched; success empties it.
std::expected<void, std::string> install_activation(IoOwner& owner,
                                                    std::shared_ptr<ActivationGrantList>& slot);

}  // namespace rtc
