// The owner loop. A pass takes at most one block so that each pass stays short; an owner that
// took one yields instead of parking, so a backlog is still served at full speed.
#include "audio_monitor/owner.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "audio_monitor/service.hpp"
#include "common/clock.hpp"

namespace audio_monitor {

namespace {

std::uint8_t owner_layout_code(common::ChannelLayout layout) { return static_cast<std::uint8_t>(layout); }

ValidatedChunk owner_chunk_of(const AnalysisInput& input) {
  ValidatedChunk chunk;
  const BlockDescriptor& b = input.block;
  chunk.source_key = b.source_key;
  if (input.payload) chunk.sample_bytes = std::span<const std::uint8_t>(*input.payload);
  chunk.run_identity = b.run_identity;
  chunk.interval_sequence = b.interval_sequence;
  chunk.start_frame = b.start_frame;
  chunk.observed_ns = b.observed_ns;
  chunk.frames = b.frames;
  chunk.channels = b.channels;
  chunk.sample_rate = b.sample_rate;
  chunk.pcm_state_code = b.pcm_state_code;
  chunk.width_flag = b.three_byte ? 1 : 0;
  return chunk;
}

// A block that could not be measured: counted, and its source's loss generation moves on so
// that every block admitted before it is stale.
void owner_count_loss(ContextShared& shared, SourceAnalysisEntry& entry, DropReason reason) {
  count_drop(shared, reason);
  shared.missed_blocks.fetch_add(1, std::memory_order_relaxed);
  entry.loss_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t owner_saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

void owner_add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, owner_saturating_add(seen, value),
                                        std::memory_order_relaxed)) {
  }
}

}  // namespace

AnalysisWorker make_analysis_worker(const OwnerDefinition& definition) {
  AnalysisWorker worker;
  worker.context = definition.context;
  worker.owner = definition.owner;
  worker.clock = [] { return common::uptime_raw_now_ns(); };
  return worker;
}

void park_owner(AnalysisWorker& worker, std::chrono::nanoseconds wait) {
  ContextShared& shared = *worker.context;
  if (worker.owner >= shared.wakes.size()) return;
  OwnerWakeSlot& slot = *shared.wakes[worker.owner];
  std::unique_lock lock(slot.mutex);
  slot.registered = true;
  // Admission marks a cell READY before it takes this mutex to wake: no wake is lost between
  // this check and the wait.
  if (!has_ready_cell(shared.cells, worker.owner))
    slot.changed.wait_for(lock, wait, [&slot] { return slot.woken; });
  slot.woken = false;
}

std::optional<std::uint64_t> next_analysis_ticket(ContextShared& shared) {
  std::uint64_t seen = shared.analysis_tickets.load(std::memory_order_relaxed);
  do {
    if (seen == UINT64_MAX) return std::nullopt;
  } while (!shared.analysis_tickets.compare_exchange_weak(seen, seen + 1,
                                                          std::memory_order_acq_rel,
                                                          std::memory_order_relaxed));
  return seen + 1;
}

std::optional<ValidatedChunk> slice_input_block(const AnalysisInput& input) {
  ValidatedChunk chunk = owner_chunk_of(input);
  if (!validated_chunk_slice(chunk)) return std::nullopt;
  return chunk;
}

std::optional<ObservationLevels> history_summary(const AnalysisRecord& record) {
  if (!record.source.levels) return std::nullopt;
  return snapshot_levels(record.source);
}

std::optional<std::vector<std::optional<double>>> levels_for_quality(
    const std::optional<ObservationLevels>& summary, std::uint64_t channels) {
  if (!summary) return std::nullopt;
  const std::size_t n = summary->window_sample_peaks.size();
  if ((n != 1 && n != 2) || n != channels) return std::nullopt;
  return summary->window_sample_peaks;
}

std::shared_ptr<const SettingsSnapshot> follow_settings(AnalysisWorker& worker) {
  auto snapshot = load_settings(*worker.context);
  if (snapshot && (!worker.cached ||
                   snapshot->invalidation_generation != worker.invalidation_generation ||
                   snapshot->settings_revision != worker.settings_revision)) {
    worker.sources.clear();
    worker.watched.clear();
    worker.invalidation_generation = snapshot->invalidation_generation;
    worker.settings_revision = snapshot->settings_revision;
    worker.cached = true;
    worker.have_last = false;
  }
  for (auto it = worker.watched.begin(); it != worker.watched.end();) {
    if (it->second->retired.load(std::memory_order_acquire)) {
      worker.sources.erase(it->first);
      it = worker.watched.erase(it);
    } else {
      ++it;
    }
  }
  return snapshot;
}

void process_claimed_input(AnalysisWorker& worker, AnalysisInput input, bool loops_enabled,
                           double floor_dbfs) {
  ContextShared& shared = *worker.context;
  const std::shared_ptr<SourceAnalysisEntry> entry = input.entry;
  worker.have_last = true;
  worker.last_key = entry->order_key;

  const std::uint64_t loss = entry->loss_generation.load(std::memory_order_acquire);
  if (input.loss_generation != loss || !worker.cached ||
      input.invalidation_generation != worker.invalidation_generation ||
      input.settings_revision != worker.settings_revision ||
      entry->retired.load(std::memory_order_acquire)) {
    count_drop(shared, DropReason::InvalidatedInput);
    shared.missed_blocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t now = worker.clock ? worker.clock() : common::uptime_raw_now_ns();
  if (now < input.admission_ns) return owner_count_loss(shared, *entry, DropReason::FutureInput);
  if (now - input.admission_ns > kInputFreshnessNs)
    return owner_count_loss(shared, *entry, DropReason::StaleInput);

  const std::string& id = input.source_id;
  if (auto held = worker.sources.find(id);
      held != worker.sources.end() &&
      (held->second.entry != entry || held->second.loss_generation != input.loss_generation)) {
    retract_published_analysis(shared, *held->second.entry);
    worker.sources.erase(held);
  }
  auto state = worker.sources.find(id);
  if (state == worker.sources.end()) {
    if (entry->software) worker.watched[id] = entry;
    auto ticket = next_analysis_ticket(shared);
    if (!ticket) return owner_count_loss(shared, *entry, DropReason::InvalidMeasurement);
    OwnerSourceState fresh;
    fresh.record = std::make_unique<AnalysisRecord>(new_analysis_record(*ticket, entry->programmes));
    fresh.entry = entry;
    fresh.loss_generation = input.loss_generation;
    state = worker.sources.emplace(id, std::move(fresh)).first;
  }
  AnalysisRecord& record = *state->second.record;

  const std::optional<ValidatedChunk> chunk = slice_input_block(input);
  if (!chunk) {
    reset_analysis(record.source);
    reset_repeated_content(record.source.repeated);
    return owner_count_loss(shared, *entry, DropReason::InvalidMeasurement);
  }
  const PcmSlice slice = check_validated_chunk(*chunk);

  auto stepped = analyze_slice(record.source, slice, entry->declared_layout, entry->standard,
                               std::nullopt);
  if (!stepped) {
    reset_repeated_content(record.source.repeated);
    return owner_count_loss(shared, *entry, DropReason::InvalidMeasurement);
  }
  if (*stepped) {
    if (entry->software) retract_published_analysis(shared, *entry);
    auto ticket = next_analysis_ticket(shared);
    if (!ticket) return owner_count_loss(shared, *entry, DropReason::InvalidMeasurement);
    record.analysis_epoch = *ticket;
    record.history = std::make_shared<ObservationHistory>();
    record.last_history_push = 0;
    reset_repeated_content(record.source.repeated);
  }
  const std::uint64_t window = slice.sample_rate / 10;
  const bool boundary = record.source.analysed_frames % window == 0;
  if (loops_enabled)
    update_repeated_content(record.source.repeated, slice,
                            boundary ? history_summary(record) : std::nullopt, std::nullopt,
                            floor_dbfs);

  for (ProgrammeAnalysis& programme : record.programmes) {
    const std::span<const std::uint64_t> selection(programme.selection);
    auto step = analyze_slice(programme.analysis, slice, owner_layout_code(programme.definition.layout),
                              entry->standard, selection);
    if (!step) return owner_count_loss(shared, *entry, DropReason::InvalidMeasurement);
    if (*step) {
      auto ticket = next_analysis_ticket(shared);
      if (!ticket) return owner_count_loss(shared, *entry, DropReason::InvalidMeasurement);
      programme.analysis_epoch = *ticket;
      reset_repeated_content(programme.analysis.repeated);
    }
    if (loops_enabled) {
      std::optional<ObservationLevels> levels;
      if (programme.analysis.analysed_frames % window == 0 && programme.analysis.levels)
        levels = snapshot_levels(programme.analysis);
      update_repeated_content(programme.analysis.repeated, slice, levels, selection, floor_dbfs);
    }
  }

  std::optional<AdmissionTicket> ticket;
  if (entry->software) {
    if (auto evidence = find_evidence(worker.context, id)) {
      EvidenceInterval interval;
      interval.producer = input.block.run_identity;
      interval.start_frame = input.block.start_frame;
      interval.frames = input.block.frames;
      interval.clock_ns = input.block.observed_ns;
      interval.discontinuity = input.block.pcm_state_code == 5;
      interval.sample_rate = input.block.sample_rate;
      std::lock_guard lock(evidence->mutex);
      ticket = take_ticket_locked(*evidence, *entry, worker.invalidation_generation, interval,
                                  record.source.analysed_frames, now);
    }
  }
  if (!boundary) return;

  auto observation = std::make_shared<const QualityObservation>(observe_validated_chunk(
      record, *chunk, worker.settings_revision, worker.invalidation_generation,
      input.loss_generation, loops_enabled));
  {
    std::lock_guard lock(shared.publication_mutex);
    if (!shared.lifecycle_available.load(std::memory_order_acquire) ||
        shared.invalidation_generation.load(std::memory_order_acquire) !=
            worker.invalidation_generation ||
        entry->loss_generation.load(std::memory_order_acquire) != loss ||
        entry->retired.load(std::memory_order_acquire))
      return;
    if (entry->software) {
      const auto peaks = levels_for_quality(history_summary(record), input.block.channels);
      if (auto evidence = find_evidence(worker.context, id)) {
        std::lock_guard held(evidence->mutex);
        admit_quality_observation_locked(*evidence, *entry, worker.invalidation_generation,
                                         *observation, ticket, peaks);
      }
    }
    shared.publications[id] = PublishedAnalysis{observation, entry, record.history, entry->software};
  }
  if (!entry->software) shared.change.bump();
}

bool run_owner_loop(Handle& handle, AnalysisWorker& worker, std::uint8_t owner_bit,
                    const SoftwareCoordinator* coordinator) {
  ContextShared& shared = *worker.context;
  std::optional<std::uint64_t> draining_since;
  const auto fail = [&] {
    abort_analysis(handle, shared);
    return false;
  };
  for (;;) {
    const AnalysisLifecycle lifecycle = handle.state();
    if (lifecycle == AnalysisLifecycle::Starting) {
      std::this_thread::sleep_for(kOwnerStartingPoll);
      continue;
    }
    if (lifecycle == AnalysisLifecycle::Failed || lifecycle == AnalysisLifecycle::Joined)
      return false;
    if (lifecycle == AnalysisLifecycle::Draining) {
      const std::uint64_t now = common::uptime_raw_now_ns();
      if (!draining_since) draining_since = now;
      if (now - *draining_since >
          static_cast<std::uint64_t>(std::chrono::nanoseconds(kOwnerDrainBudget).count()))
        return fail();
    }

    std::chrono::nanoseconds wait = kOwnerDefaultWait;
    if (coordinator) {
      const CoordinatorMode mode = handle.state() == AnalysisLifecycle::Draining
                                       ? CoordinatorMode::Draining
                                       : CoordinatorMode::Running;
      auto step = (*coordinator)(mode);
      if (std::holds_alternative<std::string>(step)) return fail();
      wait = std::clamp<std::chrono::nanoseconds>(std::get<CoordinatorStep>(step).wait_hint,
                                                  kOwnerMinimumWait, kOwnerDefaultWait);
    }

    const std::uint64_t started = common::uptime_raw_now_ns();
    std::optional<AnalysisInput> claimed =
        claim_ready_input(shared.cells, worker.have_last, worker.last_key, worker.owner);
    if (claimed) claimed->guard.mark_claimed();
    auto snapshot = follow_settings(worker);
    const bool took = claimed.has_value();
    if (claimed) {
      AnalysisInput input = std::move(*claimed);
      claimed.reset();
      process_claimed_input(worker, std::move(input), snapshot && snapshot->loops_enabled,
                            snapshot ? snapshot->floor_dbfs : -60.0);
    }
    const std::uint64_t ended = common::uptime_raw_now_ns();
    const std::uint64_t elapsed = ended >= started ? ended - started : 0;
    owner_add_saturating(shared.statistics.processing_wall_ns, elapsed);
    shared.statistics.scheduler_steps.fetch_add(1, std::memory_order_relaxed);
    if (elapsed > kQuantumNs)
      shared.statistics.quantum_overruns.fetch_add(1, std::memory_order_relaxed);

    if (handle.state() == AnalysisLifecycle::Draining &&
        is_admission_closed_idle(*shared.admission) &&
        !has_ready_cell(shared.cells, worker.owner)) {
      const std::uint8_t others =
          handle.running_mask.load(std::memory_order_acquire) & static_cast<std::uint8_t>(~owner_bit);
      if (worker.owner == 0 && others != 0) {
        park_owner(worker, kOwnerMinimumWait);
        continue;
      }
      if (!coordinator) return true;
      auto step = (*coordinator)(CoordinatorMode::Final);
      if (std::holds_alternative<std::string>(step)) return fail();
      if (std::get<CoordinatorStep>(step).finished) return true;
      park_owner(worker, kOwnerMinimumWait);
      continue;
    }
    if (!took)
      park_owner(worker, wait);
    else
      sched_yield();
  }
}

}  // namespace audio_monitor
