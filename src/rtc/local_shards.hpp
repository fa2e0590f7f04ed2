// Where every capture source lives: its socket owner, its recorder shard and its checker slot, a
// pure function of its identity and the runtime topology (FNV-1a 64 over a domain byte and the
// identity), so no thread needs a table. Built on it: registration of added sources, the one
// outstanding mutation window with its tokens and grants, the owner-to-shard lane rings and their
// scan, precharged metadata slots, commit bounds, the shard event counters and the recorder
// entry credit test. The topology is immutable once built apart from its run byte; everything
// else names the one thread that may call it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "rtc/spsc.hpp"

namespace config {
struct SourceConfig;
}

namespace rtc {

struct CaptureSourceBinding;
struct OwnerSourceState;

// ---------------------------------------------------------------------------------------------
// Topology and placement

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
inline constexpr std::uint8_t kOwnerDomain = 0x01;
inline constexpr std::uint8_t kShardDomain = 0x02;
inline constexpr std::uint8_t kCheckerDomain = 0x03;

inline constexpr std::string_view kMissingFixedTopology = "missing fixed topology";
inline constexpr std::string_view kMissingOriginalTopology = "missing original topology";
inline constexpr std::string_view kEmptySourceIdentity = "empty source identity";
inline constexpr std::string_view kDifferentOwner = "source belongs to a different I/O owner";
inline constexpr std::string_view kLaneOverflow = "lane overflow";
inline constexpr std::string_view kRegistrationExhausted = "RTC registration exhausted";
inline constexpr std::string_view kForeignOrExpiredMutation = "foreign/expired local mutation";
inline constexpr std::string_view kMutationOutstanding = "local mutation unavailable/outstanding";
inline constexpr std::string_view kMutationSequenceExhausted = "mutation sequence exhausted";

// 64-bit FNV-1a over one domain byte followed by the identity's bytes.
constexpr std::uint64_t fnv1a_64(std::uint8_t domain, std::string_view identity) {
  std::uint64_t h = (kFnvOffsetBasis ^ domain) * kFnvPrime;
  for (const char c : identity) h = (h ^ static_cast<std::uint8_t>(c)) * kFnvPrime;
  return h;
}

// The run byte of a runtime: 0 before GO, 1 running, 2 stopping. Only the control side raises it
// to 1; any owner, the supervisor or a failed start sets 2.
enum class RunState : std::uint8_t { BeforeGo = 0, Running = 1, Stopping = 2 };

// The runtime's fixed topology, shared read-only by every capture thread.
class RuntimeTopology {
 public:
  // A constructed topology, or the reason it cannot be: zero counts or a product past 64 bits.
  static std::expected<std::shared_ptr<RuntimeTopology>, std::string> make(
      std::uint64_t owners, std::uint64_t shards,
      std::optional<std::string> runtime_identity = std::nullopt);

  std::uint64_t owners() const { return owners_; }
  std::uint64_t shards() const { return shards_; }
  const std::optional<std::string>& runtime_identity() const { return runtime_identity_; }

  RunState state() const { return static_cast<RunState>(state_.load(std::memory_order_acquire)); }
  bool running() const { return state() == RunState::Running; }
  // 0 -> 1 only; false when the runtime is not before GO any more.
  bool start_running();
  void stop() {
    state_.store(static_cast<std::uint8_t>(RunState::Stopping), std::memory_order_release);
  }

 private:
  RuntimeTopology(std::uint64_t owners, std::uint64_t shards, std::optional<std::string> identity)
      : owners_(owners), shards_(shards), runtime_identity_(std::move(identity)) {}
  std::uint64_t owners_;
  std::uint64_t shards_;
  std::optional<std::string> runtime_identity_;
  std::atomic<std::uint8_t> state_{0};
};
using TopologyRef = std::shared_ptr<const RuntimeTopology>;

struct SourcePlacement {
  std::uint64_t owner = 0;
  std::uint64_t shard = 0;
  bool operator==(const SourcePlacement&) const = default;
};

// From counts alone (the launch plan): owner and recorder lane, or "empty source identity".
// The counts must not be 0.
std::expected<SourcePlacement, std::string> place_source(std::uint64_t owners, std::uint64_t lanes,
                                                         std::string_view identity);
// Against a topology, for the owner that asks: "missing fixed topology", "empty source
// identity", "source belongs to a different I/O owner".
std::expected<SourcePlacement, std::string> place_source(const RuntimeTopology* topology,
                                                         std::uint64_t asking_owner,
                                                         std::string_view identity);
// The placement without an asking owner; an absent topology is "missing original topology".
std::expected<SourcePlacement, std::string> place_in_topology(const RuntimeTopology* topology,
                                                              std::string_view identity);
// The recorder's route of a source bound on `owner`: its shard.
std::expected<std::uint64_t, std::string> place_recorder_route(const RuntimeTopology* topology,
                                                               std::uint64_t owner,
                                                               std::string_view identity);
// The checker slot of a source among `slots` (at least 1).
std::uint64_t checker_slot(std::string_view route_bytes, std::uint64_t slots);

// The sources of one shard among the recorder's two lists; "async output count overflow".
std::expected<std::uint64_t, std::string> count_shard_sources(std::span<const std::string> first,
                                                              std::span<const std::string> second,
                                                              const RuntimeTopology* topology,
                                                              std::uint64_t shard);

// One more registration, or "RTC registration exhausted" with the counter unchanged.
std::expected<std::uint64_t, std::string> next_registration(std::uint64_t& counter);

// Binary search of identities sorted byte-wise (shorter first on a common prefix): found and
// its index, or not found and the insertion index.
std::pair<bool, std::size_t> find_by_identity(std::span<const std::string> sorted,
                                              std::string_view identity);

// ---------------------------------------------------------------------------------------------
// Mutation windows, tokens and grants

// The stop flag of one socket owner, shared by its lane, its mutation windows and the owner.
struct OwnerStopFlag {
  std::atomic<bool> stopping{false};
  void raise() { stopping.store(true, std::memory_order_release); }
  bool raised() const { return stopping.load(std::memory_order_acquire); }
};
using OwnerStopFlags = std::vector<std::shared_ptr<OwnerStopFlag>>;

// The mutation window of one transaction. At most one lives per runtime at a time; the
// transaction identity is the runtime's mutation sequence (1 for its first window).
struct LocalMutationControl {
  OwnerStopFlags owner_stops;
  std::uint64_t deadline_ns = 0;  // uptime clock; the window is expired at this instant
  TopologyRef topology;
  std::uint64_t transaction = 0;
  std::atomic<bool> closed{false};
  void close() { closed.store(true, std::memory_order_release); }
};
using MutationControlRef = std::shared_ptr<const LocalMutationControl>;

// What one owner's thread presents to act inside a window.
struct LocalMutationToken {
  TopologyRef topology;
  std::uint64_t owner = 0;
  std::thread::id owner_thread;  // default: no thread, never passes
};

// Held for the duration of one mutation.
struct LocalMutationGrant {
  MutationControlRef control;
  TopologyRef topology;
  std::uint64_t owner = 0;
  std::thread::id owner_thread;
};

std::expected<LocalMutationGrant, std::string> check_local_mutation(
    const LocalMutationToken& token, const MutationControlRef& control,
    common::ClockSource& clock = common::system_clock_source());
// The window's own checks without the thread and token: open, before its deadline, running and
// no owner stopping.
bool mutation_window_open(const LocalMutationControl& control, common::ClockSource& clock);
bool mutation_covers_source(const LocalMutationGrant& grant, const MutationControlRef& control,
                            std::string_view identity);
bool token_covers_source(const LocalMutationGrant& grant, const LocalMutationToken& token,
                         std::string_view identity);

// What registration and the mutation window use of the local runtime; owned by the thread that
// owns the runtime state.
struct MutationRuntime {
  TopologyRef topology;
  OwnerStopFlags owner_stops;
  std::vector<std::shared_ptr<std::atomic<bool>>> owner_live;  // set while the owner runs
  std::uint64_t registration_counter = 0;
  std::uint64_t mutation_sequence = 0;
  // The last window issued, not kept alive by the runtime: expired once every holder let go.
  std::weak_ptr<const LocalMutationControl> last_mutation;
};

std::expected<MutationControlRef, std::string> reserve_local_mutation(
    MutationRuntime& runtime, std::uint64_t deadline_ns,
    common::ClockSource& clock = common::system_clock_source());
bool mutation_valid_for_source(const MutationRuntime& runtime, const MutationControlRef& control,
                               std::uint64_t asking_owner, std::string_view identity,
                               common::ClockSource& clock = common::system_clock_source());

struct Registration {
  std::uint64_t owner = 0;
  std::uint64_t registration_sequence = 0;
  MutationControlRef mutation;
};
std::expected<Registration, std::string> register_source(
    MutationRuntime& runtime, std::string_view identity, std::uint64_t deadline_ns,
    common::ClockSource& clock = common::system_clock_source());

inline constexpr std::string_view kSourceOwnerUnavailable = "actual source owner unavailable";
inline constexpr std::string_view kRecorderSourceAbsent = "actual recorder source absent";

// What the lookup of a recorded source reads of its socket owner.
struct RecorderSourceOwner {
  std::thread::id thread;
  bool running = false;
  bool stopping = false;
  const RuntimeTopology* topology = nullptr;
  std::uint64_t index = 0;
  std::optional<std::span<OwnerSourceState* const>> live_shard;  // once activated
  std::span<OwnerSourceState* const> dormant;
};

// On the owner's own thread: the owner's record of the source, from its live shard when it has
// one, else from its dormant list. "actual source owner unavailable" off the thread or while
// the owner is not running; the placement texts; "actual recorder source absent".
std::expected<OwnerSourceState*, std::string> find_recorder_source(const RecorderSourceOwner& owner,
                                                                   std::string_view identity);

// ---------------------------------------------------------------------------------------------
// Lanes between owners and recorder shards

struct LaneItem {
  std::uint8_t tag = 0;
  std::shared_ptr<const std::string> identity;
  std::uint64_t sequence = 0;
  std::uint64_t pushed_ns = 0;  // 0 while diagnostics are off
  std::array<std::uint64_t, 4> values{};
};

inline constexpr std::uint8_t kLaneSlotEmpty = 2;
struct LaneSlot {
  LaneItem item;
  std::uint8_t kind = 0;  // kLaneSlotEmpty: no item
  std::uint32_t word = 0;
  std::uint16_t half = 0;
};

class ShardEventCounters;

// The producing end of one owner's lane into one shard.
struct LaneProducer {
  SpscProducer<LaneSlot> ring;
  TopologyRef topology;
  std::uint64_t shard = 0;
  std::size_t identity_bound = 64;
  std::uint64_t next_sequence = 0;
  std::thread::id producer_thread;
};

// Writes the item, or hands it back (wrong thread, identity too long, sequence exhausted, no
// topology, another shard's source, ring full or closed). Counts kinds 12 (pushed) and 13
// (handed back) when counters are given.
std::expected<void, LaneItem> push_lane_item(LaneProducer& lane, LaneItem item,
                                             ShardEventCounters* counters = nullptr);

// The consuming side of one shard: every owner's ring, scanned round robin.
struct LaneScan {
  std::vector<SpscConsumer<LaneSlot>> rings;
  std::size_t cursor = 0;
};
// One visit per ring from the cursor; the oldest slot of the first ring holding an item, with
// the ring's index. Slots of kind 2 are consumed and skipped.
std::optional<std::pair<std::size_t, LaneSlot>> next_pending_ring(LaneScan& scan);

// ---------------------------------------------------------------------------------------------
// Precharged metadata slots

inline constexpr std::string_view kPrechargedTooSmall = "precharged metadata slot too small";
inline constexpr std::string_view kPrechargedInUse = "precharged metadata slot remains in use";

struct PrechargedMetadataSlot {
  std::vector<std::uint8_t> storage;
  std::uint64_t capacity = 0;
  std::atomic<bool> busy{false};
};
// The header every claimed payload carries in the slot.
struct PrechargedSlotHeader {
  std::uint64_t payload_bytes = 0;
  std::uint64_t generation = 0;
};

enum class PrechargedRefusal : std::uint8_t { InvalidInput, WouldBlock };
struct PrechargedFailure {
  PrechargedRefusal kind;
  std::string message;
};

std::shared_ptr<PrechargedMetadataSlot> new_precharged_slot(std::vector<std::uint8_t> buffer,
                                                            std::uint64_t capacity);
// The guard holds the slot busy until it is dropped.
using PrechargedGuard = std::shared_ptr<PrechargedMetadataSlot>;
std::expected<PrechargedGuard, PrechargedFailure> claim_precharged_metadata_slot(
    const std::shared_ptr<PrechargedMetadataSlot>& slot, std::uint64_t payload_bytes);

// ---------------------------------------------------------------------------------------------
// Commit bounds

inline constexpr std::uint64_t kDefaultCommitBound = 32;
// Sizes of one commit slot and of one source's commit record in a lane.
inline constexpr std::uint64_t kCommitSlotBytes = 64;
inline constexpr std::uint64_t kSourceCommitRecordBytes = 96;

// Adds a source's commit bytes to a lane total when the source belongs to that lane: bound 32,
// or the bound its commit geometry lists (1 or 32; "invalid source commit bound"); "commit sum
// overflow".
std::expected<void, std::string> add_commit_bound(std::uint64_t& lane_total,
                                                  const RuntimeTopology& topology,
                                                  std::uint64_t lane, std::string_view identity,
                                                  std::optional<std::uint64_t> listed_bound);

inline constexpr std::string_view kCommitDeclarationChanged =
    "commit geometry source declaration changed before admission";
inline constexpr std::string_view kCommitGenerationChanged =
    "original commit geometry generation changed";
inline constexpr std::string_view kCommitSourceChanged =
    "original commit geometry source retired or changed";

// add_commit_bound for a source as it is installed: the installed binding's bound (1 for decoded
// PCM, 32 otherwise) when there is one, refused when its settings are no longer the declared
// ones; 32 for a source not installed.
std::expected<void, std::string> add_installed_commit_bound(std::uint64_t& lane_total,
                                                            const RuntimeTopology& topology,
                                                            std::uint64_t lane,
                                                            const config::SourceConfig& declared,
                                                            const CaptureSourceBinding* installed);

// One source a commit geometry was planned with: its bound, its binding and the binding's
// counter at planning time.
struct CommitGeometrySource {
  std::string identity;
  std::uint64_t bound = kDefaultCommitBound;
  std::shared_ptr<const CaptureSourceBinding> binding;
  std::uint64_t planned_counter = 0;
};

// What a commit geometry's bounds stay valid for: a deadline, the generation it was planned
// under, and its listed sources.
struct CommitGeometryWitness {
  std::uint64_t deadline_ns = 0;  // uptime clock; invalid from this instant
  std::shared_ptr<const std::atomic<std::uint64_t>> generation;
  std::uint64_t planned_generation = 0;
  std::vector<CommitGeometrySource> sources;  // linear lookup: a geometry lists few sources
};

// The bound of a source in the geometry (32 when unlisted); "original commit geometry generation
// changed" past the deadline or after the generation moved; "original commit geometry source
// retired or changed" for a listed source that is retired, not running, closing, or whose
// counter moved.
std::expected<std::uint64_t, std::string> commit_bound_of(
    const CommitGeometryWitness& geometry, std::string_view identity,
    common::ClockSource& clock = common::system_clock_source());

// ---------------------------------------------------------------------------------------------
// Quota scope preparation

inline constexpr std::string_view kInvalidQuotaGeometry = "invalid original source quota geometry";
inline constexpr std::string_view kScopeGeometryOverflow = "scope geometry overflow";
inline constexpr std::string_view kScopeBufferExceedsBacking =
    "scope buffer allocation exceeds backing";
inline constexpr std::uint64_t kQuotaScopeWindowBytes = 1'048'576;

// A recorder's lifecycle budget that a scope may be paid from instead of the control budget.
struct RecorderLifecycleBudget {
  std::uint64_t recorder = 0;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> used{0};
  std::uint64_t limit = 0;
};

// Refusal codes of the lifecycle budget: 0 nothing to reserve, 2 another recorder's budget,
// 3 closed, 7 over its limit.
struct QuotaScopeError {
  std::string message;
  std::optional<std::uint8_t> code;
};

// The bytes a scope holds, from whichever budget paid them; given back when dropped.
class QuotaScopeBacking {
 public:
  QuotaScopeBacking() = default;
  QuotaScopeBacking(std::shared_ptr<RecorderLifecycleBudget> budget, std::uint64_t bytes)
      : lifecycle_(std::move(budget)), bytes_(bytes) {}
  explicit QuotaScopeBacking(std::shared_ptr<void> control, std::uint64_t bytes)
      : control_(std::move(control)), bytes_(bytes) {}
  QuotaScopeBacking(const QuotaScopeBacking&) = delete;
  QuotaScopeBacking& operator=(const QuotaScopeBacking&) = delete;
  QuotaScopeBacking(QuotaScopeBacking&& other) noexcept
      : lifecycle_(std::move(other.lifecycle_)),
        control_(std::move(other.control_)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  QuotaScopeBacking& operator=(QuotaScopeBacking&& other) noexcept {
    if (this != &other) {
      release();
      lifecycle_ = std::move(other.lifecycle_);
      control_ = std::move(other.control_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~QuotaScopeBacking() { release(); }
  std::uint64_t bytes() const { return bytes_; }
  void release() noexcept;

 private:
  std::shared_ptr<RecorderLifecycleBudget> lifecycle_;
  std::shared_ptr<void> control_;  // a ControlReservation
  std::uint64_t bytes_ = 0;
};

struct PreparedQuotaScope {
  std::vector<std::uint8_t> control_a;
  std::vector<std::uint8_t> control_b;
  std::shared_ptr<PrechargedMetadataSlot> first_metadata;
  std::vector<std::shared_ptr<PrechargedMetadataSlot>> scope_buffers;  // exactly n
  std::shared_ptr<PrechargedMetadataSlot> second_metadata;
  std::shared_ptr<PrechargedMetadataSlot> third_metadata;
  QuotaScopeBacking backing;
  TopologyRef topology;
  std::uint64_t lane = 0;
  std::uint64_t slot_index = 0;
  std::string identity;
  std::uint64_t window_bytes = kQuotaScopeWindowBytes;
};

struct ControlBacking;
struct RecorderControlBudget;

// Prepares a source's quota scope on its lane: geometry, backing bytes (from the lifecycle
// budget when one is given, else from the recorder control budget), then the buffers in order.
std::expected<PreparedQuotaScope, QuotaScopeError> prepare_quota_scope(
    std::uint64_t recorder, const std::shared_ptr<RecorderLifecycleBudget>& lifecycle,
    const std::shared_ptr<ControlBacking>& controls,
    const std::shared_ptr<RecorderControlBudget>& control_budget, const TopologyRef& topology,
    std::uint64_t lane, std::string_view identity, std::uint64_t slot_index,
    std::uint64_t slot_count);

// A quota scope's identity: the source, its owner, lane and generation, and the installation it
// belongs to with its counters.
struct QuotaScopeIdentity {
  std::string source;
  std::uint64_t owner = 0;
  std::uint64_t lane = 0;
  std::uint64_t generation = 0;
  std::string installation;
  std::uint64_t installation_counter = 0;
  std::uint64_t scope_counter = 0;
  bool operator==(const QuotaScopeIdentity&) const = default;
};
bool same_scope_identity(const QuotaScopeIdentity& a, const QuotaScopeIdentity& b);

// What a lane's quota helper has in hand.
struct QuotaHelperState {
  std::optional<std::uint64_t> pending_reservation;
  std::uint64_t installed_slots = 0;
  std::uint64_t pending_replies = 0;
  std::uint64_t pending_commands = 0;
  std::uint64_t pending_finalisations = 0;
};
// True while the helper has done nothing yet.
bool quota_helper_pristine(const QuotaHelperState& helper);

// ---------------------------------------------------------------------------------------------
// Capture-stop scopes

// The flags of one installed source that the stop and cleanup paths watch.
struct SourceLiveFlags {
  std::atomic<bool> retired{false};
  std::atomic<bool> close{false};
};

// How long a capture stop of one source may go on. The topology's state byte is both the
// runtime's run flag and the source topology's running state.
struct CaptureStopScope {
  std::uint64_t deadline_ns = 0;  // uptime clock; expired at this instant
  std::atomic<bool> cancelled{false};
  TopologyRef topology;
  OwnerStopFlags owner_stops;
  std::shared_ptr<const SourceLiveFlags> source;
  std::uint64_t monotonic_cutoff_ns = 0;         // the monotonic (boot time) clock
  std::uint64_t second_monotonic_cutoff_ns = 0;  // capture_stop_live only
};

// True while the scope may act: before its deadline, not cancelled, the runtime running, no
// owner stopping, the source neither retired nor closing, both clocks readable and the monotonic
// clock below the cutoff. capture_stop_live also needs it below the second cutoff.
bool capture_stop_scope_live(const CaptureStopScope& scope,
                             common::ClockSource& clock = common::system_clock_source());
bool capture_stop_live(const CaptureStopScope& scope,
                       common::ClockSource& clock = common::system_clock_source());

// ---------------------------------------------------------------------------------------------
// Shard event counters

inline constexpr std::size_t kShardCounterWords = 45;
inline constexpr std::size_t kShardPublishedWords = 44;

// The published copy of words 0-43, read under its own sequence word.
struct ShardCounterPublication {
  std::array<std::atomic<std::uint64_t>, kShardPublishedWords> words{};
  std::atomic<std::uint64_t> sequence{0};
  // A consistent copy, or none while a writer is inside (odd or moved sequence).
  std::optional<std::array<std::uint64_t, kShardPublishedWords>> read() const;
};

// Written by one thread; others read only the publication.
class ShardEventCounters {
 public:
  explicit ShardEventCounters(bool enabled,
                              common::ClockSource& clock = common::system_clock_source())
      : enabled_(enabled), clock_(&clock) {}
  // Enabled when "TOLVANE_QUOTA_STALL_DIAGNOSTIC" is exactly "1".
  static bool enabled_by_environment();

  void count(std::size_t kind, ShardCounterPublication* publication = nullptr);
  // Adds now - start (clamped at 0) to interval 0 (words 10/11) or 1 (words 32/33).
  void add_interval(std::size_t which, std::uint64_t start_ns);
  bool clock_ready();
  void record(std::size_t word, std::uint64_t value) {
    if (word < kShardCounterWords) words_[word] = value;
  }
  std::uint64_t word(std::size_t index) const { return words_[index]; }
  bool enabled() const { return enabled_; }

 private:
  std::optional<std::uint64_t> now();
  void saturating_add(std::size_t word, std::uint64_t amount);
  bool enabled_;
  common::ClockSource* clock_;
  std::array<std::uint64_t, kShardCounterWords> words_{};
};

// ---------------------------------------------------------------------------------------------
// Recorder entry credit of a native sink

// What the room test reads of one credit ring, through a function so that the ring's item type
// stays the recorder's.
struct CreditRingRef {
  const void* ring = nullptr;
  SpscProducerFill (*fill)(const void*) = nullptr;
};
template <class T>
CreditRingRef credit_ring_ref(const SpscProducer<T>& producer) {
  return CreditRingRef{
      &producer, [](const void* p) { return static_cast<const SpscProducer<T>*>(p)->fill(); }};
}

struct RecorderLaneState {
  std::atomic<std::uint8_t> state{0};  // 1: open
  std::atomic<std::uint64_t> closed_count{0};
  std::shared_ptr<std::atomic<bool>> parent_closed;
};

// The recorder's entry a sink is bound to; shared with the recorder side.
struct RecorderEntry {
  std::atomic<std::uint8_t> borrow{0};
  bool configured = false;
  std::uint64_t lane_generation = 0;
  std::uint64_t lane_table_identity = 0;
  std::uint64_t lane_count = 0;
  std::vector<RecorderLaneState> lanes;
  std::uint64_t ring_generation = 0;
  std::uint64_t ring_count = 0;
  std::vector<CreditRingRef> credit_rings;
};

struct RecorderLaneTable {
  std::uint64_t identity = 0;
  std::atomic<std::uint8_t> readiness{0};  // 2: ready
};

enum class EntryRefusal : std::uint8_t { LaneUnavailable = 5, CreditGeometry = 6 };

// The fields of a native sink the room test reads and writes.
struct NativeSinkCredit {
  bool recorder_attached = false;
  std::shared_ptr<RecorderEntry> entry;
  bool quarantined = false;
  std::uint64_t sink_generation = 0;
  std::shared_ptr<RecorderLaneTable> lane_table;
  std::uint64_t lane_index = 0;
  std::optional<EntryRefusal> first_refusal;
  std::uint64_t sink_identity = 0;  // named in the entry-credit diagnostic only
};

enum class EntryCredit : std::uint8_t { Proceed, Wait, Unavailable };

// Whether the sink's credit ring has room for `entries` now. Never changes the ring; records
// the first refusal on the sink.
EntryCredit check_entry_credit(NativeSinkCredit& sink, std::uint64_t entries);

// The room test as the receive step and the services use it: 1 room (or no recorder), 0 no
// room, 2 failure (the reason kept first-wins on the sink).
std::uint8_t recorder_entry_has_room(NativeSinkCredit& sink, std::uint64_t entries);

inline constexpr std::string_view kSinkQuarantined = "original Native sink quarantined after panic";
inline constexpr std::string_view kEntryCreditUnavailable =
    "original Recorder entry credit unavailable";

// The owner's probe before a step that produces recorder entries: Proceed or Wait, or the
// refusal of a missing or quarantined sink, or of an unavailable credit ring.
std::expected<EntryCredit, std::string> probe_entry_credit(NativeSinkCredit* sink,
                                                           std::uint64_t entries);

// What the entry-credit diagnostic shows of one room test that reached the free-slot count.
struct EntryCreditSnapshot {
  std::uint64_t lane_table_identity = 0;
  std::uint64_t sink_identity = 0;
  std::uint64_t generation = 0;
  std::uint64_t lane_index = 0;
  std::uint64_t consumed = 0;
  std::uint64_t produced = 0;
  std::uint64_t capacity = 0;
  std::uint64_t free_slots = 0;
  std::uint64_t entries = 0;
  bool operator==(const EntryCreditSnapshot&) const = default;
};

// check_entry_credit that also fills `snapshot` whenever it gets as far as counting free slots;
// otherwise the snapshot is left empty.
EntryCredit check_entry_credit_with_snapshot(NativeSinkCredit& sink, std::uint64_t entries,
                                             std::optional<EntryCreditSnapshot>& snapshot);
// probe_entry_credit with the snapshot.
std::expected<EntryCredit, std::string> probe_entry_credit_with_snapshot(
    NativeSinkCredit* sink, std::uint64_t entries, std::optional<EntryCreditSnapshot>& snapshot);

// Retiring a source can hand the recorder up to this many entries.
inline constexpr std::uint64_t kRetirementEntries = 6;

// The recorder release a source's native close holds, and the one its retirement recorded:
// equal in identity, witness and the very same lease, with no work pending, the retirement needs
// no credit of its own.
struct RecorderReleaseRecord {
  std::string identity;
  std::uint64_t witness_generation = 0;
  std::uint64_t witness_sequence = 0;
  std::shared_ptr<const void> lease;
  bool pending_work = false;
};

// The owner's probe before retiring a source: Proceed at once when the close's current release
// matches the retirement's record exactly, else the receive-path probe for six entries.
std::expected<EntryCredit, std::string> probe_retirement_credit(
    NativeSinkCredit* sink, const RecorderReleaseRecord* current_release,
    const RecorderReleaseRecord& retirement);

}  // namespace rtc
