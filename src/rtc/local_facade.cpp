// The launch plan's steps in their fixed order; the first failure ends it with its text and
// releases everything built. Two effects outlive a failure: the process-wide checker runtime
// identity has advanced (from the routing step on) and the caller's registration counter has
// advanced once per source registered before it.
#include "rtc/local_facade.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "common/ids.hpp"
#include "common/random.hpp"
#include "model/reduction.hpp"
#include "rtc/local_recording_budget.hpp"
#include "rtc/runtime.hpp"

namespace rtc {
namespace {

constexpr const char* kInvalidScope = "invalid local launch scope/limits";
constexpr const char* kInvalidBounds = "invalid local runtime bounds";
constexpr const char* kNonceUnavailable = "local runtime nonce unavailable";
constexpr const char* kAlarmIdentityInvalid = "local alarm process identity invalid";
constexpr const char* kPacketGeometryOverflow = "local packet geometry overflow";
constexpr const char* kAggregatePoolOverflow = "local aggregate pool overflow";
constexpr const char* kRuntimeRecordOverflow = "local runtime record overflow";
constexpr const char* kStackOverflow = "local stack overflow";
constexpr const char* kFixedRecordOverflow = "local fixed record overflow";
constexpr const char* kTerminalOwnerRecordsOverflow = "terminal intake owner records overflow";
constexpr const char* kTerminalRecordsOverflow = "terminal intake records overflow";
constexpr const char* kCheckerThreadCount = "checker thread count must be 1..=64";
constexpr const char* kCheckerIdentityExhausted = "checker runtime identity exhausted";
constexpr const char* kCheckerCapacityOverflow = "checker source capacity overflow";
constexpr const char* kCheckerRouting = "checker source routing";
constexpr const char* kListeningOverflow = "local listening budget overflow";
constexpr const char* kMatrixOverflow = "checker matrix records overflow";
constexpr const char* kMatrixStackOverflow = "checker matrix/stack accounting overflow";
constexpr const char* kCheckerOverCeiling = "checker coordination exceeds original fixed ceiling";
constexpr const char* kDescriptorsAllocation = "local owner descriptors allocation";
constexpr const char* kCheckerSourceTotal = "checker source total overflow";
constexpr const char* kTimingBindingUnavailable = "local timing binding unavailable";
constexpr const char* kNativeTotalOverflow = "local native total overflow";
constexpr const char* kStagingOverflow = "local SG staging overflow";
constexpr const char* kSourceCountOverflow = "local source count overflow";
constexpr const char* kEmptyConfiguredEventLane = "empty configured runtime event lane";
constexpr const char* kEmptyPublicationLane = "empty source publication lane";
constexpr const char* kEventGeometryOverflow = "startup event geometry overflow";
constexpr const char* kEventLaneGeometryInvalid = "startup event lane geometry invalid";
constexpr const char* kOldRuntimeRecordsInvalid = "old runtime records invalid";
constexpr const char* kEventRecordsOverflow = "startup runtime event records overflow";
constexpr const char* kEventBackingOverflow = "startup event backing overflow";
constexpr const char* kPublicationRecordsOverflow = "local source publication records overflow";
constexpr const char* kPublicationTotalOverflow = "local publication total overflow";
constexpr const char* kSnapshotRecordsOverflow = "local snapshot records overflow";
constexpr const char* kFixedSnapshotsOverflow = "local fixed snapshots overflow";
constexpr const char* kSnapshotHoldersOverflow = "local snapshot holders overflow";
constexpr const char* kNativeOverCeiling = "local C/packet allocations exceed explicit ceiling";
constexpr const char* kReceiveObservationOverflow = "receive observation records overflow";
constexpr const char* kAuditBackingOverflow = "audit batch backing overflow";
constexpr const char* kRecordingRecordsOverflow = "local recording operation records overflow";
constexpr const char* kCapacityLedgerOverflow = "checker capacity ledger overflow";
constexpr const char* kFixedOverCeiling = "local fixed records/stacks exceed explicit ceiling";
constexpr const char* kGrowthHoldersOverflow = "growth reply holders overflow";
constexpr const char* kUnsupportedNativeGeometry = "unsupported native allocation geometry";
constexpr const char* kEmptyCheckerGeometry = "empty checker control geometry";

constexpr std::uint64_t kFacadeMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDepthLimit = std::uint64_t{1} << 32;

using Sizes = LaunchRecordSizes;

// The process-wide checker runtime identity: the next plan takes this value.
std::atomic<std::uint64_t> g_checker_runtime_identity{1};

bool add(std::uint64_t& total, std::uint64_t term) {
  return !__builtin_add_overflow(total, term, &total);
}
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

std::string hex_of(const std::array<std::uint8_t, 16>& bytes) {
  std::string text;
  text.reserve(32);
  for (const std::uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

bool all_zero(const std::array<std::uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool system_random_fill(std::span<std::uint8_t> out) {
  return common::fill_random(out).has_value();
}

std::string plan_summary_debug(const LocalPlanSummary& s) {
  return fmt::format(
      "LocalPlanSummary {{ configured_io_threads: {}, enabled_sources: {}, native_packet_bytes: "
      "{}, fixed_records_bytes: {}, excludes_variable_payloads: {} }}",
      s.configured_io_threads, s.enabled_sources, s.native_packet_bytes, s.fixed_records_bytes,
      s.excludes_variable_payloads);
}

std::expected<void, std::string> check_runtime_bounds(const RuntimeBounds& b) {
  if (b.recorder_lanes == 0 || b.command_depth == 0 || b.reply_depth == 0 || b.event_depth == 0 ||
      b.owner_stack_bytes == 0 || b.poll_interval <= std::chrono::nanoseconds::zero())
    return fail(kInvalidBounds);
  return {};
}

std::optional<std::uint64_t> runtime_ring_bytes(const RuntimeBounds& b, std::uint64_t owners) {
  if (owners == 0 || !check_runtime_bounds(b)) return std::nullopt;
  if (b.command_depth >= kDepthLimit || b.reply_depth >= kDepthLimit ||
      b.event_depth >= kDepthLimit)
    return std::nullopt;
  std::uint64_t replies = 0, commands = 0, events = 0, per_owner = 0, total = 0;
  if (!mul(b.reply_depth, sizeof(OwnerReply), replies) ||
      !mul(b.command_depth, sizeof(OwnerCommand), commands) ||
      !mul(b.event_depth, sizeof(RuntimeEvent), events))
    return std::nullopt;
  per_owner = replies;
  if (!add(per_owner, commands) || !add(per_owner, events) ||
      !add(per_owner, Sizes::per_owner_records) || !mul(owners, per_owner, total) ||
      !add(total, Sizes::per_runtime_record))
    return std::nullopt;
  return total;
}

std::optional<std::uint64_t> checker_matrix_bytes(std::uint64_t owners,
                                                  const std::vector<std::uint64_t>& routing,
                                                  std::uint64_t depth) {
  if (depth == 0 || depth >= kDepthLimit) return std::nullopt;
  const std::uint64_t checkers = routing.size();
  std::uint64_t edge = 0, pairs = 0, total = 0;
  if (!mul(depth, sizeof(CheckerCommand), edge) || !add(edge, Sizes::checker_lane_pair) ||
      !mul(owners, checkers, pairs) || !mul(pairs, edge, total))
    return std::nullopt;
  for (const std::uint64_t routed : routing) {
    std::uint64_t entries = 0;
    if (!mul(routed, Sizes::checker_routing_entry, entries) || !add(total, entries) ||
        !add(total, Sizes::checker_record))
      return std::nullopt;
  }
  return total;
}

std::expected<std::uint64_t, std::string> settle_event_depth(
    std::uint64_t configured, const std::vector<OwnerDescriptor>& owners) {
  std::uint64_t depth = configured;
  for (const OwnerDescriptor& owner : owners) {
    if (owner.publication_depth == 0) return fail(kEmptyPublicationLane);
    std::uint64_t burst = 0;
    if (!mul(owner.publication_depth, owner.sources.size(), burst))
      return fail(kEventGeometryOverflow);
    depth = std::max(depth, burst);
  }
  if (configured == 0) return fail(kEmptyConfiguredEventLane);
  if (depth >= kDepthLimit) return fail(kEventLaneGeometryInvalid);
  return depth;
}

std::expected<std::uint64_t, std::string> take_checker_runtime_identity() {
  std::uint64_t seen = g_checker_runtime_identity.load();
  for (;;) {
    if (seen == kFacadeMax) return fail(kCheckerIdentityExhausted);
    if (g_checker_runtime_identity.compare_exchange_weak(seen, seen + 1)) return seen;
  }
}

std::expected<std::uint64_t, std::string> native_allocation_size(const NativeSourceConfig& block) {
  const std::uint64_t bytes = native_c_allocation_bytes(&block);
  if (bytes == 0) return fail(kUnsupportedNativeGeometry);
  return bytes;
}

std::expected<CheckerMatrix, std::string> build_checker_topology(
    std::uint64_t owners, const std::vector<std::uint64_t>& routed, std::uint64_t depth) {
  if (routed.empty() || depth == 0) return fail(kEmptyCheckerGeometry);
  CheckerMatrix topology;
  topology.owners.resize(owners);
  topology.checkers.reserve(routed.size());
  for (const std::uint64_t sources : routed) {
    CheckerShard shard;
    shard.edges.reserve(owners);
    for (std::uint64_t o = 0; o < owners; ++o) {
      auto control = SpscRing::with_capacity<CheckerCommand>(depth);
      if (!control) return std::unexpected(std::move(control.error()));
      auto acks = SpscRing::with_capacity<CheckerReply>(depth);
      if (!acks) return std::unexpected(std::move(acks.error()));
      topology.owners[o].push_back(
          CheckerEdgeOwnerEnd{std::move(control->producer), std::move(acks->consumer)});
      CheckerEdge edge;
      edge.commands = std::move(control->consumer);
      edge.replies = std::move(acks->producer);
      shard.edges.push_back(std::move(edge));
    }
    shard.source_slots = sources;
    topology.checkers.push_back(std::move(shard));
  }
  return topology;
}

std::expected<LocalLaunchPlan, std::string> build_launch_plan(const LaunchInputs& inputs,
                                                              std::uint64_t& registrations) {
  const LocalLaunchLimits& limits = inputs.limits;
  // 1. Scope and limits.
  if (inputs.source_binding == 0 || inputs.runtime_binding == 0 || limits.io_owners == 0 ||
      limits.recorder_lanes == 0 || limits.publication_depth == 0 ||
      limits.startup_scope <= std::chrono::nanoseconds::zero())
    return fail(kInvalidScope);
  // 2. The configuration and the runtime's view of it.
  if (!inputs.config) return fail(kInvalidScope);
  if (auto valid = config::validate_editable_config(inputs.config->config); !valid)
    return std::unexpected(std::move(valid.error()));
  const config::EditableConfig& cfg = inputs.config->config;
  // 3. Lanes.
  std::uint64_t lanes = 0;
  if (!mul(limits.io_owners, limits.recorder_lanes, lanes)) return fail(kLaneOverflow.data());
  // 4. Bounds.
  const RuntimeBounds configured{limits.recorder_lanes,    limits.command_depth,
                                 limits.reply_depth,       limits.event_depth,
                                 limits.owner_stack_bytes, limits.poll_interval};
  if (auto checked = check_runtime_bounds(configured); !checked)
    return std::unexpected(std::move(checked.error()));
  // 5. The runtime nonce.
  LocalLaunchPlan plan;
  if (!inputs.random(plan.runtime_nonce)) return fail(kNonceUnavailable);
  // 6. The alarm process identity.
  if (all_zero(plan.runtime_nonce)) return fail(kAlarmIdentityInvalid);
  plan.alarm_process = std::make_shared<const AlarmProcessIdentity>(
      AlarmProcessIdentity{plan.runtime_nonce, hex_of(plan.runtime_nonce)});
  // 7. The restored state through the status model's reader.
  std::shared_ptr<const nlohmann::json> restored;
  if (inputs.restored)
    restored =
        std::make_shared<const nlohmann::json>(model::reduce_restore_document(*inputs.restored));
  // 8. Packet geometry.
  if (limits.datagram_bytes < 1 || limits.datagram_bytes > 65'536 || limits.packet_slots == 0)
    return fail(kPacketGeometryOverflow);
  std::uint64_t slot = limits.datagram_bytes;
  std::uint64_t pool_bytes = 0;
  if (!add(slot, Sizes::packet_slot_record) || !mul(limits.packet_slots, slot, pool_bytes) ||
      !add(pool_bytes, Sizes::packet_pool_record))
    return fail(kPacketGeometryOverflow);
  std::uint64_t native_total = 0;
  if (!mul(pool_bytes, limits.io_owners, native_total)) return fail(kAggregatePoolOverflow);
  // 9. Rings, stacks and terminal intake records.
  auto rings = runtime_ring_bytes(configured, limits.io_owners);
  if (!rings) return fail(kRuntimeRecordOverflow);
  std::uint64_t fixed_total = *rings;
  std::uint64_t stacks = 0, intake = 0;
  if (!mul(limits.io_owners, limits.owner_stack_bytes, stacks)) return fail(kStackOverflow);
  if (!add(fixed_total, stacks)) return fail(kFixedRecordOverflow);
  if (!mul(limits.io_owners, Sizes::terminal_intake_owner, intake))
    return fail(kTerminalOwnerRecordsOverflow);
  if (!add(fixed_total, intake)) return fail(kTerminalRecordsOverflow);
  // 10. Checker threads, the checker runtime identity and the routing of every configured
  // source, enabled or not.
  if (limits.checker_threads < 1 || limits.checker_threads > kMaxCheckerThreads)
    return fail(kCheckerThreadCount);
  auto checker_identity = take_checker_runtime_identity();
  if (!checker_identity) return std::unexpected(std::move(checker_identity.error()));
  plan.checker_runtime_identity = *checker_identity;
  native_total = 0;
  if (!mul(limits.io_owners, pool_bytes, native_total)) return fail(kAggregatePoolOverflow);
  plan.checker_routing.assign(limits.checker_threads, 0);
  for (const config::SourceConfig& source : cfg.sources) {
    if (source.source_id.empty()) return fail(kCheckerRouting);
    std::uint64_t& count =
        plan.checker_routing[checker_slot(source.source_id, limits.checker_threads)];
    if (count == kFacadeMax) return fail(kCheckerCapacityOverflow);
    ++count;
  }
  // 11. Listening, the checker matrix and the checker stacks.
  if (!add(fixed_total, Sizes::listening_state)) return fail(kListeningOverflow);
  auto matrix = checker_matrix_bytes(limits.io_owners, plan.checker_routing, limits.command_depth);
  if (!matrix) return fail(kMatrixOverflow);
  std::uint64_t checker_stacks = 0;
  if (!add(fixed_total, *matrix) ||
      !mul(limits.checker_threads, kCheckerStackBytes, checker_stacks) ||
      !add(fixed_total, checker_stacks))
    return fail(kMatrixStackOverflow);
  if (fixed_total > limits.fixed_ceiling) return fail(kCheckerOverCeiling);
  // 12. The checker topology, the descriptors and every enabled source.
  auto topology =
      build_checker_topology(limits.io_owners, plan.checker_routing, limits.command_depth);
  if (!topology) return std::unexpected(std::move(topology.error()));
  try {
    plan.owners.reserve(limits.io_owners);
  } catch (const std::exception&) {
    return fail(kDescriptorsAllocation);
  }
  for (auto& attachment : topology->owners) {
    OwnerDescriptor d;
    d.checker_attachment = std::move(attachment);
    d.checker_runtime_identity = plan.checker_runtime_identity;
    d.alarm_process = plan.alarm_process;
    d.packet_slots = limits.packet_slots;
    d.datagram_bytes = limits.datagram_bytes;
    d.pool_bytes = pool_bytes;
    d.publication_depth = limits.publication_depth;
    plan.owners.push_back(std::move(d));
  }
  for (auto& shard : topology->checkers) {
    plan.checker_source_slots.push_back(shard.source_slots);
    plan.checker_edges.push_back(std::move(shard.edges));
  }
  std::uint64_t enabled = 0;
  for (const config::SourceConfig& source : cfg.sources) {
    if (!source.enabled) continue;
    // 12.1 The source's checker state, or its analysis-only entry.
    const bool checked_by_pcm = !source.original_sdp.has_value();
    if (!add(fixed_total,
             checked_by_pcm ? Sizes::checker_source_state : Sizes::analysis_only_entry))
      return fail(kCheckerSourceTotal);
    // 12.2 - 12.5 Its nonce, its native block and the engine's allocation for it.
    SourceLaunchRecord record;
    if (!inputs.random(record.source_nonce)) return fail(kTimingBindingUnavailable);
    const pcm::TimingBinding binding{record.source_nonce, inputs.source_binding};
    if (auto bound = bind_source_timing(record.native, source, &binding, limits.prefill_packets);
        !bound)
      return std::unexpected(std::move(bound.error()));
    auto native_bytes = native_allocation_size(record.native);
    if (!native_bytes) return std::unexpected(std::move(native_bytes.error()));
    if (!add(native_total, *native_bytes)) return fail(kNativeTotalOverflow);
    // 12.6 Room for its staging area.
    std::uint64_t with_staging = fixed_total;
    if (!add(with_staging, Sizes::source_staging)) return fail(kStagingOverflow);
    // 12.7 - 12.8 Placement and registration.
    auto placed = place_source(limits.io_owners, limits.recorder_lanes, source.source_id);
    if (!placed) return std::unexpected(std::move(placed.error()));
    auto sequence = next_registration(registrations);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    // 12.9 The record.
    record.source = source;
    record.analysis = cfg.audio_quality;
    record.runtime_binding = inputs.runtime_binding;
    record.source_binding = inputs.source_binding;
    record.registration_sequence = *sequence;
    record.source_binding_again = inputs.source_binding;
    record.runtime_nonce = plan.runtime_nonce;
    record.prefill_packets = limits.prefill_packets;
    record.thresholds = cfg.thresholds;
    record.restored = restored;
    record.native_bytes = *native_bytes;
    record.checker_index = checker_slot(source.source_id, limits.checker_threads);
    plan.owners[placed->owner].sources.push_back(std::move(record));
    // 12.10 Count it and charge the staging.
    if (enabled == kFacadeMax) return fail(kSourceCountOverflow);
    ++enabled;
    fixed_total = with_staging;
  }
  // 13. The settled event depth: one publication burst of every source of the busiest owner.
  auto depth = settle_event_depth(limits.event_depth, plan.owners);
  if (!depth) return std::unexpected(std::move(depth.error()));
  RuntimeBounds settled = configured;
  settled.event_depth = *depth;
  // 14. Re-base the ring records on the settled depth.
  auto old_rings = runtime_ring_bytes(configured, limits.io_owners);
  if (!old_rings) return fail(kOldRuntimeRecordsInvalid);
  auto new_rings = runtime_ring_bytes(settled, limits.io_owners);
  if (!new_rings) return fail(kEventRecordsOverflow);
  if (fixed_total < *old_rings) return fail(kEventBackingOverflow);
  fixed_total -= *old_rings;
  if (!add(fixed_total, *new_rings)) return fail(kEventBackingOverflow);
  // 15. Publication lanes and snapshot holders per owner.
  std::uint64_t holders = limits.reply_depth;
  if (!add(holders, 2)) return fail(kSnapshotHoldersOverflow);
  for (const OwnerDescriptor& owner : plan.owners) {
    const std::uint64_t n = owner.sources.size();
    std::uint64_t per_lane = 0, lanes_bytes = 0, snapshot = 0, snapshots = 0;
    if (owner.publication_depth < 1 || owner.publication_depth >= kDepthLimit ||
        !mul(owner.publication_depth, Sizes::publication_slot, per_lane) ||
        !add(per_lane, Sizes::publication_lane) || !mul(n, per_lane, lanes_bytes))
      return fail(kPublicationRecordsOverflow);
    if (!add(fixed_total, lanes_bytes)) return fail(kPublicationTotalOverflow);
    if (!mul(n, Sizes::snapshot_entry, snapshot) || !add(snapshot, Sizes::snapshot_header) ||
        !mul(snapshot, holders, snapshots))
      return fail(kSnapshotRecordsOverflow);
    if (!add(fixed_total, snapshots)) return fail(kFixedSnapshotsOverflow);
  }
  // 16. The native ceiling.
  if (native_total > limits.native_ceiling) return fail(kNativeOverCeiling);
  // 17. Receive observations, the audit batch, recording operation records, checker capacity.
  std::uint64_t observations = 0;
  if (!mul(Sizes::receive_observation, cfg.sources.size(), observations) ||
      !add(fixed_total, observations))
    return fail(kReceiveObservationOverflow);
  {
    std::uint64_t room = fixed_total;
    if (!add(room, Sizes::audit_batch_backing)) return fail(kAuditBackingOverflow);
  }
  auto recording = size_operation_records(cfg.sources, limits.io_owners);
  if (!recording) return std::unexpected(std::move(recording.error()));
  if (!add(fixed_total, recording->total_bytes) || !add(fixed_total, Sizes::audit_batch_backing))
    return fail(kRecordingRecordsOverflow);
  std::uint64_t capacity_entries = 0;
  if (!mul(limits.checker_threads, Sizes::checker_capacity_entry, capacity_entries) ||
      !add(fixed_total, capacity_entries) || !add(fixed_total, Sizes::checker_capacity_header))
    return fail(kCapacityLedgerOverflow);
  // 18. The fixed ceiling.
  if (fixed_total > limits.fixed_ceiling) return fail(kFixedOverCeiling);
  // 19. The two ledgers with their first reservations.
  auto ledgers =
      open_output_budgets(limits.native_ceiling, limits.fixed_ceiling, native_total, fixed_total);
  if (!ledgers) return std::unexpected(std::move(ledgers.error()));
  plan.ledgers = std::move(ledgers->block);
  plan.native_reservation = std::move(ledgers->output_ticket);
  plan.fixed_reservation = std::move(ledgers->retained_ticket);
  // 20. The rest of the plan and its summary.
  std::uint64_t reply_holders = limits.reply_depth;
  if (!add(reply_holders, 2)) return fail(kGrowthHoldersOverflow);
  plan.publication_depth = limits.publication_depth;
  plan.snapshot_holders = reply_holders;
  plan.prefill_packets = limits.prefill_packets;
  plan.config = inputs.config;
  plan.startup_scope_limit = limits.startup_scope_limit;
  plan.startup_scope = limits.startup_scope;
  plan.bounds = settled;
  plan.summary = LocalPlanSummary{limits.io_owners, enabled, native_total, fixed_total, true};
  plan.source_binding = inputs.source_binding;
  plan.runtime_binding = inputs.runtime_binding;
  return plan;
}

bool collect_owner_exits(OwnerExitCollector& collector) {
  const auto raise_all = [&] {
    for (const auto& stop : collector.stops)
      if (stop) stop->raise();
  };
  if (!collector.receivers || !collector.received) {
    raise_all();
    return true;
  }
  auto& receivers = *collector.receivers;
  auto& received = *collector.received;
  bool all = true;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (i < received.size() && received[i]) continue;
    if (!receivers[i].valid() ||
        receivers[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      all = false;
      continue;
    }
    try {
      collector.collected.push_back(receivers[i].get());
    } catch (const std::exception& e) {
      collector.collected.push_back(OwnerExitReport{i, 0, std::string(e.what())});
    }
    if (i < received.size()) received[i] = true;
  }
  if (!all) return false;
  raise_all();
  return true;
}

namespace {

constexpr std::string_view kInvalidPrefixSource = "invalid RTC prefix source";
constexpr std::string_view kInvalidPrefixBinding = "invalid RTC admitted prefix binding";
constexpr std::size_t kMaxPrefixSourceBytes = 256;

// C0 controls, DEL, and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F in UTF-8).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool absent_or_null(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() || it->is_null();
}

}  // namespace

std::expected<void, std::string> validate_admitted_prefix_binding(const nlohmann::json& event,
                                                                  const nlohmann::json& binding) {
  const auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!binding.is_object()) return refuse(kInvalidPrefixSource);
  auto source = binding.find("source");
  if (source == binding.end() || !source->is_string()) return refuse(kInvalidPrefixSource);
  const std::string& source_text = source->get_ref<const std::string&>();
  if (source_text.empty() || source_text.size() > kMaxPrefixSourceBytes ||
      holds_control_character(source_text)) {
    return refuse(kInvalidPrefixSource);
  }
  if (!event.is_object()) return refuse(kInvalidPrefixBinding);
  auto event_source = event.find("source_id");
  if (event_source == event.end() || !event_source->is_string() ||
      event_source->get_ref<const std::string&>() != source_text) {
    return refuse(kInvalidPrefixBinding);
  }
  auto action = binding.find("action");
  if (action == binding.end() || !action->is_string() ||
      action->get_ref<const std::string&>() != kAdmittedPrefixAction) {
    return refuse(kInvalidPrefixBinding);
  }
  for (std::string_view part :
       {"software", "programme", "audio_anchor", "alarm_id", "channel", "previous_state"}) {
    if (!absent_or_null(event, part)) return refuse(kInvalidPrefixBinding);
  }
  auto run = binding.find("run");
  if (run == binding.end() || !run->is_string() ||
      !common::is_lower_hex_32(run->get_ref<const std::string&>())) {
    return refuse(kInvalidPrefixBinding);
  }
  auto transaction = binding.find("transaction");
  if (transaction == binding.end() || !transaction->is_number_unsigned() ||
      transaction->get<std::uint64_t>() == 0) {
    return refuse(kInvalidPrefixBinding);
  }
  auto scope = binding.find("scope");
  if (scope == binding.end() || !scope->is_string() ||
      scope->get_ref<const std::string&>() != kAdmittedPrefixScope) {
    return refuse(kInvalidPrefixBinding);
  }
  return {};
}

// ----- teardown ------------------------------------------------------------------------------

namespace {

bool facade_owner_exit_failed(const OwnerExitReport& r) {
  return r.failure || !r.retirement || !*r.retirement || r.pending_reply.has_value();
}

std::string facade_owner_exit_line(const OwnerExitReport& r) {
  const std::string_view first = r.failure ? std::string_view(*r.failure) : "none";
  std::string_view retirement = "none";
  std::uint64_t retired = 0;
  if (!r.retirement)
    retirement = "no retirement";
  else if (!*r.retirement)
    retirement = r.retirement->error();
  else
    retired = (*r.retirement)->retired_sources.size();
  return fmt::format(
      "private local owner exit shard={} first_failure={} retirement_failure={} retired={} "
      "claimed={} returned={} pending_reply={}\n",
      r.owner, first, retirement, retired, r.commands_claimed, r.replies_returned,
      r.pending_reply ? 1 : 0);
}

// A checker source that still holds custody: an occupied slot of the returned topology.
bool facade_checker_holds_custody(const CheckerThreadResult& result) {
  if (!result.topology) return false;
  const CheckerSlotTable& slots = result.topology->slots;
  for (std::size_t i = 0; i < slots.length; ++i)
    if (slots.slots[i].worker) return true;
  return false;
}

}  // namespace

bool reap_finished_workers(RuntimeTeardown& t) {
  bool all = true;
  for (TeardownOwner& o : t.owners) {
    if (!o.thread.joinable()) continue;
    // The exit report is the owner's last act: once taken, only the thread's return is left.
    if (!o.exited) {
      all = false;
      continue;
    }
    (void)o.thread.join();
  }
  for (TeardownChecker& c : t.checkers) {
    if (c.reaped) continue;
    if (c.handle.thread.joinable() &&
        !(c.handle.finished && c.handle.finished->load(std::memory_order_acquire))) {
      all = false;
      continue;
    }
    t.checker_exits.push_back(join_checker_thread(c.handle));
    c.reaped = true;
  }
  return all;
}

JoinReport tear_down_runtime(RuntimeTeardown& t, const std::function<void(std::string_view)>& line) {
  const auto print = [&](std::string_view text) {
    if (line) line(text);
  };
  // 1.
  for (TeardownOwner& o : t.owners) {
    if (o.exited) continue;
    if (!o.exit.valid()) {
      o.exited = true;
      ++t.joined;
      ++t.failed;
      continue;
    }
    if (o.exit.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    o.exited = true;
    ++t.joined;
    OwnerExitReport report;
    try {
      report = o.exit.get();
    } catch (const std::exception& e) {
      report.owner = o.index;
      report.failure = std::string(e.what());
    }
    if (facade_owner_exit_failed(report)) {
      print(facade_owner_exit_line(report));
      ++t.failed;
    }
    t.exits.push_back(std::move(report));
  }
  // 2.
  bool all_exited = true;
  for (const TeardownOwner& o : t.owners) all_exited = all_exited && o.exited;
  if (all_exited && !t.quiesced) {
    // 3, 4. Once: the owners' ends of the checker edges are gone with the owners, so every
    // checker thread is asked to stop and its returned topology is checked when it is reaped.
    t.quiesced = true;
    if (t.exits.size() != t.owners.size()) t.unclean = true;
    for (TeardownChecker& c : t.checkers)
      if (c.stop) c.stop->raise();
  }
  // 5.
  if (all_exited && (t.failed != 0 || t.unclean)) {
    for (TeardownOwner& o : t.owners)
      if (o.stop) o.stop->raise();
    for (TeardownChecker& c : t.checkers)
      if (c.stop) c.stop->raise();
  }
  // 6.
  const std::size_t checked = t.checker_exits.size();
  JoinReport report;
  report.reaped = all_exited && reap_finished_workers(t);
  for (std::size_t i = checked; i < t.checker_exits.size(); ++i) {
    if (facade_checker_holds_custody(t.checker_exits[i])) {
      t.unclean = true;
      print(fmt::format("private checker closure unclean: {}\n", kCheckerCustodyIncomplete));
    }
  }
  // 7.
  report.clean = !t.unclean && t.further_results.empty() && report.reaped;
  for (const OwnerExitReport& r : t.exits)
    report.clean = report.clean && !facade_owner_exit_failed(r);
  report.joined = t.joined;
  report.failed = t.failed;
  return report;
}

}  // namespace rtc
