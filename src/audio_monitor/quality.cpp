// The analysis slice step, the window levels and the loudness measurement. Per-channel state is
// fixed arrays of 64 entries; a window's statistics are running sums, so its levels cost O(d)
// whatever its length. The predictor test finds a channel "predictable" when the best linear
// prediction of x[n] + x[n-2k] from x[n-k] leaves only quantisation noise: a steady sine, DC and
// silence are tone-like, noise and programme audio are not.
#include "audio_monitor/quality.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/record.hpp"

namespace audio_monitor {

namespace {

constexpr double kMeterFloor = -160.0;

std::optional<double> valid_meter_value(double v) {
  if (!std::isfinite(v) || v < kMeterFloor) return std::nullopt;
  return v;
}

// 10 log10 of a positive, finite argument.
std::optional<double> log_level(double power) {
  if (!(power > 0.0) || !std::isfinite(power)) return std::nullopt;
  return 10.0 * std::log10(power);
}

bool layout_is_declared(std::uint8_t layout) {
  return layout <= 6;
}

// The channel count a resolved layout demands, or 0 when it imposes none.
std::uint64_t layout_channel_count(std::uint8_t layout) {
  if (!layout_is_declared(layout)) return 0;
  return common::channel_layout_channel_count(static_cast<common::ChannelLayout>(layout));
}

bool selections_equal(const std::optional<std::vector<std::uint64_t>>& key,
                      std::optional<std::span<const std::uint64_t>> selection) {
  if (key.has_value() != selection.has_value()) return false;
  return !key || std::equal(key->begin(), key->end(), selection->begin(), selection->end());
}

template <class Reader>
void accumulate_statistics(ObservationAccumulator& acc, const Reader& reader, std::uint64_t d) {
  const std::uint64_t lag = acc.lag;
  const std::uint64_t rows = 2 * lag;
  if (acc.delay_line.empty()) acc.delay_line.assign(rows, {});
  const bool big = reader.slice->byte_order_flag == 1;
  for (std::uint64_t f = 0; f < reader.frames(); ++f) {
    const std::uint64_t n = acc.frames;  // frames of the window before this one
    const std::uint64_t i = n % rows;
    auto& row = acc.delay_line[i];
    const auto& row_lag = acc.delay_line[(i + lag) % rows];
    double x0 = 0.0;
    double x1 = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) {
      const double x = decode_sample<Reader::kWidth>(sample_address(reader, f, k), big);
      acc.sum[k] += x;
      acc.sum_squares[k] += x * x;
      acc.peak[k] = std::max(acc.peak[k], std::fabs(x));
      if (n >= 1) {
        const double diff = x - acc.previous1[k];
        acc.difference_energy[k] += diff * diff;
      }
      if (n >= 2) {
        const double a = acc.previous1[k];
        const double b = x + acc.previous2[k];
        acc.lag1.saa[k] += a * a;
        acc.lag1.sab[k] += a * b;
        acc.lag1.sbb[k] += b * b;
        acc.lag1.sa[k] += a;
        acc.lag1.sb[k] += b;
      }
      if (n >= rows) {
        const double a = row_lag[k];
        const double b = x + row[k];
        acc.lag_l.saa[k] += a * a;
        acc.lag_l.sab[k] += a * b;
        acc.lag_l.sbb[k] += b * b;
        acc.lag_l.sa[k] += a;
        acc.lag_l.sb[k] += b;
      }
      row[k] = x;
      acc.previous2[k] = acc.previous1[k];
      acc.previous1[k] = x;
      if (k == 0) x0 = x;
      if (k == 1) x1 = x;
    }
    if (d == 2) acc.cross_product += x0 * x1;
    ++acc.frames;
  }
}

// Whether the channel's sums show something a linear predictor cannot follow.
bool unpredictable(const PredictorSums& s, std::uint64_t k, double m, double q) {
  const double vaa = std::max(s.saa[k] - s.sa[k] * s.sa[k] / m, 0.0);
  if (!(vaa > 0.0)) return false;
  const double cab = s.sab[k] - s.sa[k] * s.sb[k] / m;
  const double vbb = std::max(s.sbb[k] - s.sb[k] * s.sb[k] / m, 0.0);
  const double residual = std::max(vbb - cab * cab / vaa, 0.0);
  const double noise_bound = 16.0 * m * q * q + std::max(s.sbb[k], s.saa[k]) * std::ldexp(1.0, -46);
  const double relative_bound = 1e-5 * std::max(4.0 * vaa + vbb - 4.0 * cab, 0.0);
  return residual > noise_bound && residual > relative_bound;
}

template <class Fn>
auto with_reader(const PcmSlice& slice, std::optional<std::span<const std::uint64_t>> selection,
                 Fn&& fn) {
  if (slice.width_flag & 1) {
    if (selection) return fn(SelectedChannelReader24{&slice, *selection});
    return fn(PcmSampleReader24{&slice});
  }
  if (selection) return fn(SelectedChannelReader16{&slice, *selection});
  return fn(PcmSampleReader16{&slice});
}

std::optional<std::string_view> initialize_analysis(
    SourceAnalysis& state, std::uint8_t layout, std::uint64_t d, const PcmSlice& slice,
    std::optional<std::span<const std::uint64_t>> selection, LoudnessStandard standard,
    rtc::OwnerStageTimings* timings) {
  rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::AnalysisInit);
  reset_analysis(state);
  const auto channels = static_cast<std::uint32_t>(d);
  if (!layout_is_declared(layout)) {
    auto meter = new_peak_only_meter(channels, slice.sample_rate);
    if (!meter) return kCannotInitializeAnalysis;
    state.meter = std::move(*meter);
  } else {
    auto meter = new_loudness_meter(channels, slice.sample_rate);
    if (!meter) return kCannotInitializeAnalysis;
    if (!set_layout_roles(*meter, static_cast<common::ChannelLayout>(layout)))
      return kInvalidChannelMap;
    state.meter = std::move(*meter);
  }
  state.accumulator.lag = (std::uint64_t{slice.sample_rate} + 500) / 1000;
  state.block_true_peaks.assign(d, 0.0);
  AnalysisKey key;
  key.engine_run_key = std::string(slice.engine_run_key);
  if (selection) key.selection.emplace(selection->begin(), selection->end());
  key.pcm_epoch = slice.pcm_epoch;
  key.analysed_channels = d;
  key.slice_channels = slice.channels;
  key.sample_rate = slice.sample_rate;
  key.width_flag = slice.width_flag;
  key.standard = standard;
  key.layout = layout;
  state.key = std::move(key);
  return std::nullopt;
}

}  // namespace

void ObservationAccumulator::clear_window() {
  frames = 0;
  sum.fill(0);
  sum_squares.fill(0);
  peak.fill(0);
  cross_product = 0;
  previous1.fill(0);
  previous2.fill(0);
  lag1 = {};
  lag_l = {};
  difference_energy.fill(0);
}

std::uint8_t resolve_layout(std::uint8_t declared, std::uint64_t analysed_channels) {
  if (declared != kUndeclaredLayout) return declared;
  if (analysed_channels == 1) return static_cast<std::uint8_t>(common::ChannelLayout::Mono);
  if (analysed_channels == 2)
    return static_cast<std::uint8_t>(common::ChannelLayout::StereoLeftRight);
  return kUndeclaredLayout;
}

void reset_analysis(SourceAnalysis& state) {
  state.expected_next_start_frame.reset();
  state.last_following_sequence.reset();
  state.last_observed_ns.reset();
  state.levels.reset();
  state.meter = std::monostate{};
  state.block_true_peaks.clear();
  state.accumulator.clear_window();
  state.accumulator.lag = 48;
  state.accumulator.delay_line.clear();
  state.key.reset();
  state.analysed_frames = 0;
}

ObservationLevels compute_levels(const ObservationAccumulator& acc, std::uint64_t d, double q) {
  ObservationLevels out;
  const auto n = static_cast<double>(acc.frames);
  out.rms_dbfs.resize(d);
  out.window_sample_peaks.resize(d);
  std::array<double, kMaxMeterChannels> energy{};
  double total = 0.0;
  double difference = 0.0;
  for (std::uint64_t k = 0; k < d; ++k) {
    out.rms_dbfs[k] = log_level(acc.sum_squares[k] / n);
    energy[k] = std::max(acc.sum_squares[k] - acc.sum[k] * acc.sum[k] / n, 0.0);
    total += energy[k];
    out.window_sample_peaks[k] = log_level(acc.peak[k] * acc.peak[k]);
    difference += acc.difference_energy[k];
  }
  if (d == 2) {
    if (energy[0] > n * 1e-12 && energy[1] > n * 1e-12) {
      const double c =
          (acc.cross_product - acc.sum[0] * acc.sum[1] / n) / std::sqrt(energy[0] * energy[1]);
      out.correlation = std::clamp(c, -1.0, 1.0);
    }
    if (out.rms_dbfs[0] && out.rms_dbfs[1]) out.imbalance_db = *out.rms_dbfs[0] - *out.rms_dbfs[1];
  }
  out.window_level = log_level(total / (static_cast<double>(d) * n));
  out.difference_ratio = difference / std::max(total, 1e-30);
  out.tone_like = true;
  const std::uint64_t lag = acc.lag;
  for (std::uint64_t k = 0; k < d && out.tone_like; ++k) {
    if (acc.frames >= 3 && unpredictable(acc.lag1, k, n - 2.0, q)) out.tone_like = false;
    if (out.tone_like && acc.frames > 2 * lag &&
        unpredictable(acc.lag_l, k, n - 2.0 * static_cast<double>(lag), q))
      out.tone_like = false;
  }
  return out;
}

std::expected<bool, std::string_view> analyze_slice(
    SourceAnalysis& state, const PcmSlice& slice, std::uint8_t declared_layout,
    LoudnessStandard standard, std::optional<std::span<const std::uint64_t>> selection,
    rtc::OwnerStageTimings* timings) {
  const std::uint64_t d = selection ? selection->size() : slice.channels;
  const std::uint8_t layout = resolve_layout(declared_layout, d);

  // Step 2: refuse what cannot be measured, the slice's geometry included.
  bool acceptable = d >= 1 && d <= 64 && slice.channels >= 1 && slice.channels <= 64;
  if (acceptable && selection) {
    std::array<bool, 64> seen{};
    for (std::uint64_t c : *selection) {
      if (c >= slice.channels || seen[c]) {
        acceptable = false;
        break;
      }
      seen[c] = true;
    }
  }
  const std::uint64_t demanded = layout_channel_count(layout);
  if (demanded != 0 && demanded != d) acceptable = false;
  const std::uint32_t rate = slice.sample_rate;
  if (rate != 44100 && rate != 48000 && rate != 96000) acceptable = false;
  const std::uint64_t window = rate / 10;
  if (slice.frames < 1 || slice.frames > window) acceptable = false;
  if (slice.pcm_state_code != 1 && slice.pcm_state_code != 5) acceptable = false;
  std::uint64_t next_start = 0;
  if (__builtin_add_overflow(slice.start_frame, slice.frames, &next_start)) acceptable = false;
  if (slice.interval_sequence == UINT64_MAX) acceptable = false;
  if (acceptable && !slice_geometry_fits(slice)) acceptable = false;
  if (!acceptable) {
    reset_analysis(state);
    return std::unexpected(kInvalidAnalysisPcm);
  }

  // Step 3: does the slice continue the running analysis?
  const AnalysisKey* key = state.key ? &*state.key : nullptr;
  const bool continues =
      key && key->engine_run_key == slice.engine_run_key && key->slice_channels == slice.channels &&
      key->analysed_channels == d && key->pcm_epoch == slice.pcm_epoch &&
      key->sample_rate == rate && key->layout == layout &&
      selections_equal(key->selection, selection) && key->width_flag == slice.width_flag &&
      key->standard == standard && state.expected_next_start_frame == slice.start_frame &&
      state.last_following_sequence == slice.interval_sequence && state.last_observed_ns &&
      slice.observed_ns >= *state.last_observed_ns && slice.pcm_state_code != 5 &&
      !std::holds_alternative<std::monostate>(state.meter);

  if (continues && state.accumulator.frames + slice.frames > window) {
    reset_analysis(state);
    return std::unexpected(kSliceCrossesBoundary);
  }
  if (!continues) {
    if (auto error = initialize_analysis(state, layout, d, slice, selection, standard, timings)) {
      reset_analysis(state);
      return std::unexpected(*error);
    }
  }

  // Step 6: the meter.
  const bool fed = with_reader(slice, selection, [&](const auto& reader) {
    return feed_meter(state.meter, reader, timings);
  });
  if (!fed) return std::unexpected(kAnalysisProcessingFailed);

  // Step 7: block true peaks, a missing value never winning.
  {
    rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::BlockTruePeaks);
    for (std::uint64_t i = 0; i < d; ++i) {
      const auto peak = peak_only::prev_true_peak(state.meter, static_cast<std::uint32_t>(i));
      if (!peak) return std::unexpected(kPeakProcessingFailed);
      if (!std::isnan(*peak) &&
          (std::isnan(state.block_true_peaks[i]) || *peak > state.block_true_peaks[i]))
        state.block_true_peaks[i] = *peak;
    }
  }

  // Steps 8 and 9: the window's statistics and, at its end, its levels.
  {
    rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::Statistics);
    with_reader(slice, selection, [&](const auto& reader) {
      accumulate_statistics(state.accumulator, reader, d);
      return true;
    });
  }
  if (state.accumulator.frames >= window) {
    rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::Levels);
    const double q = (slice.width_flag & 1) ? std::ldexp(1.0, -23) : std::ldexp(1.0, -15);
    state.levels = compute_levels(state.accumulator, d, q);
    state.accumulator.clear_window();
    state.accumulator.lag = (std::uint64_t{rate} + 500) / 1000;
  }

  std::uint64_t frames = 0;
  if (__builtin_add_overflow(state.analysed_frames, slice.frames, &frames))
    return std::unexpected(kAnalysisDurationOverflow);
  state.analysed_frames = frames;
  state.expected_next_start_frame = next_start;
  state.last_following_sequence = slice.following_sequence;
  state.last_observed_ns = slice.observed_ns;
  return !continues;
}

std::optional<double> peak_level_db(double linear) {
  const auto level = log_level(linear * linear);
  if (!level) return std::nullopt;
  return valid_meter_value(*level);
}

std::optional<LoudnessMeasurement> measure_loudness(SourceAnalysis& state) {
  if (!state.key || std::holds_alternative<std::monostate>(state.meter)) return std::nullopt;
  const AnalysisKey& key = *state.key;
  const std::uint64_t rate = key.sample_rate;
  const std::uint64_t frames = state.analysed_frames;
  const std::uint64_t d = key.analysed_channels;
  const LoudnessMeter* full = std::get_if<LoudnessMeter>(&state.meter);
  const bool declared = layout_is_declared(key.layout);
  LoudnessMeasurement m;
  m.standard = key.standard;
  m.sample_rate = key.sample_rate;
  const auto query = [&](int (*fn)(ebur128_state*, double*)) -> std::optional<double> {
    double v = 0.0;
    if (fn(full->state(), &v) != EBUR128_SUCCESS) return std::nullopt;
    return valid_meter_value(v);
  };
  if (declared && full && frames >= 4 * rate / 10) {
    m.momentary_lufs = query(ebur128_loudness_momentary);
    m.integrated_lufs = query(ebur128_loudness_global);
  }
  if (state.levels) {
    m.correlation = state.levels->correlation;
    m.imbalance_db = state.levels->imbalance_db;
    m.rms_dbfs = state.levels->rms_dbfs;
  }
  m.block_true_peak_dbtp.resize(d);
  for (std::uint64_t i = 0; i < d && i < state.block_true_peaks.size(); ++i)
    m.block_true_peak_dbtp[i] = peak_level_db(state.block_true_peaks[i]);
  std::fill(state.block_true_peaks.begin(), state.block_true_peaks.end(), 0.0);

  if (key.standard != LoudnessStandard::Bs1770) {
    const bool atsc = key.standard == LoudnessStandard::AtscA85;
    LoudnessReference r;
    r.target_loudness = atsc ? -24.0 : -23.0;
    r.tolerance_lu = atsc ? 2.0 : 1.0;
    r.true_peak_ceiling_dbtp = atsc ? -2.0 : -1.0;
    std::optional<double> programme_peak;
    for (std::uint64_t i = 0; i < d; ++i) {
      const auto peak = peak_only::true_peak(state.meter, static_cast<std::uint32_t>(i));
      if (!peak) continue;
      const auto level = peak_level_db(*peak);
      if (level && (!programme_peak || *level > *programme_peak)) programme_peak = level;
    }
    if (m.integrated_lufs) {
      const double deviation = *m.integrated_lufs - r.target_loudness;
      r.integrated_deviation_lu = deviation;
      r.target_state = deviation > r.tolerance_lu    ? "in_progress_above_reference_band"
                       : deviation < -r.tolerance_lu ? "in_progress_below_reference_band"
                                                     : "in_progress_within_reference_band";
    } else {
      r.target_state = "unknown";
    }
    r.true_peak_state = !programme_peak                              ? "unknown"
                        : *programme_peak > r.true_peak_ceiling_dbtp ? "above_reference_ceiling"
                                                                     : "within_reference_ceiling";
    r.scope = std::string(kReferenceScope);
    m.reference = std::move(r);
  }
  m.continuous_frames = std::to_string(frames);
  if (declared && full) {
    if (frames >= 3 * rate) m.short_term_lufs = query(ebur128_loudness_shortterm);
    if (frames >= 30 * rate && m.integrated_lufs)
      m.loudness_range_lu = query(ebur128_loudness_range);
  }
  m.sample_peak_dbfs.resize(d);
  m.true_peak_dbtp.resize(d);
  for (std::uint64_t i = 0; i < d; ++i) {
    const auto c = static_cast<std::uint32_t>(i);
    if (const auto peak = peak_only::sample_peak(state.meter, c))
      m.sample_peak_dbfs[i] = peak_level_db(*peak);
    if (const auto peak = peak_only::true_peak(state.meter, c))
      m.true_peak_dbtp[i] = peak_level_db(*peak);
  }
  if (!declared) {
    m.layout = std::string(kPeakOnlyLayoutName);
    m.loudness_state = "unknown_channel_layout";
  } else {
    m.layout = std::string(common::enum_word(static_cast<common::ChannelLayout>(key.layout)));
    if (frames < 4 * rate / 10)
      m.loudness_state = "warming_up";
    else
      m.loudness_state = m.momentary_lufs ? "measured" : "below_measurement_floor_or_silence";
  }
  m.loudness_unit = key.standard == LoudnessStandard::AtscA85 ? "LKFS" : "LUFS";
  m.integration_scope = std::string(kIntegrationScope);
  return m;
}

bool check_loudness_reference(LoudnessStandard standard,
                              const std::optional<LoudnessReference>& reference) {
  if (standard == LoudnessStandard::Bs1770) return !reference;
  if (!reference) return false;
  const bool atsc = standard == LoudnessStandard::AtscA85;
  const LoudnessReference& r = *reference;
  if (r.target_loudness != (atsc ? -24.0 : -23.0) || r.tolerance_lu != (atsc ? 2.0 : 1.0) ||
      r.true_peak_ceiling_dbtp != (atsc ? -2.0 : -1.0))
    return false;
  if (r.integrated_deviation_lu && !std::isfinite(*r.integrated_deviation_lu)) return false;
  const auto in = [](std::string_view v, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), v) != words.end();
  };
  return in(r.target_state, {"in_progress_above_reference_band", "in_progress_below_reference_band",
                             "in_progress_within_reference_band", "unknown"}) &&
         in(r.true_peak_state,
            {"within_reference_ceiling", "above_reference_ceiling", "unknown"}) &&
         r.scope == kReferenceScope;
}

std::string_view quality_availability_text(QualityAvailability state) {
  switch (state) {
    case QualityAvailability::Measured:
      return "measured";
    case QualityAvailability::BelowFloor:
      return "below_floor";
    case QualityAvailability::WarmingUp:
      return "warming_up";
    case QualityAvailability::Unsupported:
      return "unsupported";
    case QualityAvailability::UnavailableOrBelowFloor:
      return "unavailable_or_below_floor";
  }
  return "unavailable_or_below_floor";
}

void write_quality_state_field(common::JsonWriter& w, std::string_view key,
                               const AudioQualityState& state) {
  w.key(key).begin_object();
  w.key("availability").string(quality_availability_text(state.state));
  w.key("value");
  if (state.value && std::isfinite(*state.value))
    w.f64(*state.value);
  else
    w.null();
  w.end_object();
}

}  // namespace audio_monitor
