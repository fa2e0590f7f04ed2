// The analysis kernel. The packet step computes each slice's length against the whole-source
// analysis, so a slice always ends at or before a window boundary and every completed window
// yields exactly one observation, built from the slice that completed it; programme analyses
// receive the same slices.
#include "audio_monitor/kernel.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>

namespace audio_monitor {

namespace {

[[noreturn]] void kernel_invariant_broken(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::string kernel_decimal_text(std::uint64_t value) {
  char buffer[20];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

std::uint8_t kernel_layout_code(const std::optional<common::ChannelLayout>& layout) {
  return layout ? static_cast<std::uint8_t>(*layout) : kUndeclaredLayout;
}

nlohmann::json kernel_disabled_repeated() { return nlohmann::json{{"status", "disabled"}}; }

LoudnessMeasurement kernel_measurement_of(SourceAnalysis& analysis) {
  auto measurement = measure_loudness(analysis);
  if (!measurement) kernel_invariant_broken("quality observation without a loudness measurement");
  return std::move(*measurement);
}

bool kernel_selection_matches(const std::optional<std::vector<std::uint64_t>>& stored,
                       std::optional<std::span<const std::uint64_t>> given) {
  if (!stored || !given) return !stored && !given;
  return std::ranges::equal(*stored, *given);
}

// Why a step failed: the sink's refusal kinds keep apart for the checker's result codes.
enum class KernelStepFailure : std::uint8_t { Failed, SinkFull, SinkMalformed };

std::optional<KernelStepFailure> push_kernel_output(KernelOutputSink& sink, KernelOutput output) {
  switch (sink.push(std::move(output))) {
    case 0:
      return std::nullopt;
    case 1:
      return KernelStepFailure::SinkFull;
    default:
      return KernelStepFailure::SinkMalformed;
  }
}

bool kernel_live_analysis_on(const AnalysisKernel& k) {
  return k.settings.enabled && k.source.enabled && !k.source.analysis.has_value();
}

bool kernel_selects_source(const AnalysisKernel& k) {
  return k.settings.source_ids.empty() ||
         std::ranges::find(k.settings.source_ids, k.source.source_id) != k.settings.source_ids.end();
}

bool kernel_geometry_accepted(const AnalysisKernel& k, std::span<const std::uint8_t> payload,
                       const PacketFacts& f) {
  if (f.channels < 1 || f.channels > 64 || f.frames < 1) return false;
  if (f.sample_rate != 44100 && f.sample_rate != 48000 && f.sample_rate != 96000) return false;
  const std::uint64_t w = f.sample_width_code == 2 ? 2 : 3;
  if (w + f.sample_offset > f.container_width) return false;
  if (std::uint64_t{f.container_width} * f.channels != f.frame_stride) return false;
  if (f.interval_sequence == UINT64_MAX) return false;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(f.start_frame, std::uint64_t{f.frames}, &end)) return false;
  if (std::uint64_t{f.frame_stride} * f.frames != payload.size()) return false;
  return k.source.channels == f.channels && k.source.sample_rate == f.sample_rate &&
         (k.source.format == config::PcmFormat::L24) == (w == 3);
}

bool kernel_frame_valid(const PacketFacts& f, std::uint64_t frame) {
  if (frame >= f.frames) return false;
  if (f.wire_format != 3) return true;
  return frame < 64 && ((f.valid_frame_mask >> frame) & 1) != 0;
}

std::optional<ObservationLevels> kernel_level_snapshot(const SourceAnalysis& analysis,
                                                std::uint64_t window) {
  if (analysis.analysed_frames % window != 0 || !analysis.levels) return std::nullopt;
  return snapshot_levels(analysis);
}

struct KernelPacketStep {
  AnalysisKernel& k;
  std::span<const std::uint8_t> payload;
  const PacketFacts& f;
  std::string_view engine_run_key;
  rtc::OwnerStageTimings* timings;
  KernelOutputSink& sink;

  PcmSlice slice_of(std::uint64_t first, std::uint64_t frames) const {
    PcmSlice s;
    s.engine_run_key = engine_run_key;
    s.sample_bytes = payload;
    s.pcm_epoch = f.run_identity;
    s.interval_sequence = f.interval_sequence;
    s.following_sequence =
        first + frames == f.frames ? f.interval_sequence + 1 : f.interval_sequence;
    s.start_frame = f.start_frame + first;
    s.observed_ns = f.order_stamp;
    s.frames = frames;
    s.channels = f.channels;
    s.frame_stride = f.frame_stride;
    s.channel_stride = f.container_width;
    s.base_offset = f.sample_offset;
    s.first_frame = first;
    s.sample_rate = f.sample_rate;
    s.pcm_state_code = first == 0 ? f.pcm_state_code : (f.pcm_state_code & ~std::uint32_t{4});
    s.width_flag = f.sample_width_code == 2 ? 0 : 1;
    s.byte_order_flag = 1;
    return s;
  }

  bool advance_epoch() {
    if (k.analysis_epoch == UINT64_MAX) return false;
    ++k.analysis_epoch;
    return true;
  }

  // One slice of the run [c, e); its length in frames, or the failure.
  std::expected<std::uint64_t, KernelStepFailure> slice_step(std::uint64_t c, std::uint64_t e) {
    AnalysisRecord& r = *k.record;
    const std::uint64_t window = f.sample_rate / 10;
    const std::uint8_t layout = kernel_layout_code(k.source.loudness_layout);
    const LoudnessStandard standard = k.effective.standard;
    const bool loops = k.effective.loops_enabled;
    const double floor = k.effective.floor_dbfs;

    const PcmSlice candidate = slice_of(c, e - c);
    const std::uint64_t remaining =
        continues_analysis(r.source, candidate, layout, standard, std::nullopt)
            ? window - r.source.analysed_frames % window
            : window;
    const std::uint64_t n = std::min(remaining, e - c);
    if (n == 0 || c + n > f.frames) return std::unexpected(KernelStepFailure::Failed);
    const PcmSlice slice = slice_of(c, n);

    const std::uint64_t total_start = timings ? rtc::owner_stage_clock_ns() : 0;
    std::expected<bool, std::string_view> whole;
    {
      rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::SourceSlice);
      whole = analyze_slice(r.source, slice, layout, standard, std::nullopt, timings);
    }
    if (!whole) {
      reset_repeated_content(r.source.repeated);
      return std::unexpected(KernelStepFailure::Failed);
    }
    if (*whole) {
      if (!advance_epoch()) return std::unexpected(KernelStepFailure::Failed);
      r.analysis_epoch = k.analysis_epoch;
      r.history = std::make_shared<ObservationHistory>();
      reset_repeated_content(r.source.repeated);
      r.last_history_push = 0;
    }
    std::uint64_t repeated_ns = 0;
    std::uint64_t repeated_calls = 0;
    auto timed_repeated = [&](RepeatedContentDetector& detector, const SourceAnalysis& analysis,
                              std::optional<std::span<const std::uint64_t>> selection) {
      const std::uint64_t start = timings ? rtc::owner_stage_clock_ns() : 0;
      update_repeated_content(detector, slice, kernel_level_snapshot(analysis, window), selection, floor);
      if (timings) {
        const std::uint64_t now = rtc::owner_stage_clock_ns();
        repeated_ns += now >= start ? now - start : 0;
        ++repeated_calls;
      }
    };
    if (loops) timed_repeated(r.source.repeated, r.source, std::nullopt);

    bool programme_failed = false;
    {
      rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::ProgrammeSlices);
      for (ProgrammeAnalysis& p : r.programmes) {
        const std::span<const std::uint64_t> selection(p.selection);
        const auto started = analyze_slice(p.analysis, slice,
                                           static_cast<std::uint8_t>(p.definition.layout),
                                           standard, selection, timings);
        if (!started) {
          programme_failed = true;
          break;
        }
        if (*started) {
          if (!advance_epoch()) {
            programme_failed = true;
            break;
          }
          p.analysis_epoch = k.analysis_epoch;
          reset_repeated_content(p.analysis.repeated);
        }
        if (loops) timed_repeated(p.analysis.repeated, p.analysis, selection);
      }
    }
    if (timings && loops) {
      auto& stage = (*timings)[rtc::OwnerStage::RepeatedContent];
      stage.calls = stage.calls > UINT64_MAX - repeated_calls ? UINT64_MAX
                                                              : stage.calls + repeated_calls;
      stage.ns = stage.ns > UINT64_MAX - repeated_ns ? UINT64_MAX : stage.ns + repeated_ns;
    }
    rtc::add_owner_stage(timings, rtc::OwnerStage::SliceTotal, total_start);
    if (programme_failed) return std::unexpected(KernelStepFailure::Failed);

    if (r.source.analysed_frames % window == 0) {
      std::uint64_t end_position = 0;
      if (__builtin_add_overflow(slice.start_frame, n, &end_position))
        return std::unexpected(KernelStepFailure::Failed);
      ObservationOutput out;
      {
        rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::ObservationBuild);
        out.observation = std::make_shared<const QualityObservation>(build_quality_observation(
            r, slice, k.settings_revision, 0, k.loss_generation, loops));
      }
      out.history = r.history;
      out.end_position = end_position;
      if (auto failure = push_kernel_output(sink, std::move(out))) return std::unexpected(*failure);
    }
    return n;
  }

  std::optional<KernelStepFailure> scan() {
    const std::uint64_t frames = f.frames;
    std::uint64_t c = 0;
    while (c < frames) {
      if (!kernel_frame_valid(f, c)) {
        if (!k.gap_reported) {
          if (!invalidate_epoch(k)) return KernelStepFailure::Failed;
          if (auto failure = push_kernel_output(sink, GapMarker{f.start_frame + c, k.loss_generation}))
            return failure;
        }
        while (c < frames && !kernel_frame_valid(f, c)) ++c;
        continue;
      }
      k.gap_reported = false;
      std::uint64_t e = c;
      while (e < frames && kernel_frame_valid(f, e)) ++e;
      while (c < e) {
        const auto n = slice_step(c, e);
        if (!n) return n.error();
        c += *n;
      }
    }
    return std::nullopt;
  }
};

// Gates 2 to 5: nothing to do (true), or the step fails (false) or runs (nothing).
std::optional<bool> kernel_common_gate(const AnalysisKernel& k, std::span<const std::uint8_t> payload,
                                const PacketFacts& f) {
  if (k.suspended || !kernel_live_analysis_on(k) || !kernel_selects_source(k)) return true;
  if (!kernel_geometry_accepted(k, payload, f)) return false;
  return std::nullopt;
}

}  // namespace

config::AudioQualityConfig derive_source_settings(const config::AudioQualityConfig& settings,
                                                  std::string_view source_id) {
  config::AudioQualityConfig out = settings;
  const bool selected = settings.source_ids.empty() ||
                        std::ranges::find(settings.source_ids, source_id) !=
                            settings.source_ids.end();
  out.enabled = settings.enabled && selected;
  out.source_ids.clear();
  return out;
}

AnalysisRecord new_analysis_record(std::uint64_t analysis_epoch,
                                   std::span<const common::ProgrammeDefinition> programmes) {
  AnalysisRecord record;
  record.analysis_epoch = analysis_epoch;
  record.history = std::make_shared<ObservationHistory>();
  record.programmes.reserve(programmes.size());
  for (const common::ProgrammeDefinition& definition : programmes) {
    ProgrammeAnalysis& p = record.programmes.emplace_back();
    p.definition = definition;
    p.selection.reserve(definition.channels.size());
    // A channel number 0 becomes an index no slice has, which the slice step refuses.
    for (std::uint64_t channel : definition.channels) p.selection.push_back(channel - 1);
  }
  return record;
}

AnalysisKernel build_kernel(config::SourceConfig source, config::AudioQualityConfig settings,
                            std::uint64_t settings_revision) {
  AnalysisKernel k;
  k.effective = derive_source_settings(settings, source.source_id);
  k.record = std::make_unique<AnalysisRecord>(new_analysis_record(1, source.programmes));
  k.source = std::move(source);
  k.settings = std::move(settings);
  k.settings_revision = settings_revision;
  return k;
}

bool invalidate_epoch(AnalysisKernel& k) {
  if (k.loss_generation == UINT64_MAX || k.analysis_epoch == UINT64_MAX) return false;
  ++k.loss_generation;
  ++k.analysis_epoch;
  k.gap_reported = true;
  if (k.suspended) {
    k.record->analysis_epoch = k.analysis_epoch;
    return true;
  }
  k.record = std::make_unique<AnalysisRecord>(
      new_analysis_record(k.analysis_epoch, k.source.programmes));
  return true;
}

ObservationHistory& history_ring_mut(AnalysisRecord& record) {
  if (!record.history) {
    record.history = std::make_shared<ObservationHistory>();
  } else if (record.history.use_count() > 1) {
    // A reader holds the current points: it keeps them, the writer goes on with a copy.
    auto copy = std::make_shared<ObservationHistory>();
    copy->points = record.history->points;
    record.history = std::move(copy);
  }
  return *record.history;
}

QualityObservation build_quality_observation(AnalysisRecord& record, const PcmSlice& slice,
                                             std::uint64_t settings_revision,
                                             std::uint64_t configuration_invalidation_generation,
                                             std::uint64_t loss_generation,
                                             bool repeated_switch) {
  QualityObservation o;
  o.programmes.reserve(record.programmes.size());
  for (ProgrammeAnalysis& p : record.programmes) {
    ProgrammeObservation& po = o.programmes.emplace_back();
    po.programme_id = p.definition.programme_id;
    po.label = p.definition.label;
    po.channels = p.definition.channels;
    po.layout = p.definition.layout;
    po.analysis_epoch = kernel_decimal_text(p.analysis_epoch);
    po.measurement = kernel_measurement_of(p.analysis);
    po.repeated = repeated_switch ? write_repeated_audio_status(p.analysis.repeated)
                                  : kernel_disabled_repeated();
  }
  o.measurement = kernel_measurement_of(record.source);
  const std::uint64_t window = slice.sample_rate / 10;
  const std::uint64_t frames = record.source.analysed_frames;
  o.engine_run = std::string(slice.engine_run_key);
  o.pcm_epoch = kernel_decimal_text(slice.pcm_epoch);
  o.analysis_epoch = kernel_decimal_text(record.analysis_epoch);
  o.sequence = kernel_decimal_text(window == 0 ? 0 : frames / window);
  o.observed_ns = kernel_decimal_text(slice.observed_ns);
  o.settings_revision = kernel_decimal_text(settings_revision);
  o.loss_generation = kernel_decimal_text(loss_generation);
  o.configuration_invalidation_generation = kernel_decimal_text(configuration_invalidation_generation);
  o.repeated = repeated_switch ? write_repeated_audio_status(record.source.repeated)
                               : kernel_disabled_repeated();
  o.channels = slice.channels;
  o.format = slice.width_flag & 1;

  if (frames - record.last_history_push >= 5 * std::uint64_t{slice.sample_rate}) {
    record.last_history_push = frames;
    ObservationHistory& history = history_ring_mut(record);
    if (history.points.size() >= kHistoryPoints) history.points.erase(history.points.begin());
    history.points.push_back(
        write_history_point_value(o.measurement, slice.observed_ns, o.programmes, o.repeated));
  }
  return o;
}

std::optional<PcmSlice> validated_chunk_slice(const ValidatedChunk& chunk) {
  const std::uint32_t rate = chunk.sample_rate;
  if (rate != 44100 && rate != 48000 && rate != 96000) return std::nullopt;
  if (chunk.frames == 0 || chunk.frames != rate / 100) return std::nullopt;
  if (chunk.channels < 1 || chunk.channels > 64) return std::nullopt;
  const std::uint64_t width = (chunk.width_flag & 1) ? 3 : 2;
  std::uint64_t stride = 0;
  std::uint64_t length = 0;
  if (__builtin_mul_overflow(chunk.channels, width, &stride) ||
      __builtin_mul_overflow(chunk.frames, stride, &length) || length != chunk.sample_bytes.size())
    return std::nullopt;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(chunk.start_frame, chunk.frames, &end)) return std::nullopt;
  if (chunk.interval_sequence == UINT64_MAX) return std::nullopt;
  PcmSlice slice;
  slice.engine_run_key = chunk.source_key;
  slice.sample_bytes = chunk.sample_bytes;
  slice.pcm_epoch = chunk.run_identity;
  slice.interval_sequence = chunk.interval_sequence;
  slice.following_sequence = chunk.interval_sequence + 1;
  slice.start_frame = chunk.start_frame;
  slice.observed_ns = chunk.observed_ns;
  slice.frames = chunk.frames;
  slice.channels = chunk.channels;
  slice.frame_stride = stride;
  slice.channel_stride = width;
  slice.base_offset = 0;
  slice.first_frame = 0;
  slice.sample_rate = rate;
  slice.pcm_state_code = chunk.pcm_state_code;
  slice.width_flag = chunk.width_flag & 1;
  slice.byte_order_flag = 0;
  return slice;
}

PcmSlice check_validated_chunk(const ValidatedChunk& chunk) {
  auto slice = validated_chunk_slice(chunk);
  if (!slice) kernel_invariant_broken("validated observation PCM");
  return *slice;
}

QualityObservation observe_validated_chunk(AnalysisRecord& record, const ValidatedChunk& chunk,
                                           std::uint64_t settings_revision,
                                           std::uint64_t configuration_invalidation_generation,
                                           std::uint64_t loss_generation, bool repeated_switch) {
  const PcmSlice slice = check_validated_chunk(chunk);
  return build_quality_observation(record, slice, settings_revision,
                                   configuration_invalidation_generation, loss_generation,
                                   repeated_switch);
}

ObservationLevels snapshot_levels(const SourceAnalysis& analysis) {
  if (!analysis.levels) kernel_invariant_broken("level snapshot without levels");
  return *analysis.levels;
}

std::shared_ptr<model::OccurrenceCounter> reserve_alarm_episodes(EpisodeCounter& counter) {
  if (counter.closed.load(std::memory_order_acquire)) return nullptr;
  constexpr std::uint64_t kLast = UINT64_MAX - kEpisodeBlock;  // 2^64 - 1,000,001
  std::uint64_t c = counter.next.load(std::memory_order_acquire);
  while (c < kLast) {
    if (counter.next.compare_exchange_weak(c, c + kEpisodeBlock, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
      return std::make_shared<model::OccurrenceCounter>(counter.identity, c + kEpisodeBlock + 1,
                                                        c);
  }
  return nullptr;
}

bool continues_analysis(const SourceAnalysis& analysis, const PcmSlice& slice,
                        std::uint8_t declared_layout, LoudnessStandard standard,
                        std::optional<std::span<const std::uint64_t>> selection) {
  if (!analysis.key) return false;
  const AnalysisKey& key = *analysis.key;
  const std::uint64_t d = selection ? selection->size() : slice.channels;
  return key.engine_run_key == slice.engine_run_key && key.slice_channels == slice.channels &&
         key.analysed_channels == d && key.pcm_epoch == slice.pcm_epoch &&
         key.sample_rate == slice.sample_rate && kernel_selection_matches(key.selection, selection) &&
         key.width_flag == slice.width_flag && key.layout == resolve_layout(declared_layout, d) &&
         key.standard == standard && analysis.expected_next_start_frame == slice.start_frame &&
         analysis.last_following_sequence == slice.interval_sequence &&
         analysis.last_observed_ns && *analysis.last_observed_ns <= slice.observed_ns &&
         (slice.pcm_state_code & 4) == 0;
}

int analyze_owner_packet(AnalysisKernel* kernel, std::span<const std::uint8_t> payload,
                         const PacketFacts& facts, std::string_view engine_run_key,
                         rtc::OwnerStageTimings* timings, KernelOutputSink& sink) {
  if (kernel == nullptr) return 1;
  if (auto gate = kernel_common_gate(*kernel, payload, facts)) return *gate ? 0 : 1;
  KernelPacketStep step{*kernel, payload, facts, engine_run_key, timings, sink};
  return step.scan() ? 1 : 0;
}

namespace {

class CheckerBlockSink final : public KernelOutputSink {
 public:
  explicit CheckerBlockSink(KernelOutputBlock& block) : block_(block) {}
  int push(KernelOutput output) override {
    if (const auto* o = std::get_if<ObservationOutput>(&output); o && (!o->observation || !o->history))
      return 2;
    if (block_.produced >= kKernelOutputsPerPacket) return 1;
    if (const auto* o = std::get_if<ObservationOutput>(&output)) {
      block_.pending_observation = o->observation;
      block_.pending_history = o->history;
    }
    block_.slots[block_.produced] = std::make_shared<const KernelOutput>(std::move(output));
    ++block_.produced;
    return 0;
  }

 private:
  KernelOutputBlock& block_;
};

void clear_kernel_checker_outputs(KernelOutputBlock& block) {
  block.pending_observation.reset();
  block.pending_history.reset();
  for (auto& slot : block.slots) slot.reset();
  block.produced = 0;
  block.taken = 0;
}

}  // namespace

bool invalidate_checker_epoch(CheckerKernel& ck) {
  if (ck.outputs.produced != ck.outputs.taken) return false;
  ck.outputs.pending_observation.reset();
  ck.outputs.pending_history.reset();
  return invalidate_epoch(ck.kernel);
}

CheckerStepResult analyze_checker_packet(CheckerKernel& ck,
                                         std::optional<std::span<const std::uint8_t>> payload,
                                         const PacketFacts& facts) {
  KernelOutputBlock& block = ck.outputs;
  if (block.produced != block.taken) return {.code = {1, 1}};
  block.produced = 0;
  block.taken = 0;
  if (!payload) return {.code = {1, 0}};
  if (auto gate = kernel_common_gate(ck.kernel, *payload, facts)) {
    if (*gate) return {.done = true, .produced = 0};
    clear_kernel_checker_outputs(block);
    return {.code = {2, 0}};
  }
  CheckerBlockSink sink(block);
  KernelPacketStep step{ck.kernel, *payload, facts, block.engine_run_key, nullptr, sink};
  if (auto failure = step.scan()) {
    clear_kernel_checker_outputs(block);
    const std::uint8_t code = *failure == KernelStepFailure::SinkMalformed ? 4
                              : *failure == KernelStepFailure::SinkFull    ? 3
                                                                     : 2;
    return {.code = {code, 0}};
  }
  return {.done = true, .produced = block.produced};
}

}  // namespace audio_monitor
