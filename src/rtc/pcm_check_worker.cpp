// The PCM checker worker's step. One output is placed per action and published before the next
// action, so the output ring's capacity bounds every burst; the worker takes a new data record
// only once the previous one's outputs are all out. Nothing here allocates except the shared
// record of an accepted measurement.
#include "rtc/pcm_check_worker.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace rtc {

namespace {

constexpr std::uint64_t kLastOrdinal = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMinDataCapacity = 4;
constexpr std::uint64_t kMinOutputCapacity = 2;

// A broken invariant of the worker's own bookkeeping: nothing sound can follow.
[[noreturn]] void worker_invariant_broken(const char* what) {
  std::fprintf(stderr, "PCM checker invariant broken: %s\n", what);
  std::abort();
}

enum class Acted : std::uint8_t { Nothing, Acted, Fatal };

class TableSink final : public ResultSink {
 public:
  explicit TableSink(CheckerCompute& kernel) : kernel_(kernel) {}
  RecordResult record(KernelResult result) override {
    return record_result(kernel_.results, kernel_.latest, kernel_.overflow, kernel_.invalid,
                         std::move(result));
  }

 private:
  CheckerCompute& kernel_;
};

void fail_worker(CheckerWorker& w, std::uint64_t ordinal, std::uint8_t code) {
  w.state = WorkerState::Failed;
  w.output_slot = OutFailed{ordinal, code};
}

CheckerCompute& live_kernel(CheckerWorker& w, const char* what) {
  if (!w.kernel) worker_invariant_broken(what);
  return *w.kernel;
}

// The kernel's restart after a gap or a recovery: refused while results are unpublished or when
// its epoch is exhausted.
bool restart_kernel(CheckerCompute& kernel) {
  if (!rewind_results(kernel.results)) return false;
  if (kernel.epoch == std::numeric_limits<std::uint64_t>::max()) return false;
  if (kernel.analysis && !kernel.analysis->restart()) return false;
  kernel.epoch += 1;
  return true;
}

// A measurement time: decimal digits with an optional leading "+".
std::optional<std::uint64_t> parse_measured_at(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void settle_observation(CheckerWorker& w, std::uint8_t verdict, bool with_measurement) {
  const PublicationFlags flags = publication_flags(*w.kernel);
  w.observation.epoch = flags.epoch;
  w.observation.alarm_authority = flags.alarm_authority;
  w.observation.retained = flags.retained;
  w.observation.measurement = with_measurement ? w.kernel->latest.measurement : nullptr;
  w.observation.companion = with_measurement ? w.kernel->latest.companion : nullptr;
  w.observation.verdict = verdict;
  w.stamp_state = StampState::Evaluated;
}

// Evaluates the stamp in hand; true when a verdict was reached.
bool evaluate_stamp(CheckerWorker& w) {
  const auto clocks = common::read_raw_clock_pair(*w.clock);
  const CheckerStamp& stamp = w.observation.stamp;
  if (stamp.identity != w.identity) {
    settle_observation(w, kVerdictIdentity, false);
  } else if (!clocks) {
    settle_observation(w, kVerdictClock, false);
  } else if (clocks->monotonic_ns >= stamp.deadline_ns) {
    settle_observation(w, kVerdictDeadline, false);
  } else if (stamp.minimum_ns == 0) {
    settle_observation(w, kVerdictSuccess, true);
  } else if (!w.kernel->latest.measurement) {
    return false;
  } else {
    const auto at = parse_measured_at(w.kernel->latest.measurement->measured_at);
    if (!at) {
      settle_observation(w, kVerdictMalformed, false);
    } else if (*at > clocks->uptime_ns) {
      settle_observation(w, kVerdictFuture, false);
    } else if (*at < stamp.minimum_ns) {
      return false;
    } else {
      settle_observation(w, kVerdictSuccess, true);
    }
  }
  return true;
}

// The stamp side's share of a step; true when it made progress.
bool stamp_step(CheckerWorker& w) {
  if (w.pending || w.stamp_side_closed || w.stamp_state == StampState::Inactive || !w.kernel)
    return false;
  switch (w.stamp_state) {
    case StampState::Evaluated: {
      auto pushed = w.observations.try_push(std::move(w.observation));
      if (!pushed) {
        w.observation = std::move(pushed.error().record);
        if (pushed.error().kind != SpscPushError::Full) w.stamp_side_closed = true;
        return false;
      }
      w.observation = CheckerObservation{};
      w.stamp_state = StampState::Ready;
      return true;
    }
    case StampState::Ready: {
      auto popped = w.stamps.try_pop();
      if (popped.kind == SpscPopKind::Closed) w.stamp_side_closed = true;
      if (popped.kind != SpscPopKind::Item) return false;
      w.observation.stamp = *popped.item;
      w.stamp_state = StampState::Holding;
      (void)evaluate_stamp(w);
      return true;
    }
    case StampState::Holding:
      return evaluate_stamp(w);
    case StampState::Inactive:
      break;
  }
  return false;
}

// Drains one output of the pending work.
Acted drain_pending(CheckerWorker& w) {
  PendingWork& work = *w.pending;
  if (work.lanes_emitted < work.lanes_filled) {
    MeasurementLane& lane = w.lanes[work.lanes_emitted];
    if (lane.empty()) return Acted::Fatal;
    if (lane.aligned == kLaneFull)
      w.output_slot = OutFullBlock{lane};
    else
      w.output_slot = OutPartialBlock{lane};
    lane = MeasurementLane{};
    work.lanes_emitted += 1;
    return Acted::Acted;
  }
  if (work.failure) {
    w.output_slot = OutAnalysisFailed{work.ordinal, *work.failure};
    w.state = WorkerState::Recovering;
    w.state_token = work.ordinal;
    w.pending.reset();
    return Acted::Acted;
  }
  CheckerCompute& kernel = live_kernel(w, "live worker Compute");
  if (work.published < work.produced) {
    auto entry = take_result(kernel.results);
    if (!entry) {
      fail_worker(w, work.ordinal, kFailedCheck);
      w.pending.reset();
      return Acted::Acted;
    }
    w.output_slot = OutMeasurement{std::move(*entry), work.ordinal, work.published};
    work.published += 1;
    return Acted::Acted;
  }
  w.output_slot = OutPacketDone{work.ordinal, work.produced, publication_flags(kernel)};
  w.pending.reset();
  return Acted::Acted;
}

void handle_packet(CheckerWorker& w, CheckerDataRecord& record, CheckerListenTap* tap) {
  if (w.state != WorkerState::Normal) {
    fail_with_refusal(w, std::move(record), kRefusedState);
    return;
  }
  auto& packet = std::get<CheckerPacket>(record.body);
  std::size_t lanes_filled = 0;
  const auto extent = resolve_sample_extent(packet.lease, packet.record);
  if (!extent ||
      measure_packet(w.accumulator, w.lanes, lanes_filled, *extent) != MeasureResult::Ok) {
    w.lanes.fill(MeasurementLane{});
    fail_worker(w, record.ordinal, kFailedCheck);
    return;
  }
  CheckerCompute& kernel = live_kernel(w, "live worker Compute");
  (void)rewind_results(kernel.results);
  std::optional<std::uint8_t> failure;
  if (kernel.analysis) {
    TableSink sink(kernel);
    failure = kernel.analysis->analyse(*extent, sink);
  }
  if (failure && *failure <= 1) {
    fail_worker(w, record.ordinal, kFailedCheck);
    return;
  }
  if (!failure && tap != nullptr) tap->offer(*extent, w.identity[1]);
  PendingWork work;
  work.ordinal = record.ordinal;
  work.produced =
      static_cast<std::uint32_t>(kernel.results.write_cursor - kernel.results.read_cursor);
  work.lanes_filled = lanes_filled;
  work.failure = failure;
  w.pending = work;
  // The packet's lease goes back to its pool when the record leaves scope.
}

void handle_gap(CheckerWorker& w, const CheckerDataRecord& record, CheckerListenTap* tap) {
  const auto& gap = std::get<CheckerGap>(record.body);
  if (tap != nullptr && tap->requested.load(std::memory_order_acquire) == w.identity[1])
    tap->acknowledged.store(w.identity[1], std::memory_order_seq_cst);
  const bool acceptable = w.state == WorkerState::Normal && gap.elapsed >= 0 &&
                          static_cast<std::uint32_t>(gap.elapsed) < w.accumulator.block_length &&
                          gap.first_packet <= gap.last_packet && gap.start <= gap.end;
  if (!acceptable) {
    fail_worker(w, record.ordinal, kFailedCheck);
    return;
  }
  restart_accumulator(w.accumulator, gap.block_sequence, gap.elapsed);
  CheckerCompute& kernel = live_kernel(w, "live worker Compute");
  if (!restart_kernel(kernel)) {
    fail_worker(w, record.ordinal, kFailedCheck);
    return;
  }
  w.output_slot = OutGapApplied{record.ordinal, gap.first_packet, gap.last_packet,
                                gap.start,      gap.end,          publication_flags(kernel)};
}

void handle_settings(CheckerWorker& w, CheckerDataRecord& record) {
  const std::uint64_t ordinal = record.ordinal;
  if (auto* prepare = std::get_if<CheckerPrepare>(&record.body)) {
    CheckerCompute* kernel = w.kernel.get();
    const bool acceptable = w.state == WorkerState::Normal && prepare->token != 0 &&
                            kernel != nullptr && results_drained(kernel->results) &&
                            kernel->retained_reference == 0 && kernel->analysis &&
                            kernel->analysis->accepts(prepare->proposed);
    if (!acceptable) return fail_with_refusal(w, std::move(record), kRefusedState);
    w.state = WorkerState::Prepared;
    w.state_token = prepare->token;
    w.output_slot = OutPrepared{*prepare, prepare->token, w.identity, ordinal};
    return;
  }
  if (auto* commit = std::get_if<CheckerCommit>(&record.body)) {
    const bool acceptable = w.state == WorkerState::Prepared && commit->token == w.state_token &&
                            commit->current == w.identity &&
                            commit->old_generation == w.identity[3] &&
                            commit->new_generation > commit->old_generation &&
                            (!commit->release_required || commit->retained_reference != 0);
    if (!acceptable) return fail_with_refusal(w, std::move(record), kRefusedState);
    CheckerCompute& kernel = live_kernel(w, "live worker Compute");
    auto applied = apply_committed_settings(kernel, *commit);
    if (!applied) return fail_with_refusal(w, std::move(record), kRefusedSettings);
    w.identity[3] = commit->new_generation;
    if (commit->release_required) {
      kernel.retained_reference = commit->retained_reference;
      w.state = WorkerState::Committed;
    } else {
      w.state = WorkerState::Normal;
    }
    w.output_slot = OutCommitted{*applied, ordinal, commit->token};
    return;
  }
  if (auto* abort = std::get_if<CheckerAbort>(&record.body)) {
    if (w.state != WorkerState::Prepared || abort->token != w.state_token)
      return fail_with_refusal(w, std::move(record), kRefusedState);
    w.state = WorkerState::Normal;
    w.output_slot = OutAborted{w.identity, ordinal, abort->token};
    return;
  }
  if (auto* release = std::get_if<CheckerRelease>(&record.body)) {
    if (w.state != WorkerState::Committed || release->token != w.state_token)
      return fail_with_refusal(w, std::move(record), kRefusedState);
    CheckerCompute& kernel = live_kernel(w, "live worker Compute");
    if (!results_drained(kernel.results) ||
        kernel.retained_reference != release->retained_reference) {
      fail_worker(w, ordinal, kFailedRelease);
      return;
    }
    kernel.retained_reference = 0;
    w.state = WorkerState::Normal;
    w.output_slot = OutReleased{w.identity, ordinal, release->token, publication_flags(kernel)};
    return;
  }
  if (auto* retire = std::get_if<CheckerRetire>(&record.body)) {
    const bool live = w.state == WorkerState::Normal || w.state == WorkerState::Prepared ||
                      w.state == WorkerState::Committed;
    if (!live || retire->token == 0) return fail_with_refusal(w, std::move(record), kRefusedState);
    if (!w.kernel) worker_invariant_broken("live retirement");
    w.state = WorkerState::Retired;
    w.output_slot = OutRetired{std::move(w.kernel), w.identity, ordinal, retire->token};
    return;
  }
}

// Takes and handles the next data record.
Acted take_data(CheckerWorker& w, CheckerListenTap* tap) {
  auto popped = w.data.try_pop();
  if (popped.kind == SpscPopKind::Empty) return Acted::Nothing;
  if (popped.kind == SpscPopKind::Closed) {
    w.state = WorkerState::Failed;
    return Acted::Fatal;
  }
  CheckerDataRecord& record = *popped.item;
  if (const auto* marker = std::get_if<CheckerEndMarker>(&record.body)) {
    if (!marker->close) return Acted::Nothing;
    w.state = WorkerState::Failed;
    return Acted::Fatal;
  }
  if (record.identity != w.identity) {
    fail_with_refusal(w, std::move(record), kRefusedIdentity);
    return Acted::Acted;
  }
  if (record.ordinal != w.next_ordinal) {
    fail_with_refusal(w, std::move(record), kRefusedOrder);
    return Acted::Acted;
  }
  if (record.ordinal == kLastOrdinal) {
    fail_with_refusal(w, std::move(record), kRefusedOrdinalSpace);
    return Acted::Acted;
  }
  w.next_ordinal = record.ordinal + 1;
  if (std::holds_alternative<CheckerPacket>(record.body))
    handle_packet(w, record, tap);
  else if (std::holds_alternative<CheckerGap>(record.body))
    handle_gap(w, record, tap);
  else
    handle_settings(w, record);
  return Acted::Acted;
}

Acted recovery_step(CheckerWorker& w) {
  if (!w.held_recovery) {
    auto popped = w.control.try_pop();
    if (popped.kind == SpscPopKind::Closed) {
      w.state = WorkerState::Failed;
      return Acted::Fatal;
    }
    if (popped.kind == SpscPopKind::Item) {
      const CheckerRecovery& record = *popped.item;
      if (record.end_marker) {
        if (record.close) {
          w.state = WorkerState::Failed;
          return Acted::Fatal;
        }
      } else if (record.identity != w.identity || record.failed_ordinal != w.state_token ||
                 record.resume_ordinal < record.failed_ordinal) {
        fail_worker(w, w.state_token, kFailedCheck);
        return Acted::Acted;
      } else {
        w.held_recovery = record;
      }
    }
  }
  if (w.held_recovery && w.held_recovery->resume_ordinal < w.next_ordinal) {
    const CheckerRecovery record = *w.held_recovery;
    w.held_recovery.reset();
    if (record.failed_ordinal < record.resume_ordinal) {
      if (record.elapsed < 0 ||
          static_cast<std::uint32_t>(record.elapsed) >= w.accumulator.block_length) {
        fail_worker(w, record.failed_ordinal, kFailedCheck);
        return Acted::Acted;
      }
      restart_accumulator(w.accumulator, record.block_sequence, record.elapsed);
    }
    CheckerCompute& kernel = live_kernel(w, "live worker Compute");
    if (record.kernel_reset && !restart_kernel(kernel)) {
      fail_worker(w, record.failed_ordinal, kFailedCheck);
      return Acted::Acted;
    }
    w.state = WorkerState::Normal;
    w.output_slot =
        OutResumed{record.failed_ordinal, record.resume_ordinal, publication_flags(kernel)};
    return Acted::Acted;
  }
  // Discard what the owner sent before it learnt of the failure.
  auto popped = w.data.try_pop();
  if (popped.kind == SpscPopKind::Empty) return Acted::Nothing;
  if (popped.kind == SpscPopKind::Closed) {
    w.state = WorkerState::Failed;
    return Acted::Fatal;
  }
  CheckerDataRecord& record = *popped.item;
  if (const auto* marker = std::get_if<CheckerEndMarker>(&record.body)) {
    if (!marker->close) return Acted::Nothing;
    w.state = WorkerState::Failed;
    return Acted::Fatal;
  }
  if (!std::holds_alternative<CheckerPacket>(record.body) || record.identity != w.identity ||
      record.ordinal != w.next_ordinal) {
    fail_with_refusal(w, std::move(record), kRefusedOrder);
    return Acted::Acted;
  }
  if (record.ordinal == kLastOrdinal) {
    fail_with_refusal(w, std::move(record), kRefusedOrdinalSpace);
    return Acted::Acted;
  }
  w.next_ordinal = record.ordinal + 1;
  return Acted::Acted;
}

}  // namespace

PublicationFlags publication_flags(const CheckerCompute& kernel) {
  return PublicationFlags{kernel.epoch, kernel.analysis && kernel.analysis->alarm_authority(),
                          kernel.retained_reference != 0};
}

std::expected<CheckerSettings, ApplyRefusal> apply_committed_settings(CheckerCompute& kernel,
                                                                      const CheckerCommit& commit) {
  if (!results_drained(kernel.results)) return std::unexpected(ApplyRefusal::Unpublished);
  if (!kernel.analysis || !kernel.analysis->apply(commit.settings))
    return std::unexpected(ApplyRefusal::Refused);
  kernel.latest = LatestMeasurement{};
  return commit.settings;
}

std::expected<std::unique_ptr<CheckerWorker>, std::string> create_checker_worker(
    const CheckerIdentity& identity, std::uint32_t sample_rate, std::uint32_t channels,
    std::uint64_t data_capacity, std::uint64_t output_capacity, CheckerWorkerRings rings,
    std::unique_ptr<CheckerCompute> kernel) {
  const bool rate_ok = sample_rate == 44'100 || sample_rate == 48'000 || sample_rate == 96'000;
  if (!rate_ok || channels == 0 || channels > kCheckerMaxChannels)
    return std::unexpected(std::string(kUnsupportedCheckerSource));
  if (data_capacity < kMinDataCapacity || output_capacity < kMinOutputCapacity)
    return std::unexpected(std::string(kCheckerLaneTooSmall));
  if (!kernel || !rings.data.is_open() || !rings.outputs.is_open() || !rings.control.is_open() ||
      !rings.stamps.is_open() || !rings.observations.is_open())
    return std::unexpected(std::string(kUnsupportedCheckerSource));
  auto worker = std::make_unique<CheckerWorker>();
  worker->identity = identity;
  worker->accumulator = make_block_accumulator(channels, sample_rate);
  worker->data = std::move(rings.data);
  worker->outputs = std::move(rings.outputs);
  worker->control = std::move(rings.control);
  worker->stamps = std::move(rings.stamps);
  worker->observations = std::move(rings.observations);
  worker->kernel = std::move(kernel);
  return worker;
}

void activate_stamps(CheckerWorker& worker) {
  if (worker.stamp_state == StampState::Inactive) worker.stamp_state = StampState::Ready;
}

void fail_with_refusal(CheckerWorker& worker, CheckerDataRecord message, std::uint8_t code) {
  worker.state = WorkerState::Failed;
  const std::uint64_t ordinal = message.ordinal;
  worker.output_slot = OutRefused{std::move(message), ordinal, code};
}

StepResult step_worker(CheckerWorker& w, CheckerListenTap* tap) {
  int actions = 0;
  while (actions < 3) {
    if (w.output_closed) return StepResult::Fatal;
    if (w.output_slot) {
      auto pushed = w.outputs.try_push(std::move(*w.output_slot));
      if (!pushed) {
        const SpscPushError kind = pushed.error().kind;
        w.output_slot = std::move(pushed.error().record);
        if (kind == SpscPushError::Full)
          return actions > 0 ? StepResult::Progress : StepResult::Blocked;
        w.state = WorkerState::Failed;
        w.output_closed = true;
        return StepResult::Fatal;
      }
      w.output_slot.reset();
      ++actions;
      continue;
    }
    if (stamp_step(w)) {
      ++actions;
      continue;
    }
    Acted acted = Acted::Nothing;
    switch (w.state) {
      case WorkerState::Retired:
        return StepResult::Retired;
      case WorkerState::Failed:
        return StepResult::Fatal;
      case WorkerState::Recovering:
        acted = recovery_step(w);
        break;
      default:
        acted = w.pending ? drain_pending(w) : take_data(w, tap);
        break;
    }
    if (acted == Acted::Fatal) return StepResult::Fatal;
    if (acted == Acted::Nothing) return actions > 0 ? StepResult::Progress : StepResult::Idle;
    ++actions;
  }
  return StepResult::Progress;
}

bool worker_detachable(const CheckerWorker& w) {
  const bool lanes_empty = std::all_of(w.lanes.begin(), w.lanes.end(),
                                       [](const MeasurementLane& lane) { return lane.empty(); });
  return w.state == WorkerState::Retired && !w.kernel && !w.output_slot && !w.pending &&
         !w.held_recovery && lanes_empty &&
         (w.stamp_state == StampState::Inactive || w.stamp_state == StampState::Ready);
}

}  // namespace rtc
