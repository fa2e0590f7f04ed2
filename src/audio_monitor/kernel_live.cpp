// The live side of the kernel. An abandon invalidates the kernel only once until an observation
// is applied again (the kernel-invalidated flag), so a burst of refusals costs one restart of
// the analysis. The three age checks (apply freshness, reconcile freshness, the entry's time
// marks) only mark the detectors stale; they never restart the analysis.
#include "audio_monitor/kernel_live.hpp"

#include <algorithm>
#include <charconv>

#include "model/live_evaluation.hpp"

namespace audio_monitor {

namespace {

constexpr std::uint64_t kFirstMarkAgeNs = 3'000'000'000;
constexpr std::uint64_t kOtherMarkAgeNs = 500'000'000;
constexpr std::uint64_t kWindowNs = 100'000'000;

bool live_mark_fresh(const std::optional<std::uint64_t>& mark, std::uint64_t now, std::uint64_t age) {
  return mark && *mark <= now && now - *mark <= age;
}

void stale_live_scope(LiveScope& scope, std::string_view source_id, std::uint64_t instant,
                 std::string_view reason, std::vector<model::Event>& events) {
  scope.observation_mark = false;
  for (model::AlarmDetector& d : scope.detectors)
    model::interrupt_detector(d, source_id, instant, reason, events);
}

std::optional<double> live_json_number(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// One observation as the detectors of one scope evaluate it.
model::LiveAnalysisWindow live_window_of(const LoudnessMeasurement& m, const nlohmann::json& repeated,
                                    std::string_view epoch, std::uint64_t sequence,
                                    std::uint64_t start_ns, std::uint64_t observed_ns) {
  model::LiveAnalysisWindow w;
  w.epoch_identity = std::string(epoch);
  w.window_index = sequence;
  w.start_ns = start_ns;
  w.end_ns = observed_ns;
  if (repeated.is_object()) {
    const auto it = repeated.find("status");
    if (it != repeated.end() && it->is_string()) w.status = it->get<std::string>();
    w.period_ms = live_json_number(repeated, "period_ms");
  }
  w.short_term_loudness = m.short_term_lufs;
  w.loudness_unit = m.loudness_unit.empty() ? std::string("LUFS") : m.loudness_unit;
  w.true_peaks = m.true_peak_dbtp;
  w.channel_levels = m.rms_dbfs;
  for (const std::optional<double>& level : m.rms_dbfs) {
    if (!level) continue;
    if (!w.lowest_level || *level < *w.lowest_level) w.lowest_level = level;
    if (!w.highest_level || *level > *w.highest_level) w.highest_level = level;
  }
  w.phase_correlation = m.correlation;
  w.imbalance_db = m.imbalance_db;
  w.observed_frames = m.continuous_frames;
  w.sample_rate = m.sample_rate;
  return w;
}

LiveEntry* find_live_entry(LiveDetectorTable& table, std::string_view source_id) {
  const auto it = table.entries.find(source_id);
  return it == table.entries.end() ? nullptr : &it->second;
}

std::uint64_t live_programme_channels(const LoudnessMeasurement& m) {
  return std::max(m.sample_peak_dbfs.size(), m.true_peak_dbtp.size());
}

bool bump_live_counter(std::uint64_t& counter) {
  if (counter == UINT64_MAX) return false;
  ++counter;
  return true;
}

BoundaryCapture boundary_capture_of(const LiveKernelState& s, std::uint8_t kind,
                           common::RawClockPair clocks) {
  BoundaryCapture c;
  c.kind = kind;
  c.clocks = clocks;
  c.position = s.position;
  if (s.kernel) {
    c.analysis_epoch = s.kernel->analysis_epoch;
    c.loss_generation = s.kernel->loss_generation;
  }
  c.queue_length = s.queue.size();
  c.kernel_invalidated = s.kernel_invalidated;
  c.stale_marked = s.stale_marked;
  c.stopped = s.stopped;
  c.poisoned = s.poisoned;
  return c;
}

bool live_publication_current(LiveKernelState& s, common::RawClockPair clocks, LiveKernelHost& host) {
  return !s.poisoned && !s.stopped && s.publication &&
         host.probe_published_positions(s, clocks) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The live detector table

bool is_live_entry_current(const LiveDetectorTable& table, std::string_view source_id,
                           std::string_view engine_run_key, std::uint64_t now) {
  const auto it = table.entries.find(source_id);
  if (it == table.entries.end()) return false;
  const LiveEntry& e = it->second;
  return e.engine_run_key && *e.engine_run_key == engine_run_key && !e.model_hold && !e.blocked &&
         live_mark_fresh(e.time_marks[0], now, kFirstMarkAgeNs) &&
         live_mark_fresh(e.time_marks[1], now, kOtherMarkAgeNs) &&
         live_mark_fresh(e.time_marks[2], now, kOtherMarkAgeNs) &&
         std::ranges::all_of(e.items_ready, [](bool ready) { return ready; });
}

std::vector<model::Event> mark_live_analysis_stale(LiveDetectorTable& table,
                                                   std::string_view source_id,
                                                   std::uint64_t instant) {
  std::vector<model::Event> events;
  LiveEntry* e = find_live_entry(table, source_id);
  if (e == nullptr) return events;
  e->whole.observation_mark = false;
  for (model::AlarmDetector& d : e->whole.detectors)
    model::interrupt_detector(d, source_id, instant, kLiveStale, events);
  for (LiveProgrammeEntry& p : e->programmes)
    for (model::AlarmDetector& d : p.scope.detectors)
      model::interrupt_detector(d, source_id, instant, kLiveStale, events);
  return events;
}

std::vector<model::Event> reconcile_live_detectors(LiveDetectorTable& table,
                                                   std::string_view source_id,
                                                   const QualityObservation& o,
                                                   const config::AudioQualityConfig& settings,
                                                   std::uint64_t now) {
  LiveEntry* e = find_live_entry(table, source_id);
  if (e == nullptr) return {};
  const std::uint64_t observed =
      read_observation_counter(o.observed_ns).value_or(UINT64_MAX);
  const std::uint64_t sequence = read_observation_counter(o.sequence).value_or(0);
  const bool matches = e->engine_run_key && *e->engine_run_key == o.engine_run &&
                       e->channels == o.channels && e->format == o.format &&
                       e->sample_rate == o.measurement.sample_rate && observed <= now &&
                       now - observed <= kReconcileFreshnessNs;
  if (!matches || !is_live_entry_current(table, source_id, o.engine_run, now))
    return mark_live_analysis_stale(table, source_id, now);
  if (table.reconcile_settings && !(e->settings == settings)) e->settings = settings;
  const config::AudioQualityConfig effective = derive_source_settings(e->settings, source_id);

  std::vector<model::Event> events;
  const std::uint64_t start = observed >= kWindowNs ? observed - kWindowNs : 0;
  model::evaluate_live_analysis(
      source_id, e->whole.detectors, e->whole.tracking, effective,
      live_window_of(o.measurement, o.repeated, o.analysis_epoch, sequence, start, observed), now,
      events);
  e->whole.observation_mark = true;
  for (LiveProgrammeEntry& p : e->programmes) {
    const auto found = std::ranges::find_if(o.programmes, [&](const ProgrammeObservation& po) {
      return po.programme_id == p.definition.programme_id && po.label == p.definition.label &&
             po.channels == p.definition.channels && po.layout == p.definition.layout &&
             live_programme_channels(po.measurement) == p.definition.channels.size() &&
             po.measurement.sample_rate == e->sample_rate;
    });
    if (found == o.programmes.end()) {
      stale_live_scope(p.scope, source_id, now, kProgrammeMappingChanged, events);
      continue;
    }
    model::evaluate_live_analysis(
        source_id, p.scope.detectors, p.scope.tracking, effective,
        live_window_of(found->measurement, found->repeated, found->analysis_epoch, sequence, start,
                  observed),
        now, events);
    p.scope.observation_mark = true;
  }
  return events;
}

// ---------------------------------------------------------------------------------------
// The queue

bool EmittedUpdateQueue::push_back(EmittedUpdate entry) {
  if (size_ >= kEmittedQueueCapacity) return false;
  slots_[(head_ + size_) % slots_.size()] = std::move(entry);
  ++size_;
  return true;
}

EmittedUpdate EmittedUpdateQueue::pop_front() {
  EmittedUpdate out = std::move(slots_[head_]);
  slots_[head_] = EmittedUpdate{};
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return out;
}

void EmittedUpdateQueue::push_front(EmittedUpdate entry) {
  head_ = (head_ + slots_.size() - 1) % slots_.size();
  slots_[head_] = std::move(entry);
  ++size_;
}

void EmittedUpdateQueue::clear() {
  while (size_ > 0) (void)pop_front();
  head_ = 0;
}

void requeue_front(EmittedUpdateQueue& queue, EmittedUpdate entry) {
  queue.push_front(std::move(entry));
}

// ---------------------------------------------------------------------------------------
// Validation and the boundary diagnostic

std::optional<std::uint64_t> read_observation_counter(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<std::uint64_t, std::uint8_t> validate_queued_observation(const LiveKernelState& s,
                                                                       const EmittedUpdate& entry,
                                                                       std::uint64_t now) {
  const QualityObservation* o = entry.output.observation.get();
  if (o == nullptr) return std::unexpected(kRefusedSourceMismatch);
  const auto observed = read_observation_counter(o->observed_ns);
  if (!observed) return std::unexpected(kRefusedObservedNs);
  if (*observed == 0) return std::unexpected(kRefusedObservedZero);
  const auto revision = read_observation_counter(o->settings_revision);
  if (!revision || *revision != s.settings_revision) return std::unexpected(kRefusedSettings);
  if (entry.publication != s.publication) return std::unexpected(kRefusedPublication);
  if (o->engine_run != s.engine_run_key || o->channels != s.channels || o->format != s.format ||
      o->measurement.sample_rate != s.sample_rate)
    return std::unexpected(kRefusedSourceMismatch);
  if (*observed > now) return std::unexpected(kRefusedFuture);
  return *observed;
}

void capture_position_diagnostic(LiveKernelState& s, std::uint8_t kind,
                                 common::RawClockPair clocks) {
  if (s.boundary.armed && !s.boundary.captured) s.boundary.captured = boundary_capture_of(s, kind, clocks);
}

void capture_apply_diagnostic(LiveKernelState& s, std::uint8_t kind,
                              common::RawClockPair clocks) {
  capture_position_diagnostic(s, kind, clocks);
}

// ---------------------------------------------------------------------------------------
// Abandon, apply, position

bool abandon_emitted_updates(LiveKernelState& s, std::uint64_t instant, LiveKernelHost& host) {
  capture_apply_diagnostic(s, kDiagnosticAbandon, {instant, 0});
  const std::uint64_t queued = s.queue.size();
  if (s.dropped_count > UINT64_MAX - queued) {
    s.dropped_count = UINT64_MAX;
    s.poisoned = true;
    return false;
  }
  s.dropped_count += queued;
  s.queue.clear();
  if (!s.kernel_invalidated) {
    if (s.change_counter != UINT64_MAX) ++s.change_counter;
    if (s.kernel && !invalidate_epoch(*s.kernel)) return false;
    s.kernel_invalidated = true;
  }
  s.stale_marked = true;
  s.applied.reset();
  return host.forward_detector_transitions(
      s, mark_live_analysis_stale(s.live_table, s.source_id, instant));
}

bool mark_observation_stale(LiveKernelState& s, std::uint64_t observed_ns,
                            common::RawClockPair clocks, LiveKernelHost& host) {
  (void)observed_ns;
  if (s.boundary.armed && !s.boundary.stale_capture)
    s.boundary.stale_capture = boundary_capture_of(s, 37, clocks);
  if (!bump_live_counter(s.stale_observations) || !bump_live_counter(s.stale_total)) {
    s.poisoned = true;
    return false;
  }
  s.applied.reset();
  if (s.stale_marked) return true;
  s.stale_marked = true;
  return host.forward_detector_transitions(
      s, mark_live_analysis_stale(s.live_table, s.source_id, clocks.uptime_ns));
}

bool apply_emitted_update(LiveKernelState& s, LiveKernelHost& host) {
  auto clocks = common::read_raw_clock_pair(*s.clock);
  if (!clocks) return false;
  if (!live_publication_current(s, *clocks, host)) {
    capture_apply_diagnostic(s, kDiagnosticPublication, *clocks);
    return abandon_emitted_updates(s, clocks->uptime_ns, host);
  }
  if (!s.queue.empty()) {
    for (std::size_t i = 0; i < s.queue.size(); ++i) {
      // The queue is a ring; walk it by popping and pushing back in order.
      EmittedUpdate entry = s.queue.pop_front();
      const auto checked = validate_queued_observation(s, entry, clocks->uptime_ns);
      s.queue.push_back(std::move(entry));
      if (!checked) {
        capture_apply_diagnostic(s, checked.error(), *clocks);
        return abandon_emitted_updates(s, clocks->uptime_ns, host);
      }
    }
    s.kernel_invalidated = false;
  }
  while (!s.queue.empty()) {
    const auto observed = read_observation_counter(s.queue.front().output.observation->observed_ns);
    if (!observed) return false;
    if (clocks->uptime_ns - *observed <= kApplyFreshnessNs) break;
    (void)s.queue.pop_front();
    if (!mark_observation_stale(s, *observed, *clocks, host)) return false;
  }
  if (s.queue.empty() ||
      !is_live_entry_current(s.live_table, s.source_id, s.engine_run_key, clocks->uptime_ns))
    return true;

  while (!s.queue.empty()) {
    EmittedUpdate entry = s.queue.pop_front();
    clocks = common::read_raw_clock_pair(*s.clock);
    if (!clocks) return false;
    const std::uint64_t now = clocks->uptime_ns;
    const auto checked = validate_queued_observation(s, entry, now);
    if (!checked || !live_publication_current(s, *clocks, host)) {
      capture_apply_diagnostic(s, checked ? kDiagnosticPublication : checked.error(), *clocks);
      if (s.dropped_count == UINT64_MAX) {
        s.poisoned = true;
        return false;
      }
      ++s.dropped_count;
      return abandon_emitted_updates(s, now, host);
    }
    if (now - *checked > kApplyFreshnessNs) {
      if (!mark_observation_stale(s, *checked, *clocks, host)) return false;
      continue;
    }
    if (!is_live_entry_current(s.live_table, s.source_id, s.engine_run_key, now)) {
      requeue_front(s.queue, std::move(entry));
      return true;
    }
    auto transitions =
        reconcile_live_detectors(s.live_table, s.source_id, *entry.output.observation,
                                 s.settings, now);
    if (!host.forward_detector_transitions(s, std::move(transitions))) return false;
    if (s.applied_count == UINT64_MAX) {
      s.poisoned = true;
      return false;
    }
    ++s.applied_count;
    s.kernel_invalidated = false;
    s.stale_marked = false;
    s.applied = std::move(entry);
  }
  return true;
}

bool take_gap_marker(LiveKernelState& s, LiveKernelHost& host) {
  const std::uint64_t queued = s.queue.size();
  if (s.dropped_count > UINT64_MAX - queued) {
    s.dropped_count = UINT64_MAX;
    s.poisoned = true;
    return false;
  }
  s.dropped_count += queued;
  s.queue.clear();
  if (!s.kernel_invalidated && s.change_counter != UINT64_MAX) ++s.change_counter;
  s.kernel_invalidated = true;
  s.stale_marked = true;
  s.applied.reset();
  const auto clocks = common::read_raw_clock_pair(*s.clock);
  if (!clocks) return false;
  return host.forward_detector_transitions(
      s, mark_live_analysis_stale(s.live_table, s.source_id, clocks->uptime_ns));
}

bool take_observation(LiveKernelState& s, ObservationOutput output, LiveKernelHost& host) {
  if (s.queue.full()) {
    if (s.dropped_count == UINT64_MAX) {
      s.poisoned = true;
      return false;
    }
    ++s.dropped_count;
    const auto clocks = common::read_raw_clock_pair(*s.clock);
    if (!clocks) return false;
    return abandon_emitted_updates(s, clocks->uptime_ns, host);
  }
  s.queue.push_back(EmittedUpdate{s.publication, std::move(output)});
  return apply_emitted_update(s, host);
}

bool note_packet_position(LiveKernelState& s, const PacketFacts& f, LiveKernelHost& host) {
  if (s.stopped || f.frames == 0 || f.channels != s.channels || f.sample_rate != s.sample_rate ||
      f.run_identity == 0 || f.interval_sequence == 0)
    return false;
  if (s.position) {
    const SourcePosition& p = *s.position;
    if (f.run_identity < p.run_identity || f.order_stamp < p.order_stamp ||
        (f.run_identity == p.run_identity && f.interval_sequence <= p.interval_sequence))
      return false;
    const bool continues = p.interval_sequence != UINT64_MAX &&
                           f.interval_sequence == p.interval_sequence + 1 &&
                           f.run_identity == p.run_identity &&
                           f.start_frame == p.next_start_frame;
    if (!continues) {
      const auto clocks = common::read_raw_clock_pair(*s.clock);
      if (!clocks) return false;
      capture_position_diagnostic(s, kDiagnosticPosition, *clocks);
      if (!abandon_emitted_updates(s, clocks->uptime_ns, host)) return false;
    }
  }
  std::uint64_t next = 0;
  if (__builtin_add_overflow(f.start_frame, std::uint64_t{f.frames}, &next)) return false;
  s.position = SourcePosition{f.interval_sequence, f.run_identity, next, f.order_stamp};
  return true;
}

}  // namespace audio_monitor
