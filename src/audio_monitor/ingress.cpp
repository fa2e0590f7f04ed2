// The ingress cells. A cell moves EMPTY -> WRITING -> READY on the admission side and READY ->
// CLAIMED -> EMPTY on the owner side (or at the join's discard); each move is one
// compare-and-swap or release store on the state word, which also orders the input's hand-over.
#include "audio_monitor/ingress.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "audio_monitor/software.hpp"

namespace audio_monitor {

namespace {

[[noreturn]] void ingress_invariant_broken(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

constexpr std::array<std::string_view, kDropReasons> kDropReasonNames = {
    "selection_busy",    "invalid_pcm",       "queue_busy",   "oversize",
    "source_capacity",   "global_capacity",   "fairness_eviction",
    "invalidated_input", "future_input",      "stale_input",  "invalid_measurement"};

// Raises the in-flight count unless the admission is closed; false when closed.
bool ingress_enter_admission(AdmissionState& state) {
  std::uint64_t word = state.word.load(std::memory_order_acquire);
  for (;;) {
    if (word & kAdmissionClosed) return false;
    if ((word & kAdmissionInFlight) == kAdmissionInFlight) return false;
    if (state.word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return true;
  }
}

void ingress_leave_admission(AdmissionState& state) {
  state.word.fetch_sub(1, std::memory_order_acq_rel);
}

AdmissionResult ingress_dropped(ContextShared& shared, DropReason reason) {
  count_drop(shared, reason);
  return {AdmissionOutcome::Dropped, reason};
}

}  // namespace

std::string_view drop_reason_name(DropReason reason) {
  return kDropReasonNames[static_cast<std::size_t>(reason)];
}

AnalysisInput& AnalysisInput::operator=(AnalysisInput&& other) noexcept {
  if (this != &other) {
    release();
    source_id = std::move(other.source_id);
    payload = std::move(other.payload);
    block = std::move(other.block);
    admission_ns = other.admission_ns;
    guard = std::move(other.guard);
    entry = std::move(other.entry);
    queue_bytes = std::move(other.queue_bytes);
    charged_bytes = std::exchange(other.charged_bytes, 0);
    settings_revision = other.settings_revision;
    invalidation_generation = other.invalidation_generation;
    loss_generation = other.loss_generation;
    pending = std::exchange(other.pending, false);
  }
  return *this;
}

void AnalysisInput::release() noexcept {
  if (pending && entry) entry->pending.fetch_sub(1, std::memory_order_acq_rel);
  pending = false;
  guard.settle_admission_guard();
  source_id.clear();
  entry.reset();
  payload.reset();
  if (queue_bytes) queue_bytes->fetch_sub(charged_bytes, std::memory_order_acq_rel);
  charged_bytes = 0;
  queue_bytes.reset();
}

std::optional<AnalysisInput> claim_ready_input(IngressCells& cells, bool have_last,
                                               std::uint64_t last_key, std::uint64_t owner) {
  IngressCell* chosen = nullptr;
  std::tuple<bool, std::uint64_t, std::uint64_t> best{};
  std::uint64_t seen = 0;
  for (IngressCell& cell : cells) {
    const std::uint64_t state = cell.state.load(std::memory_order_acquire);
    if ((state & 3) != kCellReady) continue;
    if (cell.owner.load(std::memory_order_relaxed) != owner) continue;
    const std::uint64_t key = cell.key.load(std::memory_order_relaxed);
    const std::tuple<bool, std::uint64_t, std::uint64_t> rank{have_last && key <= last_key, key,
                                                              state};
    if (chosen == nullptr || rank < best) {
      chosen = &cell;
      best = rank;
      seen = state;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  if (!chosen->state.compare_exchange_strong(seen, (seen & ~std::uint64_t{3}) | kCellClaimed,
                                             std::memory_order_acq_rel, std::memory_order_acquire))
    return std::nullopt;
  if (!chosen->input) ingress_invariant_broken("ready cell has an input");
  AnalysisInput input = std::move(*chosen->input);
  chosen->input.reset();
  if (!input.entry || input.entry->owner != owner)
    ingress_invariant_broken("claimed analysis input owner matches immutable cell");
  if (input.pending) {
    input.entry->pending.fetch_sub(1, std::memory_order_acq_rel);
    input.pending = false;
  }
  chosen->bytes.store(0, std::memory_order_relaxed);
  chosen->state.store(kCellEmpty, std::memory_order_release);
  return input;
}

void discard_ready_inputs(IngressCells& cells) {
  for (IngressCell& cell : cells) {
    std::uint64_t state = cell.state.load(std::memory_order_acquire);
    if ((state & 3) != kCellReady) continue;
    if (!cell.state.compare_exchange_strong(state, (state & ~std::uint64_t{3}) | kCellClaimed,
                                            std::memory_order_acq_rel,
                                            std::memory_order_acquire))
      continue;
    if (cell.input) {
      cell.input->release();
      cell.input.reset();
    }
    cell.bytes.store(0, std::memory_order_relaxed);
    cell.state.store(kCellEmpty, std::memory_order_release);
  }
}

bool has_ready_cell(const IngressCells& cells, std::uint64_t owner) {
  for (const IngressCell& cell : cells) {
    if ((cell.state.load(std::memory_order_acquire) & 3) == kCellReady &&
        cell.owner.load(std::memory_order_relaxed) == owner)
      return true;
  }
  return false;
}

bool is_admission_closed_idle(const AdmissionState& state) {
  return (state.word.load(std::memory_order_acquire) & ~kAdmissionStopped) == kAdmissionClosed;
}

AdmissionResult admit_analysis_block(WorkerContext& context,
                                     const std::shared_ptr<SourceAnalysisEntry>& entry,
                                     BlockDescriptor block,
                                     std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                     std::uint64_t now_ns) {
  ContextShared& shared = *context;
  AdmissionState& admission = *shared.admission;
  if (!ingress_enter_admission(admission)) return {AdmissionOutcome::Closed, std::nullopt};
  struct Leave {
    AdmissionState& state;
    ~Leave() { ingress_leave_admission(state); }
  } leave{admission};

  // The entry must be the one the current snapshot holds at its slot.
  auto snapshot = load_settings(shared);
  if (!entry || entry->retired.load(std::memory_order_acquire) || !snapshot || !snapshot->slots)
    return ingress_dropped(shared, DropReason::SelectionBusy);
  auto at = snapshot->slots->find(entry->identity.slot);
  if (at == snapshot->slots->end() || at->second != entry)
    return ingress_dropped(shared, DropReason::SelectionBusy);

  const std::uint64_t bytes = payload ? payload->size() : 0;
  ValidatedChunk chunk;
  chunk.frames = block.frames;
  chunk.channels = block.channels;
  chunk.sample_rate = block.sample_rate;
  chunk.width_flag = block.three_byte ? 1 : 0;
  chunk.start_frame = block.start_frame;
  chunk.interval_sequence = block.interval_sequence;
  if (payload) chunk.sample_bytes = std::span<const std::uint8_t>(*payload);
  if (!validated_chunk_slice(chunk)) return ingress_dropped(shared, DropReason::InvalidPcm);
  if (bytes > kIngressQueueBytes) return ingress_dropped(shared, DropReason::Oversize);

  const std::uint64_t pending = entry->pending.load(std::memory_order_acquire);
  if (pending >= kSourceCellLimit) return ingress_dropped(shared, DropReason::SourceCapacity);

  // Charge the budget first so that concurrent admissions cannot overrun it together.
  std::uint64_t held = shared.queue_bytes->load(std::memory_order_acquire);
  do {
    if (held > kIngressQueueBytes || kIngressQueueBytes - held < bytes)
      return ingress_dropped(shared, DropReason::GlobalCapacity);
  } while (!shared.queue_bytes->compare_exchange_weak(held, held + bytes,
                                                      std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
  AnalysisInput input;
  input.queue_bytes = shared.queue_bytes;
  input.charged_bytes = bytes;

  std::uint64_t free_cells = 0;
  IngressCell* cell = nullptr;
  for (IngressCell& candidate : shared.cells) {
    if ((candidate.state.load(std::memory_order_acquire) & 3) != kCellEmpty) continue;
    ++free_cells;
    if (cell == nullptr) cell = &candidate;
  }
  if (cell == nullptr) return ingress_dropped(shared, DropReason::QueueBusy);
  if (free_cells < kFairnessFreeCells && pending >= kFairShareCells)
    return ingress_dropped(shared, DropReason::FairnessEviction);

  // Take a cell: the first EMPTY one this admission wins.
  bool taken = false;
  for (IngressCell& candidate : shared.cells) {
    std::uint64_t state = candidate.state.load(std::memory_order_acquire);
    if ((state & 3) != kCellEmpty) continue;
    if (candidate.state.compare_exchange_strong(state, kCellWriting, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
      cell = &candidate;
      taken = true;
      break;
    }
  }
  if (!taken) return ingress_dropped(shared, DropReason::QueueBusy);

  input.source_id = entry->identity.source_id;
  input.payload = std::move(payload);
  input.block = std::move(block);
  input.admission_ns = now_ns;
  input.guard = AdmissionGuard(shared.admission);
  input.entry = entry;
  input.settings_revision = snapshot->settings_revision;
  input.invalidation_generation = snapshot->invalidation_generation;
  input.loss_generation = entry->loss_generation.load(std::memory_order_acquire);
  entry->pending.fetch_add(1, std::memory_order_acq_rel);
  input.pending = true;
  raise_lifecycle_count(admission.accepted);
  input.guard.mark_accepted();

  cell->input.emplace(std::move(input));
  cell->key.store(entry->order_key, std::memory_order_relaxed);
  cell->owner.store(entry->owner, std::memory_order_relaxed);
  cell->bytes.store(bytes, std::memory_order_relaxed);
  const std::uint64_t stamp = shared.order_stamp.fetch_add(1, std::memory_order_relaxed) + 1;
  cell->state.store((stamp << 2) | kCellReady, std::memory_order_release);

  if (entry->owner < shared.wakes.size()) {
    OwnerWakeSlot& wake = *shared.wakes[entry->owner];
    std::lock_guard lock(wake.mutex);
    wake.woken = true;
    wake.changed.notify_all();
  }
  return {AdmissionOutcome::Admitted, std::nullopt};
}

}  // namespace audio_monitor
