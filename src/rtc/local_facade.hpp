// The capture runtime's launch plan: from the applied configuration and the launch limits, a
// complete, pre-sized description of the in-process capture runtime (owners and their sources,
// checker routing and rings, identities, the two budget ledgers and the summary line), proven
// against the native and the fixed byte ceilings before any thread exists. Runs once on the
// start-up task; it starts no thread and opens no socket. Also the runtime handle's collection
// of owner exit reports while the runtime stops.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture_engine.h"
#include "common/thread.hpp"
#include "config/owner.hpp"
#include "config/source.hpp"
#include "rtc/checker_thread.hpp"
#include "rtc/local_runtime.hpp"
#include "rtc/local_shards.hpp"
#include "rtc/local_source_runtime.hpp"
#include "rtc/native_source.hpp"
#include "rtc/output_budget.hpp"

namespace rtc {

// ---------------------------------------------------------------------------------------------
// Limits and sizes

struct LocalLaunchLimits {
  std::chrono::nanoseconds poll_interval{std::chrono::milliseconds(1)};
  std::chrono::nanoseconds startup_scope{std::chrono::milliseconds(100)};
  std::uint64_t io_owners = 1;
  std::uint64_t recorder_lanes = 1;
  std::uint64_t checker_threads = 1;
  std::uint64_t packet_slots = 4096;
  std::uint64_t datagram_bytes = 2048;
  std::uint64_t publication_depth = 16;
  std::uint64_t event_depth = 32;
  std::uint64_t command_depth = 2;
  std::uint64_t reply_depth = 2;
  std::uint64_t owner_stack_bytes = 4'194'304;
  std::uint64_t startup_scope_limit = 128;
  std::uint64_t native_ceiling = 0;
  std::uint64_t fixed_ceiling = 0;
  std::uint32_t prefill_packets = 0;
};

struct RuntimeBounds {
  std::uint64_t recorder_lanes = 0;
  std::uint64_t command_depth = 0;
  std::uint64_t reply_depth = 0;
  std::uint64_t event_depth = 0;
  std::uint64_t owner_stack_bytes = 0;
  std::chrono::nanoseconds poll_interval{0};
};

inline constexpr std::uint64_t kCheckerStackBytes = 2'097'152;

// The in-memory sizes the plan charges. Each names the record a later builder allocates and
// charges again with the same figure.
struct LaunchRecordSizes {
  // Per receive slot and per pool, beside the datagram bytes.
  static constexpr std::uint64_t packet_slot_record = 64;
  static constexpr std::uint64_t packet_pool_record = 256;
  // An owner's control record, readiness ring and ring handles; the runtime's own record.
  static constexpr std::uint64_t per_owner_records =
      sizeof(OwnerLane) + sizeof(OwnerStopFlag) + sizeof(WakeSignal) + 4 * 128 + 256;
  static constexpr std::uint64_t per_runtime_record = sizeof(RuntimeHandle) + 256;
  static constexpr std::uint64_t terminal_intake_owner = 64;
  static constexpr std::uint64_t listening_state = 4096;
  static constexpr std::uint64_t checker_lane_pair = 2 * 128;
  static constexpr std::uint64_t checker_routing_entry = 64;
  static constexpr std::uint64_t checker_record = 512;
  static constexpr std::uint64_t checker_source_state = 2048;
  static constexpr std::uint64_t analysis_only_entry = 256;
  static constexpr std::uint64_t source_staging = 4096;
  static constexpr std::uint64_t publication_slot = sizeof(SourceRuntimeEvent);
  static constexpr std::uint64_t publication_lane = 128;
  static constexpr std::uint64_t snapshot_entry = 1024;
  static constexpr std::uint64_t snapshot_header = 128;
  static constexpr std::uint64_t receive_observation = 256;
  static constexpr std::uint64_t audit_batch_backing = 65'536;
  static constexpr std::uint64_t checker_capacity_entry = 64;
  static constexpr std::uint64_t checker_capacity_header = 128;
};

// ---------------------------------------------------------------------------------------------
// The plan

// The alarm process identity drawn from the runtime nonce; shared by the plan and every owner.
struct AlarmProcessIdentity {
  std::array<std::uint8_t, 16> nonce{};
  std::string text;  // 32 lower-case hexadecimal digits
};

struct SourceLaunchRecord {
  config::SourceConfig source;
  config::AudioQualityConfig analysis;
  std::uint64_t runtime_binding = 0;
  std::array<std::uint8_t, 16> source_nonce{};
  std::uint64_t source_binding = 0;
  std::uint64_t registration_sequence = 0;
  std::uint64_t source_binding_again = 0;
  std::array<std::uint8_t, 16> runtime_nonce{};
  std::uint32_t prefill_packets = 0;
  std::vector<config::ThresholdGroup> thresholds;
  std::shared_ptr<const nlohmann::json> restored;
  // The source's native configuration block and the engine's allocation for it.
  NativeSourceConfig native{};
  std::uint64_t native_bytes = 0;
  std::uint64_t checker_index = 0;
};

// The owner's end of one edge to a checker thread; the checker's end is the thread's own
// `CheckerEdge`.
struct CheckerEdgeOwnerEnd {
  SpscProducer<CheckerCommand> control;
  SpscConsumer<CheckerReply> acknowledgements;
};
struct CheckerShard {
  std::vector<CheckerEdge> edges;  // one per owner
  std::uint64_t source_slots = 0;  // one empty slot per routed source
};
// Every edge of the launch: the owners' ends and, per checker thread, its ends and slot count.
struct CheckerMatrix {
  std::vector<std::vector<CheckerEdgeOwnerEnd>> owners;  // per owner, one edge per checker
  std::vector<CheckerShard> checkers;
};

// The rings between every owner and every checker thread, each of depth `depth`.
std::expected<CheckerMatrix, std::string> build_checker_topology(
    std::uint64_t owners, const std::vector<std::uint64_t>& routed, std::uint64_t depth);

struct OwnerDescriptor {
  std::vector<SourceLaunchRecord> sources;
  std::vector<CheckerEdgeOwnerEnd> checker_attachment;
  std::uint64_t checker_runtime_identity = 0;
  std::uint64_t sizing_a = 32;
  std::uint64_t sizing_b = 8;
  std::shared_ptr<const AlarmProcessIdentity> alarm_process;
  std::uint64_t packet_slots = 0;
  std::uint64_t datagram_bytes = 0;
  std::uint64_t pool_bytes = 0;
  std::uint64_t publication_depth = 0;
};

struct LocalPlanSummary {
  std::uint64_t configured_io_threads = 0;
  std::uint64_t enabled_sources = 0;
  std::uint64_t native_packet_bytes = 0;
  std::uint64_t fixed_records_bytes = 0;
  bool excludes_variable_payloads = true;
};

// "LocalPlanSummary { configured_io_threads: N, ... }", the debug form of the start-up line.
std::string plan_summary_debug(const LocalPlanSummary& summary);

struct LocalLaunchPlan {
  OutputBudgetBlock ledgers;  // output: native ceiling; retained: fixed ceiling
  Ticket native_reservation;
  Ticket fixed_reservation;
  std::vector<std::uint64_t> checker_routing;
  std::shared_ptr<const AlarmProcessIdentity> alarm_process;
  std::array<std::uint8_t, 16> runtime_nonce{};
  std::uint64_t publication_depth = 0;
  std::uint64_t snapshot_holders = 0;
  std::uint32_t prefill_packets = 0;
  std::vector<std::vector<CheckerEdge>> checker_edges;  // per checker thread
  std::vector<std::uint64_t> checker_source_slots;
  std::uint64_t checker_runtime_identity = 0;
  config::AppliedConfigRef config;
  std::vector<OwnerDescriptor> owners;
  std::uint64_t startup_scope_limit = 0;
  std::chrono::nanoseconds startup_scope{0};
  RuntimeBounds bounds;
  LocalPlanSummary summary;
  std::uint64_t checker_stack_bytes = kCheckerStackBytes;
  std::shared_ptr<const void> runtime_slot;  // filled by the runtime later
  std::uint64_t source_binding = 0;
  std::uint64_t runtime_binding = 0;
};

// Where random bytes come from; the process default reads getrandom.
using RandomFill = bool (*)(std::span<std::uint8_t>);
bool system_random_fill(std::span<std::uint8_t> out);

struct LaunchInputs {
  config::AppliedConfigRef config;
  std::uint64_t source_binding = 0;
  std::uint64_t runtime_binding = 0;
  std::optional<nlohmann::json> restored;
  LocalLaunchLimits limits;
  RandomFill random = system_random_fill;
};

// The plan, or the first failure's text. Advances `registrations` once per enabled source
// placed, and the process-wide checker runtime identity once from step 10 on, even on failure.
std::expected<LocalLaunchPlan, std::string> build_launch_plan(const LaunchInputs& inputs,
                                                              std::uint64_t& registrations);

// Parts of the plan, each usable alone.
std::expected<void, std::string> check_runtime_bounds(const RuntimeBounds& bounds);
std::optional<std::uint64_t> runtime_ring_bytes(const RuntimeBounds& bounds, std::uint64_t owners);
std::optional<std::uint64_t> checker_matrix_bytes(std::uint64_t owners,
                                                  const std::vector<std::uint64_t>& routing,
                                                  std::uint64_t depth);
std::expected<std::uint64_t, std::string> settle_event_depth(
    std::uint64_t configured, const std::vector<OwnerDescriptor>& owners);
// The next process-wide checker runtime identity (1 for the first plan), or
// "checker runtime identity exhausted".
std::expected<std::uint64_t, std::string> take_checker_runtime_identity();
// The native engine's allocation for a source's configuration block;
// "unsupported native allocation geometry" when the engine cannot allocate it.
std::expected<std::uint64_t, std::string> native_allocation_size(const NativeSourceConfig& block);

// ---------------------------------------------------------------------------------------------
// Owner exits

// The size record of an owner's packet pool, shared by the pool and its witness holders.
struct PacketPoolWitness {
  std::uint64_t packet_slots = 0;
  std::uint64_t datagram_bytes = 0;
  std::uint64_t accounted_bytes = 0;
};

// One source an owner held when it ended: retired in the native engine, its sockets closed.
// `retained` marks a source whose checker side was not at rest.
struct RetiredOwnerSource {
  std::string source_id;
  RetirementReport native;
  ReceiveCounters counters;
  bool retained = false;
};

// The owner's retirement: every source it held, and whether its pool came back whole.
struct OwnerRetirement {
  std::vector<RetiredOwnerSource> retired_sources;
  std::thread::id owner_thread;
  std::shared_ptr<const PacketPoolWitness> pool_returned;    // the pool was released
  std::shared_ptr<const PacketPoolWitness> pool_still_lent;  // a slot is held elsewhere
  std::uint64_t publication_prefix_count = 0;
};

// What an owner hands back when its thread ends. `stage` says why its loop ended (0 stop or the
// end of the start-up, 1 activation, 2 command, 3 receive step, 4 retirement, 5 a ring end
// closed, 6 reply ring, 7 counter exhausted, 8 panic).
struct OwnerExitReport {
  std::uint64_t owner = 0;
  std::uint64_t publication_prefix_count = 0;
  std::optional<std::string> failure;
  // None when the owner ended before its state existed, or panicked.
  std::optional<std::expected<OwnerRetirement, std::string>> retirement;
  std::uint8_t stage = 0;
  std::uint64_t commands_claimed = 0;
  std::uint64_t replies_returned = 0;
  std::optional<OwnerReply> pending_reply;  // the reply never sent
  bool activation_seen = false;
  bool grant_consumed = false;
  std::shared_ptr<ActivationGrantList> unconsumed_grant;
  SpscConsumer<OwnerCommand> commands;  // handed back to drain what is still queued
  std::uint64_t pass_through = 0;
};

struct OwnerExitCollector {
  std::vector<std::shared_ptr<OwnerStopFlag>> stops;  // per owner; may be empty for some
  std::optional<std::vector<std::future<OwnerExitReport>>> receivers;
  std::optional<std::vector<bool>> received;
  std::vector<OwnerExitReport> collected;
};

// True when finished: every owner reported (or the runtime never started completely); every
// stop flag is then raised. Pending changes nothing but what was received.
bool collect_owner_exits(OwnerExitCollector& collector);

// The binding an "rtc_source_admitted_prefix" session event carries: the admitted source, the run
// and transaction it was admitted under and its persistence scope. The state store checks it
// before it applies a batch holding such an event. "invalid RTC prefix source" when the source
// text is absent, empty, longer than 256 bytes or holds a control character; "invalid RTC
// admitted prefix binding" for every other broken rule.
inline constexpr std::string_view kAdmittedPrefixAction = "rtc_source_admitted_prefix";
inline constexpr std::string_view kAdmittedPrefixScope = "already_admitted_persistence_fifo_only";
std::expected<void, std::string> validate_admitted_prefix_binding(const nlohmann::json& event,
                                                                  const nlohmann::json& binding);

// ---------------------------------------------------------------------------------------------
// Teardown

inline constexpr std::string_view kCheckerCustodyIncomplete =
    "checker source custody incomplete at owner exit";

// One started I/O owner as the teardown sees it.
struct TeardownOwner {
  std::uint64_t index = 0;
  std::future<OwnerExitReport> exit;
  common::NamedThread thread;
  std::shared_ptr<OwnerStopFlag> stop;
  bool exited = false;
};

// One started checker thread.
struct TeardownChecker {
  CheckerThreadHandle handle;
  common::SharedStopFlag stop;
  bool reaped = false;
};

// Every worker thread of the runtime, with what has come back from them.
struct RuntimeTeardown {
  std::vector<TeardownOwner> owners;
  std::vector<TeardownChecker> checkers;
  std::vector<OwnerExitReport> exits;
  std::vector<CheckerThreadResult> checker_exits;
  // Results the launch left behind that nobody claimed; a clean report needs none.
  std::vector<std::string> further_results;
  std::uint64_t joined = 0;
  std::uint64_t failed = 0;
  bool unclean = false;
  bool quiesced = false;
};

struct JoinReport {
  std::uint64_t joined = 0;
  std::uint64_t failed = 0;
  bool reaped = false;
  bool clean = false;
  bool operator==(const JoinReport&) const = default;
};

// Joins every worker whose thread has finished; true when no worker is left to join.
bool reap_finished_workers(RuntimeTeardown& teardown);

// One pass: takes the exit reports that have arrived (a failed one printed as a
// "private local owner exit shard=" line), once every owner has exited checks the checkers'
// custody ("private checker closure unclean: " lines) and stops them, then reaps. Never waits
// for a running worker. `line` receives each whole diagnostic line, its line end included.
JoinReport tear_down_runtime(RuntimeTeardown& teardown,
                             const std::function<void(std::string_view)>& line);

}  // namespace rtc
