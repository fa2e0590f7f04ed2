// Placement, registration, mutation windows, lane rings, precharged slots, commit bounds, shard
// counters and the recorder entry credit. Every refusal is decided before anything changes, so a
// refused call leaves counters, rings and windows as they were.
#include "rtc/local_shards.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "config/source.hpp"
#include "model/source_format.hpp"
#include "rtc/capture_binding.hpp"
#include "rtc/local_app_controls.hpp"
#include "rtc/local_runtime.hpp"
#include "rtc/native_source.hpp"

namespace rtc {
namespace {

constexpr const char* kAsyncOutputCountOverflow = "async output count overflow";
constexpr const char* kMutationOwnerReservation = "mutation owner reservation";
constexpr const char* kInvalidCommitBound = "invalid source commit bound";
constexpr const char* kCommitSumOverflow = "commit sum overflow";
constexpr const char* kQuotaStallSwitch = "TOLVANE_QUOTA_STALL_DIAGNOSTIC";

constexpr std::uint64_t kShardMax = std::numeric_limits<std::uint64_t>::max();
// Shard counter words with a fixed role.
constexpr std::size_t kWordStamp = 0;
constexpr std::size_t kWordPhase = 1;
constexpr std::size_t kWordPhaseStart = 2;
constexpr std::size_t kWordSaturated = 8;
constexpr std::size_t kWordClockErrors = 9;
constexpr std::size_t kWordPublished = 44;
constexpr std::uint64_t kPublicationIntervalNs = 100'000'000;

std::expected<SourcePlacement, std::string> place_unchecked(const RuntimeTopology& topology,
                                                            std::string_view identity) {
  return SourcePlacement{fnv1a_64(kOwnerDomain, identity) % topology.owners(),
                         fnv1a_64(kShardDomain, identity) % topology.shards()};
}

bool any_owner_stopping(const OwnerStopFlags& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const auto& f) { return f == nullptr || f->raised(); });
}

// The text of a lifecycle budget refusal; the code travels beside it.
std::string fmt_quota_code(std::uint8_t code) {
  return "recorder lifecycle budget refused quota scope (code " + std::to_string(code) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Topology and placement

std::expected<std::shared_ptr<RuntimeTopology>, std::string> RuntimeTopology::make(
    std::uint64_t owners, std::uint64_t shards, std::optional<std::string> runtime_identity) {
  std::uint64_t product = 0;
  if (owners == 0 || shards == 0) return std::unexpected(std::string(kMissingFixedTopology));
  if (__builtin_mul_overflow(owners, shards, &product))
    return std::unexpected(std::string(kLaneOverflow));
  return std::shared_ptr<RuntimeTopology>(
      new RuntimeTopology(owners, shards, std::move(runtime_identity)));
}

bool RuntimeTopology::start_running() {
  std::uint8_t expected = static_cast<std::uint8_t>(RunState::BeforeGo);
  return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(RunState::Running),
                                        std::memory_order_acq_rel);
}

std::expected<SourcePlacement, std::string> place_source(std::uint64_t owners, std::uint64_t lanes,
                                                         std::string_view identity) {
  if (identity.empty()) return std::unexpected(std::string(kEmptySourceIdentity));
  if (owners == 0 || lanes == 0) return std::unexpected(std::string(kMissingFixedTopology));
  return SourcePlacement{fnv1a_64(kOwnerDomain, identity) % owners,
                         fnv1a_64(kShardDomain, identity) % lanes};
}

std::expected<SourcePlacement, std::string> place_source(const RuntimeTopology* topology,
                                                         std::uint64_t asking_owner,
                                                         std::string_view identity) {
  if (topology == nullptr) return std::unexpected(std::string(kMissingFixedTopology));
  if (identity.empty()) return std::unexpected(std::string(kEmptySourceIdentity));
  auto placed = place_unchecked(*topology, identity);
  if (placed->owner != asking_owner) return std::unexpected(std::string(kDifferentOwner));
  return placed;
}

std::expected<SourcePlacement, std::string> place_in_topology(const RuntimeTopology* topology,
                                                              std::string_view identity) {
  if (topology == nullptr) return std::unexpected(std::string(kMissingOriginalTopology));
  if (identity.empty()) return std::unexpected(std::string(kEmptySourceIdentity));
  return place_unchecked(*topology, identity);
}

std::expected<std::uint64_t, std::string> place_recorder_route(const RuntimeTopology* topology,
                                                               std::uint64_t owner,
                                                               std::string_view identity) {
  auto placed = place_source(topology, owner, identity);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return placed->shard;
}

std::uint64_t checker_slot(std::string_view route_bytes, std::uint64_t slots) {
  return fnv1a_64(kCheckerDomain, route_bytes) % slots;
}

std::expected<std::uint64_t, std::string> count_shard_sources(std::span<const std::string> first,
                                                              std::span<const std::string> second,
                                                              const RuntimeTopology* topology,
                                                              std::uint64_t shard) {
  if (first.empty() && second.empty()) return 0;
  if (topology == nullptr) return std::unexpected(std::string(kMissingOriginalTopology));
  std::uint64_t count = 0;
  for (const auto list : {first, second}) {
    for (const std::string& identity : list) {
      if (identity.empty()) return std::unexpected(std::string(kEmptySourceIdentity));
      if (fnv1a_64(kShardDomain, identity) % topology->shards() != shard) continue;
      if (count == kShardMax) return std::unexpected(std::string(kAsyncOutputCountOverflow));
      ++count;
    }
  }
  return count;
}

std::expected<std::uint64_t, std::string> next_registration(std::uint64_t& counter) {
  if (counter == kShardMax) return std::unexpected(std::string(kRegistrationExhausted));
  return ++counter;
}

std::pair<bool, std::size_t> find_by_identity(std::span<const std::string> sorted,
                                              std::string_view identity) {
  // std::string_view compares byte-wise as unsigned chars and puts a prefix first.
  const auto it = std::lower_bound(
      sorted.begin(), sorted.end(), identity,
      [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  const auto index = static_cast<std::size_t>(it - sorted.begin());
  return {it != sorted.end() && std::string_view(*it) == identity, index};
}

// ---------------------------------------------------------------------------------------------
// Mutation windows

bool mutation_window_open(const LocalMutationControl& control, common::ClockSource& clock) {
  const auto now = common::uptime_raw_ns(clock);
  if (!now || *now >= control.deadline_ns) return false;
  if (control.closed.load(std::memory_order_acquire)) return false;
  if (!control.topology || !control.topology->running()) return false;
  return !any_owner_stopping(control.owner_stops);
}

std::expected<LocalMutationGrant, std::string> check_local_mutation(
    const LocalMutationToken& token, const MutationControlRef& control,
    common::ClockSource& clock) {
  const auto refused = [] { return std::unexpected(std::string(kForeignOrExpiredMutation)); };
  if (token.owner_thread == std::thread::id() || token.owner_thread != std::this_thread::get_id())
    return refused();
  if (!control || !token.topology || token.topology != control->topology) return refused();
  if (token.owner >= control->owner_stops.size()) return refused();
  if (!mutation_window_open(*control, clock)) return refused();
  return LocalMutationGrant{control, token.topology, token.owner, token.owner_thread};
}

bool mutation_covers_source(const LocalMutationGrant& grant, const MutationControlRef& control,
                            std::string_view identity) {
  if (!control || grant.control != control || !grant.topology ||
      grant.topology != control->topology || identity.empty())
    return false;
  return fnv1a_64(kOwnerDomain, identity) % grant.topology->owners() == grant.owner;
}

bool token_covers_source(const LocalMutationGrant& grant, const LocalMutationToken& token,
                         std::string_view identity) {
  if (token.owner_thread == std::thread::id() || token.owner_thread != grant.owner_thread ||
      token.owner_thread != std::this_thread::get_id())
    return false;
  if (!grant.control || token.topology != grant.topology ||
      grant.topology != grant.control->topology || token.owner != grant.owner)
    return false;
  return place_source(grant.topology.get(), grant.owner, identity).has_value();
}

std::expected<MutationControlRef, std::string> reserve_local_mutation(MutationRuntime& runtime,
                                                                      std::uint64_t deadline_ns,
                                                                      common::ClockSource& clock) {
  const auto refused = [] { return std::unexpected(std::string(kMutationOutstanding)); };
  if (!runtime.topology || !runtime.topology->running()) return refused();
  if (any_owner_stopping(runtime.owner_stops)) return refused();
  if (runtime.owner_live.size() != runtime.owner_stops.size() ||
      std::any_of(runtime.owner_live.begin(), runtime.owner_live.end(), [](const auto& live) {
        return live == nullptr || !live->load(std::memory_order_acquire);
      }))
    return refused();
  const auto now = common::uptime_raw_ns(clock);
  if (!now || *now >= deadline_ns) return refused();
  if (!runtime.last_mutation.expired()) return refused();
  if (runtime.mutation_sequence == kShardMax)
    return std::unexpected(std::string(kMutationSequenceExhausted));
  std::shared_ptr<LocalMutationControl> control;
  try {
    control = std::make_shared<LocalMutationControl>();
    control->owner_stops = runtime.owner_stops;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMutationOwnerReservation));
  }
  control->deadline_ns = deadline_ns;
  control->topology = runtime.topology;
  control->transaction = ++runtime.mutation_sequence;
  runtime.last_mutation = control;
  return MutationControlRef(std::move(control));
}

bool mutation_valid_for_source(const MutationRuntime& runtime, const MutationControlRef& control,
                               std::uint64_t asking_owner, std::string_view identity,
                               common::ClockSource& clock) {
  if (!control || runtime.last_mutation.lock() != control) return false;
  if (!mutation_window_open(*control, clock)) return false;
  if (any_owner_stopping(runtime.owner_stops)) return false;
  if (!runtime.topology || control->topology != runtime.topology) return false;
  return place_source(runtime.topology.get(), asking_owner, identity).has_value();
}

std::expected<Registration, std::string> register_source(MutationRuntime& runtime,
                                                         std::string_view identity,
                                                         std::uint64_t deadline_ns,
                                                         common::ClockSource& clock) {
  if (!runtime.topology) return std::unexpected(std::string(kMissingOriginalTopology));
  if (identity.empty()) return std::unexpected(std::string(kEmptySourceIdentity));
  auto sequence = next_registration(runtime.registration_counter);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // The counter stays advanced when the window is refused: a registration number is never
  // handed out twice.
  auto mutation = reserve_local_mutation(runtime, deadline_ns, clock);
  if (!mutation) return std::unexpected(std::move(mutation.error()));
  return Registration{fnv1a_64(kOwnerDomain, identity) % runtime.topology->owners(), *sequence,
                      std::move(*mutation)};
}

std::expected<OwnerSourceState*, std::string> find_recorder_source(const RecorderSourceOwner& owner,
                                                                   std::string_view identity) {
  if (owner.thread != std::this_thread::get_id() || !owner.running || owner.stopping)
    return std::unexpected(std::string(kSourceOwnerUnavailable));
  auto placed = place_source(owner.topology, owner.index, identity);
  if (!placed) return std::unexpected(std::move(placed.error()));
  const std::span<OwnerSourceState* const> sources =
      owner.live_shard ? *owner.live_shard : owner.dormant;
  // Every listed source has its callback owner; the walk stops the process otherwise.
  const auto [found, index] = position_of_source_named(sources, identity);
  if (!found) return std::unexpected(std::string(kRecorderSourceAbsent));
  return sources[index];
}

// ---------------------------------------------------------------------------------------------
// Lanes

std::expected<void, LaneItem> push_lane_item(LaneProducer& lane, LaneItem item,
                                             ShardEventCounters* counters) {
  if (lane.producer_thread != std::this_thread::get_id()) return std::unexpected(std::move(item));
  if (!item.identity || item.identity->size() > lane.identity_bound ||
      lane.next_sequence == kShardMax || !lane.topology || item.identity->empty() ||
      fnv1a_64(kShardDomain, *item.identity) % lane.topology->shards() != lane.shard)
    return std::unexpected(std::move(item));
  item.sequence = lane.next_sequence;
  if (counters != nullptr && counters->enabled()) {
    // Word 31 names the sequence in flight, 34-36 its first three values and 37 its push
    // stamp, from which the reply's kind 20 measures; a new sequence clears the old stamps.
    if (counters->word(31) != item.sequence) {
      for (std::size_t w = 37; w <= 39; ++w) counters->record(w, 0);
    }
    counters->record(31, item.sequence);
    for (std::size_t v = 0; v < 3; ++v) counters->record(34 + v, item.values[v]);
    item.pushed_ns = common::uptime_raw_now_ns();
    counters->record(37, item.pushed_ns);
  }
  LaneSlot slot{std::move(item), 0, 0, 0};
  auto pushed = lane.ring.try_push(std::move(slot));
  if (!pushed) {
    if (counters != nullptr) counters->count(13);
    return std::unexpected(std::move(pushed.error().record.item));
  }
  if (counters != nullptr) counters->count(12);
  lane.next_sequence += 1;
  return {};
}

std::optional<std::pair<std::size_t, LaneSlot>> next_pending_ring(LaneScan& scan) {
  const std::size_t n = scan.rings.size();
  for (std::size_t visited = 0; visited < n; ++visited) {
    const std::size_t index = scan.cursor % n;
    scan.cursor = (index + 1) % n;
    for (;;) {
      auto popped = scan.rings[index].try_pop();
      if (popped.kind != SpscPopKind::Item) break;
      if (popped.item->kind == kLaneSlotEmpty) continue;
      return std::pair<std::size_t, LaneSlot>{index, std::move(*popped.item)};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Precharged slots

std::shared_ptr<PrechargedMetadataSlot> new_precharged_slot(std::vector<std::uint8_t> buffer,
                                                            std::uint64_t capacity) {
  auto slot = std::make_shared<PrechargedMetadataSlot>();
  slot->storage = std::move(buffer);
  slot->capacity = capacity;
  return slot;
}

std::expected<PrechargedGuard, PrechargedFailure> claim_precharged_metadata_slot(
    const std::shared_ptr<PrechargedMetadataSlot>& slot, std::uint64_t payload_bytes) {
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(payload_bytes, sizeof(PrechargedSlotHeader), &needed) ||
      needed > slot->capacity)
    return std::unexpected(
        PrechargedFailure{PrechargedRefusal::InvalidInput, std::string(kPrechargedTooSmall)});
  bool expected = false;
  if (!slot->busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return std::unexpected(
        PrechargedFailure{PrechargedRefusal::WouldBlock, std::string(kPrechargedInUse)});
  // The guard shares the slot and frees its busy flag when the last copy goes.
  return PrechargedGuard(slot.get(), [keep = slot](PrechargedMetadataSlot* s) {
    s->busy.store(false, std::memory_order_release);
  });
}

// ---------------------------------------------------------------------------------------------
// Commit bounds

std::expected<void, std::string> add_commit_bound(std::uint64_t& lane_total,
                                                  const RuntimeTopology& topology,
                                                  std::uint64_t lane, std::string_view identity,
                                                  std::optional<std::uint64_t> listed_bound) {
  if (identity.empty()) return std::unexpected(std::string(kEmptySourceIdentity));
  if (fnv1a_64(kShardDomain, identity) % topology.shards() != lane) return {};
  const std::uint64_t bound = listed_bound.value_or(kDefaultCommitBound);
  if (bound != 1 && bound != kDefaultCommitBound)
    return std::unexpected(std::string(kInvalidCommitBound));
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(bound, kCommitSlotBytes, &bytes) ||
      __builtin_add_overflow(bytes, kSourceCommitRecordBytes, &bytes) ||
      __builtin_add_overflow(lane_total, bytes, &total))
    return std::unexpected(std::string(kCommitSumOverflow));
  lane_total = total;
  return {};
}

std::expected<void, std::string> add_installed_commit_bound(std::uint64_t& lane_total,
                                                            const RuntimeTopology& topology,
                                                            std::uint64_t lane,
                                                            const config::SourceConfig& declared,
                                                            const CaptureSourceBinding* installed) {
  if (installed == nullptr)
    return add_commit_bound(lane_total, topology, lane, declared.source_id, std::nullopt);
  if (!config::source_config_equals(installed->settings, declared))
    return std::unexpected(std::string(kCommitDeclarationChanged));
  return add_commit_bound(lane_total, topology, lane, declared.source_id,
                          model::commit_geometry_unit(installed->settings));
}

std::expected<std::uint64_t, std::string> commit_bound_of(const CommitGeometryWitness& geometry,
                                                          std::string_view identity,
                                                          common::ClockSource& clock) {
  const auto now = common::uptime_raw_ns(clock);
  if (!now || *now >= geometry.deadline_ns || !geometry.generation ||
      geometry.generation->load(std::memory_order_acquire) != geometry.planned_generation)
    return std::unexpected(std::string(kCommitGenerationChanged));
  for (const CommitGeometrySource& listed : geometry.sources) {
    if (listed.identity != identity) continue;
    const CaptureSourceBinding* b = listed.binding.get();
    const bool live =
        b != nullptr && !(b->retire_flag && b->retire_flag->load(std::memory_order_acquire)) &&
        b->owner_state && b->owner_state->load(std::memory_order_acquire) == kOwnerRunning &&
        std::none_of(b->stop_flags.begin(), b->stop_flags.end(),
                     [](const common::SharedStopFlag& f) { return f && f->is_set(); });
    if (!live || b->counter != listed.planned_counter)
      return std::unexpected(std::string(kCommitSourceChanged));
    return listed.bound;
  }
  return kDefaultCommitBound;
}

// ---------------------------------------------------------------------------------------------
// Quota scope preparation

void QuotaScopeBacking::release() noexcept {
  if (lifecycle_ && bytes_ != 0) {
    std::uint64_t used = lifecycle_->used.load();
    while (used >= bytes_ && !lifecycle_->used.compare_exchange_weak(used, used - bytes_)) {
    }
  }
  lifecycle_.reset();
  control_.reset();
  bytes_ = 0;
}

std::expected<PreparedQuotaScope, QuotaScopeError> prepare_quota_scope(
    std::uint64_t recorder, const std::shared_ptr<RecorderLifecycleBudget>& lifecycle,
    const std::shared_ptr<ControlBacking>& controls,
    const std::shared_ptr<RecorderControlBudget>& control_budget, const TopologyRef& topology,
    std::uint64_t lane, std::string_view identity, std::uint64_t slot_index,
    std::uint64_t slot_count) {
  const auto refuse = [](std::string_view text, std::optional<std::uint8_t> code = std::nullopt) {
    return std::unexpected(QuotaScopeError{std::string(text), code});
  };
  if (!topology) return refuse(kMissingOriginalTopology);
  if (identity.empty() || fnv1a_64(kShardDomain, identity) % topology->shards() != lane ||
      slot_index == 0 || slot_index >= slot_count)
    return refuse(kInvalidQuotaGeometry);
  if (slot_index == kShardMax) return refuse(kScopeGeometryOverflow);
  const auto geometry = quota_scope_geometry(identity.size(), slot_index, slot_count);
  if (!geometry) return refuse(kInvalidQuotaGeometry);
  const std::uint64_t bytes = geometry->total;

  PreparedQuotaScope scope;
  if (lifecycle) {
    const auto code = [&](std::uint8_t c) { return refuse(fmt_quota_code(c), c); };
    if (lifecycle->recorder != recorder) return code(2);
    if (bytes == 0) return code(0);
    if (lifecycle->closed.load(std::memory_order_acquire)) return code(3);
    std::uint64_t used = lifecycle->used.load();
    for (;;) {
      std::uint64_t next = 0;
      if (__builtin_add_overflow(used, bytes, &next) || next > lifecycle->limit) return code(7);
      if (lifecycle->used.compare_exchange_weak(used, next)) break;
    }
    scope.backing = QuotaScopeBacking(lifecycle, bytes);
  } else {
    auto reserved = reserve_recorder_control(controls, control_budget, bytes);
    if (!reserved) return refuse(reserved.error());
    scope.backing = QuotaScopeBacking(
        std::shared_ptr<void>(std::make_shared<ControlReservation>(std::move(*reserved))), bytes);
  }
  // Carved in this order: the two control buffers, the first metadata slot, the n scope
  // buffers, the second and the third metadata slot.
  scope.control_a.assign(geometry->control_a, 0);
  scope.control_b.assign(geometry->control_b, 0);
  scope.first_metadata =
      new_precharged_slot(std::vector<std::uint8_t>(geometry->metadata_a), geometry->metadata_a);
  scope.scope_buffers.reserve(slot_count);
  if (scope.scope_buffers.capacity() != slot_count) return refuse(kScopeBufferExceedsBacking);
  for (std::uint64_t i = 0; i < slot_count; ++i)
    scope.scope_buffers.push_back(new_precharged_slot(
        std::vector<std::uint8_t>(geometry->scope_buffer), geometry->scope_buffer));
  scope.second_metadata =
      new_precharged_slot(std::vector<std::uint8_t>(geometry->metadata_b), geometry->metadata_b);
  scope.third_metadata =
      new_precharged_slot(std::vector<std::uint8_t>(geometry->metadata_c), geometry->metadata_c);
  scope.topology = topology;
  scope.lane = lane;
  scope.slot_index = slot_index;
  scope.identity = std::string(identity);
  return scope;
}

bool same_scope_identity(const QuotaScopeIdentity& a, const QuotaScopeIdentity& b) {
  return a == b;
}

bool quota_helper_pristine(const QuotaHelperState& helper) {
  return !helper.pending_reservation && helper.installed_slots == 0 &&
         helper.pending_replies == 0 && helper.pending_commands == 0 &&
         helper.pending_finalisations == 0;
}

// ---------------------------------------------------------------------------------------------
// Capture-stop scopes

namespace {

bool stop_scope_live_below(const CaptureStopScope& scope, common::ClockSource& clock,
                           std::uint64_t second_cutoff) {
  if (scope.cancelled.load(std::memory_order_acquire) || !scope.topology ||
      !scope.topology->running() || !scope.source ||
      scope.source->retired.load(std::memory_order_acquire) ||
      scope.source->close.load(std::memory_order_acquire))
    return false;
  for (const auto& stop : scope.owner_stops)
    if (!stop || stop->raised()) return false;
  const auto now = common::read_raw_clock_pair(clock);
  return now && now->uptime_ns < scope.deadline_ns &&
         now->monotonic_ns < scope.monotonic_cutoff_ns && now->monotonic_ns < second_cutoff;
}

}  // namespace

bool capture_stop_scope_live(const CaptureStopScope& scope, common::ClockSource& clock) {
  return stop_scope_live_below(scope, clock, std::numeric_limits<std::uint64_t>::max());
}

bool capture_stop_live(const CaptureStopScope& scope, common::ClockSource& clock) {
  return stop_scope_live_below(scope, clock, scope.second_monotonic_cutoff_ns);
}

// ---------------------------------------------------------------------------------------------
// Shard event counters

std::optional<std::array<std::uint64_t, kShardPublishedWords>> ShardCounterPublication::read()
    const {
  const std::uint64_t before = sequence.load(std::memory_order_acquire);
  if (before == 0 || (before & 1) != 0) return std::nullopt;
  std::array<std::uint64_t, kShardPublishedWords> copy{};
  for (std::size_t i = 0; i < kShardPublishedWords; ++i)
    copy[i] = words[i].load(std::memory_order_acquire);
  if (sequence.load(std::memory_order_acquire) != before) return std::nullopt;
  return copy;
}

bool ShardEventCounters::enabled_by_environment() {
  const char* value = std::getenv(kQuotaStallSwitch);
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::uint64_t> ShardEventCounters::now() {
  auto reading = common::uptime_raw_ns(*clock_);
  if (!reading || *reading == 0) {
    saturating_add(kWordClockErrors, 1);
    return std::nullopt;
  }
  return reading;
}

void ShardEventCounters::saturating_add(std::size_t word, std::uint64_t amount) {
  if (__builtin_add_overflow(words_[word], amount, &words_[word])) {
    words_[word] = kShardMax;
    words_[kWordSaturated] = 1;
  }
}

void ShardEventCounters::count(std::size_t kind, ShardCounterPublication* publication) {
  if (!enabled_ || kind >= kShardCounterWords) return;
  if (words_[kind] == kShardMax) {
    words_[kWordSaturated] = 1;
  } else {
    words_[kind] += 1;
  }
  const bool phase_kind = kind != 14 && kind != 15 && kind != 17;
  const bool changes_phase = phase_kind && kind != words_[kWordPhase];
  if (!changes_phase && (words_[kind] & 0xFF) != 0) return;
  const auto stamp = now();
  if (!stamp) return;
  words_[kWordStamp] = *stamp;
  if (kind == 16) words_[39] = *stamp;
  if (kind == 20) {
    words_[38] = *stamp;
    if (words_[37] != 0) {
      const std::uint64_t span = *stamp > words_[37] ? *stamp - words_[37] : 0;
      saturating_add(42, span);
      words_[43] = std::max(words_[43], span);
    }
  }
  if (phase_kind && kind != words_[kWordPhase]) {
    words_[kWordPhase] = kind;
    words_[kWordPhaseStart] = *stamp;
  }
  if (publication != nullptr && *stamp - words_[kWordPublished] > kPublicationIntervalNs - 1 &&
      publication->sequence.load(std::memory_order_relaxed) <= kShardMax - 2) {
    const std::uint64_t seq = publication->sequence.load(std::memory_order_relaxed);
    publication->sequence.store(seq + 1, std::memory_order_release);
    for (std::size_t i = 0; i < kShardPublishedWords; ++i)
      publication->words[i].store(words_[i], std::memory_order_release);
    publication->sequence.store(seq + 2, std::memory_order_release);
    words_[kWordPublished] = *stamp;
  }
}

void ShardEventCounters::add_interval(std::size_t which, std::uint64_t start_ns) {
  if (!enabled_) return;
  const auto stamp = now();
  if (!stamp) return;
  const std::uint64_t span = *stamp > start_ns ? *stamp - start_ns : 0;
  const std::size_t total = which == 0 ? 10 : 32;
  saturating_add(total, span);
  words_[total + 1] = std::max(words_[total + 1], span);
}

bool ShardEventCounters::clock_ready() {
  return enabled_ && now().has_value();
}

// ---------------------------------------------------------------------------------------------
// Recorder entry credit

namespace {

EntryCredit shard_entry_credit(NativeSinkCredit& sink, std::uint64_t entries,
                               std::optional<EntryCreditSnapshot>* snapshot) {
  if (!sink.recorder_attached) return EntryCredit::Proceed;
  RecorderEntry* entry = sink.entry.get();
  if (entry == nullptr) return EntryCredit::Unavailable;
  std::uint8_t free_state = 0;
  if (!entry->borrow.compare_exchange_strong(free_state, 1, std::memory_order_acquire))
    return EntryCredit::Unavailable;
  const auto refuse = [&](EntryRefusal reason) {
    if (!sink.first_refusal) sink.first_refusal = reason;
    entry->borrow.store(0, std::memory_order_release);
    return EntryCredit::Unavailable;
  };

  if (!entry->configured || sink.sink_generation != entry->lane_generation || !sink.lane_table ||
      sink.lane_table->identity != entry->lane_table_identity ||
      sink.lane_table->readiness.load(std::memory_order_acquire) != 2 ||
      sink.lane_index >= entry->lane_count || sink.lane_index >= entry->lanes.size())
    return refuse(EntryRefusal::LaneUnavailable);
  const RecorderLaneState& lane = entry->lanes[sink.lane_index];
  if (lane.state.load(std::memory_order_acquire) != 1 ||
      lane.closed_count.load(std::memory_order_acquire) != 0 ||
      (lane.parent_closed && lane.parent_closed->load(std::memory_order_acquire)))
    return refuse(EntryRefusal::LaneUnavailable);

  if (sink.sink_generation != entry->ring_generation || sink.lane_index >= entry->ring_count ||
      sink.lane_index >= entry->credit_rings.size() ||
      entry->credit_rings[sink.lane_index].fill == nullptr)
    return refuse(EntryRefusal::CreditGeometry);
  const CreditRingRef& ring = entry->credit_rings[sink.lane_index];
  const SpscProducerFill fill = ring.fill(ring.ring);
  if (entries == 0 || entries > fill.capacity) return refuse(EntryRefusal::CreditGeometry);
  if (!fill.consumer_open) return refuse(EntryRefusal::LaneUnavailable);
  std::uint64_t end = 0;
  if (__builtin_add_overflow(fill.produced, entries, &end) || fill.produced < fill.consumed ||
      fill.produced - fill.consumed > fill.capacity)
    return refuse(EntryRefusal::CreditGeometry);
  const std::uint64_t free_slots = fill.capacity - (fill.produced - fill.consumed);
  if (snapshot != nullptr)
    *snapshot = EntryCreditSnapshot{sink.lane_table->identity,
                                    sink.sink_identity,
                                    sink.sink_generation,
                                    sink.lane_index,
                                    fill.consumed,
                                    fill.produced,
                                    fill.capacity,
                                    free_slots,
                                    entries};
  entry->borrow.store(0, std::memory_order_release);
  return free_slots >= entries ? EntryCredit::Proceed : EntryCredit::Wait;
}

std::expected<EntryCredit, std::string> shard_probe_credit(
    NativeSinkCredit* sink, std::uint64_t entries, std::optional<EntryCreditSnapshot>* snapshot) {
  if (sink == nullptr || sink->quarantined) return std::unexpected(std::string(kSinkQuarantined));
  const EntryCredit credit = shard_entry_credit(*sink, entries, snapshot);
  if (credit == EntryCredit::Unavailable)
    return std::unexpected(std::string(kEntryCreditUnavailable));
  return credit;
}

}  // namespace

EntryCredit check_entry_credit(NativeSinkCredit& sink, std::uint64_t entries) {
  return shard_entry_credit(sink, entries, nullptr);
}

EntryCredit check_entry_credit_with_snapshot(NativeSinkCredit& sink, std::uint64_t entries,
                                             std::optional<EntryCreditSnapshot>& snapshot) {
  snapshot.reset();
  return shard_entry_credit(sink, entries, &snapshot);
}

std::uint8_t recorder_entry_has_room(NativeSinkCredit& sink, std::uint64_t entries) {
  switch (check_entry_credit(sink, entries)) {
    case EntryCredit::Proceed:
      return 1;
    case EntryCredit::Wait:
      return 0;
    case EntryCredit::Unavailable:
      break;
  }
  return 2;
}

std::expected<EntryCredit, std::string> probe_entry_credit(NativeSinkCredit* sink,
                                                           std::uint64_t entries) {
  return shard_probe_credit(sink, entries, nullptr);
}

std::expected<EntryCredit, std::string> probe_entry_credit_with_snapshot(
    NativeSinkCredit* sink, std::uint64_t entries, std::optional<EntryCreditSnapshot>& snapshot) {
  snapshot.reset();
  return shard_probe_credit(sink, entries, &snapshot);
}

std::expected<EntryCredit, std::string> probe_retirement_credit(
    NativeSinkCredit* sink, const RecorderReleaseRecord* current_release,
    const RecorderReleaseRecord& retirement) {
  if (current_release != nullptr && !current_release->pending_work &&
      current_release->identity == retirement.identity &&
      current_release->witness_generation == retirement.witness_generation &&
      current_release->witness_sequence == retirement.witness_sequence &&
      current_release->lease != nullptr && current_release->lease == retirement.lease)
    return EntryCredit::Proceed;
  return probe_entry_credit(sink, kRetirementEntries);
}

}  // namespace rtc
