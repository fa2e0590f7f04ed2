// Software evidence. An invalidation empties the history and moves to a new generation, so no
// reader can ever combine evidence from both sides of a lost block, a clock jump or a producer
// change; a generation at its end closes the history for good.
#include "audio_monitor/evidence.hpp"

#include <cmath>

#include "audio_monitor/software.hpp"

namespace audio_monitor {

namespace {

bool evidence_finite_or_absent(const std::optional<double>& v) { return !v || std::isfinite(*v); }

bool evidence_per_channel_finite(const std::vector<std::optional<double>>& values, std::uint64_t channels) {
  if (values.size() != channels) return false;
  for (const auto& v : values)
    if (!evidence_finite_or_absent(v)) return false;
  return true;
}

// An optional "+" and one or more digits without overflow.
std::optional<std::uint64_t> evidence_parse_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

bool evidence_canonical_u64_text(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return evidence_parse_u64_text(text).has_value() && text.front() != '+';
}

// The observation rules of software evidence, in order; false at the first that fails.
bool evidence_observation_admissible(const QualityObservation& o,
                            const std::optional<std::vector<std::optional<double>>>& peaks) {
  const LoudnessMeasurement& m = o.measurement;
  const std::uint64_t channels = o.channels;
  if (!peaks || (channels != 1 && channels != 2) || peaks->size() != channels) return false;
  for (const auto& p : *peaks)
    if (p && (!std::isfinite(*p) || *p > 0.0)) return false;
  if (!o.programmes.empty() || o.format != 0) return false;
  if (m.sample_rate != 48000 && m.sample_rate != 44100) return false;
  if (m.layout != (channels == 1 ? "mono" : "stereo_left_right")) return false;
  const bool atsc = m.standard == LoudnessStandard::AtscA85;
  if (m.loudness_unit != (atsc ? "LKFS" : "LUFS") || m.integration_scope != kIntegrationScope)
    return false;
  if (m.loudness_state != "measured" && m.loudness_state != "below_measurement_floor_or_silence" &&
      m.loudness_state != "warming_up")
    return false;
  if (!evidence_canonical_u64_text(m.continuous_frames)) return false;
  for (const auto* v : {&m.momentary_lufs, &m.short_term_lufs, &m.integrated_lufs,
                        &m.loudness_range_lu, &m.correlation, &m.imbalance_db})
    if (!evidence_finite_or_absent(*v)) return false;
  if (channels == 1 && (m.correlation || m.imbalance_db)) return false;
  for (const auto* list : {&m.sample_peak_dbfs, &m.true_peak_dbtp, &m.block_true_peak_dbtp,
                           &m.rms_dbfs})
    if (!evidence_per_channel_finite(*list, channels)) return false;
  if (!check_loudness_reference(m.standard, m.reference)) return false;
  if (!read_repeated_audio_status(o.repeated)) return false;
  return evidence_parse_u64_text(o.analysis_epoch) && evidence_parse_u64_text(o.sequence);
}

bool evidence_binding_matches(const SoftwareEvidence& evidence, const SourceAnalysisEntry& owner_entry,
                     std::uint64_t owner_binding_generation) {
  return !evidence.closed && evidence.binding.get() == &owner_entry &&
         evidence.binding_generation == owner_binding_generation;
}

}  // namespace

void invalidate_evidence_locked(SoftwareEvidence& evidence, EvidenceReason reason) {
  evidence.history.clear();
  evidence.pending.reset();
  evidence.last_clock.reset();
  evidence.admitted_duration = 0;
  if (evidence.generation == UINT64_MAX) {
    evidence.closed = true;
    evidence.reason = EvidenceReason::Exhausted;
  } else {
    ++evidence.generation;
    evidence.reason = reason;
  }
}

void retire_evidence_locked(SoftwareEvidence& evidence) {
  invalidate_evidence_locked(evidence, EvidenceReason::Producer);
  evidence.binding.reset();
  evidence.claim.reset();
  evidence.producer.reset();
}

std::optional<AdmissionTicket> take_ticket_locked(SoftwareEvidence& evidence,
                                                  const SourceAnalysisEntry& owner_entry,
                                                  std::uint64_t owner_binding_generation,
                                                  const EvidenceInterval& interval,
                                                  std::uint64_t continuous_frames,
                                                  std::uint64_t now_ns) {
  if (evidence.closed || evidence.claim.expired() || !evidence.binding ||
      evidence.binding_generation != owner_binding_generation ||
      evidence.binding.get() != &owner_entry || !owner_entry.identity.media ||
      owner_entry.retired.load(std::memory_order_acquire))
    return std::nullopt;

  const std::uint64_t loss = owner_entry.loss_generation.load(std::memory_order_acquire);
  if (loss == evidence.loss_generation) {
    if (evidence.producer && (*evidence.producer != interval.producer || interval.discontinuity))
      invalidate_evidence_locked(evidence, EvidenceReason::Producer);
  } else {
    invalidate_evidence_locked(evidence, EvidenceReason::LossGeneration);
    evidence.loss_generation = loss;
  }
  evidence.producer = interval.producer;
  if (evidence.last_clock && (interval.clock_ns < *evidence.last_clock ||
                              interval.clock_ns - *evidence.last_clock > kEvidenceFreshNs))
    invalidate_evidence_locked(evidence, EvidenceReason::ClockGap);
  evidence.last_clock = interval.clock_ns;

  std::uint64_t span_end = 0;
  if (__builtin_add_overflow(interval.start_frame, interval.frames, &span_end)) {
    invalidate_evidence_locked(evidence, EvidenceReason::FrameDiscontinuity);
    return std::nullopt;
  }
  std::optional<PendingSpan> previous = std::exchange(evidence.pending, std::nullopt);
  if (previous && previous->span_end != interval.start_frame) {
    invalidate_evidence_locked(evidence, EvidenceReason::FrameDiscontinuity);
    return std::nullopt;
  }
  PendingSpan merged;
  if (previous) {
    merged = *previous;
  } else {
    merged.generation = evidence.generation;
    merged.span_start = interval.start_frame;
    merged.start_clock = interval.clock_ns;
  }
  merged.span_end = span_end;
  merged.end_clock = interval.clock_ns;

  const std::uint64_t window = interval.sample_rate / 10;
  if (window == 0 || continuous_frames % window != 0) {
    evidence.pending = merged;
    return std::nullopt;
  }
  if (merged.span_end < merged.span_start || merged.span_end - merged.span_start != window) {
    invalidate_evidence_locked(evidence, EvidenceReason::FrameDiscontinuity);
    return std::nullopt;
  }
  if (now_ns < interval.clock_ns) {
    invalidate_evidence_locked(evidence, EvidenceReason::ClockRegressed);
    return std::nullopt;
  }
  if (now_ns - merged.start_clock > kEvidenceFreshNs) {
    invalidate_evidence_locked(evidence, EvidenceReason::Stale);
    return std::nullopt;
  }
  return AdmissionTicket{evidence.generation, merged.span_start, merged.span_end,
                         merged.start_clock, interval.clock_ns};
}

void admit_quality_observation_locked(
    SoftwareEvidence& evidence, const SourceAnalysisEntry& owner_entry,
    std::uint64_t owner_binding_generation, const QualityObservation& observation,
    const std::optional<AdmissionTicket>& ticket,
    const std::optional<std::vector<std::optional<double>>>& peaks) {
  if (!evidence_binding_matches(evidence, owner_entry, owner_binding_generation) ||
      owner_entry.retired.load(std::memory_order_acquire) || !ticket ||
      ticket->generation != evidence.generation)
    return;
  if (!evidence_observation_admissible(observation, peaks)) {
    invalidate_evidence_locked(evidence, EvidenceReason::NotAdmissible);
    return;
  }
  if (evidence.history.size() >= kEvidenceCapacity)
    invalidate_evidence_locked(evidence, EvidenceReason::Capacity);
  if (evidence.closed) return;
  std::uint64_t duration = 0;
  if (__builtin_add_overflow(evidence.admitted_duration, ticket->span_end - ticket->span_start,
                             &duration)) {
    invalidate_evidence_locked(evidence, EvidenceReason::Exhausted);
    evidence.closed = true;
    evidence.reason = EvidenceReason::Exhausted;
    return;
  }
  evidence.admitted_duration = duration;
  evidence.last_admitted_position = ticket->end_clock;
  EvidenceEntry entry;
  entry.peak_first = (*peaks)[0];
  if (peaks->size() > 1) entry.peak_second = (*peaks)[1];
  entry.measurement = observation.measurement;
  entry.repeated = *read_repeated_audio_status(observation.repeated);
  entry.analysis_epoch = *evidence_parse_u64_text(observation.analysis_epoch);
  entry.sequence = *evidence_parse_u64_text(observation.sequence);
  entry.producer = evidence.producer.value_or(0);
  entry.loss_generation = evidence.loss_generation;
  entry.evidence_generation = evidence.generation;
  entry.ticket = *ticket;
  entry.binding_generation = evidence.binding_generation;
  entry.admitted_duration = duration;
  evidence.history.push_back(std::move(entry));
}

std::shared_ptr<SoftwareEvidence> find_evidence(WorkerContext& context,
                                                std::string_view source_id) {
  std::lock_guard lock(context->evidence_mutex);
  auto at = context->evidence.find(source_id);
  return at == context->evidence.end() ? nullptr : at->second;
}

void retire_source_evidence(WorkerContext& context, std::string_view source_id) {
  std::lock_guard lock(context->evidence_mutex);
  auto at = context->evidence.find(source_id);
  if (at == context->evidence.end()) return;
  {
    std::lock_guard evidence(at->second->mutex);
    retire_evidence_locked(*at->second);
  }
  context->evidence.erase(at);
}

void retire_all_evidence(WorkerContext& context) {
  std::lock_guard lock(context->evidence_mutex);
  for (auto& [id, evidence] : context->evidence) {
    std::lock_guard held(evidence->mutex);
    retire_evidence_locked(*evidence);
  }
  context->evidence.clear();
}

std::expected<EvidenceReader, std::string_view> claim_reader(
    WorkerContext& context, const OwnerToken& token,
    const std::shared_ptr<SourceAnalysisEntry>& entry, std::uint64_t entry_generation) {
  ContextShared& shared = *context;
  SoftwareOwnerTable& table = *shared.table;
  std::lock_guard lock(table.mutex);
  if (!shared.lifecycle_available.load(std::memory_order_acquire) ||
      token.table.lock() != shared.table || !is_token_current_locked(table, token) || !entry ||
      !entry->identity.media || entry->identity.source_id != token.source_id)
    return std::unexpected(kStaleEvidenceOwner);
  auto at = table.slots->find(entry->identity.slot);
  if (at == table.slots->end() || at->second != entry ||
      table.invalidation_generation != entry_generation ||
      entry->retired.load(std::memory_order_acquire))
    return std::unexpected(kStaleEvidenceOwner);
  std::shared_ptr<SoftwareEvidence> evidence = find_evidence(context, token.source_id);
  if (!evidence) return std::unexpected(kEvidenceUnavailable);
  std::lock_guard held(evidence->mutex);
  if (!evidence->claim.expired()) return std::unexpected(kReaderAlreadyClaimed);
  if (evidence->closed || evidence->generation == UINT64_MAX)
    return std::unexpected(kEvidenceExhausted);
  invalidate_evidence_locked(*evidence, EvidenceReason::FreshClaim);
  evidence->producer.reset();
  evidence->loss_generation = entry->loss_generation.load(std::memory_order_acquire);
  evidence->binding = entry;
  evidence->binding_generation = table.invalidation_generation;
  auto claim = std::make_shared<EvidenceClaim>();
  evidence->claim = claim;
  return EvidenceReader{evidence, std::move(claim), entry, table.invalidation_generation};
}

bool is_reader_current_locked(const WorkerContext& context, const EvidenceReader& reader,
                              const SoftwareEvidence& evidence) {
  const ContextShared& shared = *context;
  if (!reader.claim || evidence.claim.lock() != reader.claim) return false;
  if (!shared.lifecycle_available.load(std::memory_order_acquire)) return false;
  if (shared.invalidation_generation.load(std::memory_order_acquire) !=
      reader.binding_generation)
    return false;
  auto snapshot = load_settings(shared);
  if (!snapshot || snapshot->invalidation_generation != reader.binding_generation ||
      !snapshot->slots || !reader.entry)
    return false;
  auto at = snapshot->slots->find(reader.entry->identity.slot);
  return at != snapshot->slots->end() && at->second == reader.entry &&
         reader.entry->identity.media && !reader.entry->retired.load(std::memory_order_acquire);
}

std::expected<EvidenceBatch, std::string_view> drain_evidence(WorkerContext& context,
                                                              const EvidenceReader& reader,
                                                              std::uint64_t now_ns) {
  std::shared_ptr<SoftwareEvidence> evidence = reader.evidence.lock();
  if (!evidence) return std::unexpected(kRetiredEvidence);
  std::lock_guard lock(evidence->mutex);
  if (!is_reader_current_locked(context, reader, *evidence))
    return std::unexpected(kInvalidatedReader);
  if (evidence->closed) return std::unexpected(kEvidenceExhausted);
  const std::uint64_t loss = reader.entry->loss_generation.load(std::memory_order_acquire);
  if (loss != evidence->loss_generation) {
    invalidate_evidence_locked(*evidence, EvidenceReason::LossGeneration);
    evidence->loss_generation = loss;
    evidence->producer.reset();
  } else if (evidence->last_clock) {
    if (now_ns < *evidence->last_clock)
      invalidate_evidence_locked(*evidence, EvidenceReason::ClockRegressed);
    else if (now_ns - *evidence->last_clock > kEvidenceFreshNs)
      invalidate_evidence_locked(*evidence, EvidenceReason::Stale);
  }
  for (const EvidenceEntry& e : evidence->history) {
    const AdmissionTicket& t = e.ticket;
    if ((now_ns >= t.start_clock && now_ns - t.start_clock > kEvidenceFreshNs) ||
        t.end_clock < t.start_clock || t.end_clock > now_ns) {
      invalidate_evidence_locked(*evidence, EvidenceReason::Stale);
      break;
    }
  }
  if (evidence->closed) return std::unexpected(kEvidenceExhausted);
  if (!is_reader_current_locked(context, reader, *evidence) ||
      reader.entry->loss_generation.load(std::memory_order_acquire) != loss)
    return std::unexpected(kEvidenceChangedDuringDrain);
  EvidenceBatch batch;
  batch.identity = *reader.entry->identity.media;
  const std::size_t n = std::min(kEvidenceDrainBatch, evidence->history.size());
  for (std::size_t i = 0; i < n; ++i) {
    batch.entries.push_back(std::move(evidence->history.front()));
    evidence->history.pop_front();
  }
  batch.generation = evidence->generation;
  batch.reason = evidence->reason;
  batch.claim = reader.claim;
  batch.loss_generation = loss;
  return batch;
}

bool evidence_batch_applicable(WorkerContext& context, const EvidenceReader& reader,
                               const EvidenceBatch& batch, std::uint64_t now_ns) {
  std::shared_ptr<SoftwareEvidence> evidence = reader.evidence.lock();
  if (!evidence) return false;
  std::lock_guard lock(evidence->mutex);
  if (!is_reader_current_locked(context, reader, *evidence) || evidence->closed) return false;
  if (batch.claim.lock() != reader.claim || batch.generation != evidence->generation ||
      batch.reason != evidence->reason ||
      batch.loss_generation != reader.entry->loss_generation.load(std::memory_order_acquire))
    return false;
  if (evidence->last_clock &&
      (now_ns < *evidence->last_clock || now_ns - *evidence->last_clock > kEvidenceFreshNs))
    return false;
  for (const EvidenceEntry& e : batch.entries) {
    const AdmissionTicket& t = e.ticket;
    if (t.start_clock > t.end_clock || t.end_clock > now_ns ||
        now_ns - t.start_clock > kEvidenceFreshNs)
      return false;
  }
  return true;
}

}  // namespace audio_monitor
