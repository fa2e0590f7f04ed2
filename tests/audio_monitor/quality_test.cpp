#include "audio_monitor/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_monitor/slices.hpp"
#include "common/json.hpp"

namespace {

using audio_monitor::LoudnessStandard;
using audio_monitor::SourceAnalysis;
constexpr std::uint8_t kUndeclared = audio_monitor::kUndeclaredLayout;
constexpr auto kStereo = static_cast<std::uint8_t>(common::ChannelLayout::StereoLeftRight);

// Feeds frames [0, total) of bytes in 100 ms slices; expects every step to succeed.
void feed_windows(SourceAnalysis& state, const std::vector<std::uint8_t>& bytes,
                  std::uint64_t channels, int width, std::uint64_t total, std::uint8_t layout,
                  LoudnessStandard standard = LoudnessStandard::Bs1770,
                  std::uint32_t rate = 48000) {
  const std::uint64_t window = rate / 10;
  for (std::uint64_t at = 0; at < total; at += window) {
    const auto slice = audio_test::packed_slice(bytes, channels, width, true, rate, at,
                                                std::min(window, total - at));
    const auto r = audio_monitor::analyze_slice(state, slice, layout, standard, std::nullopt);
    ASSERT_TRUE(r) << r.error() << " at " << at;
    EXPECT_EQ(*r, at == 0);
  }
}

TEST(AnalysisSlice, WindowsContinuityAndRestarts) {
  const auto bytes = audio_test::make_pcm(20000, 2, 2, true, [](auto f, auto c) {
    return audio_test::sine(0.25, 1000 + 100 * c, f, 48000);
  });
  SourceAnalysis state;
  // A slice of exactly one window starting an analysis completes it at once.
  auto slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 0, 4800);
  ASSERT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt),
            true);
  ASSERT_TRUE(state.levels);
  EXPECT_TRUE(std::holds_alternative<audio_monitor::LoudnessMeter>(state.meter));
  EXPECT_EQ(state.accumulator.lag, 48u);

  // Half a window continues; a slice ending 1 frame past the window resets the analysis.
  slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 4800, 2400);
  ASSERT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt),
            false);
  slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 7200, 2401);
  EXPECT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt)
                .error(),
            audio_monitor::kSliceCrossesBoundary);
  EXPECT_FALSE(state.key);
  slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 9601, 100);
  EXPECT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt),
            true);

  // Run start (code 5) on an otherwise contiguous slice restarts; so does a gap.
  slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 9701, 100);
  slice.pcm_state_code = 5;
  EXPECT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt),
            true);
  slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 9802, 100);
  EXPECT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt),
            true);
  slice = audio_test::packed_slice(bytes, 2, 2, true, 48000, 9902, 100);
  EXPECT_EQ(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                         std::nullopt),
            false);
  EXPECT_EQ(state.analysed_frames, 200u);
}

TEST(AnalysisSlice, RefusedSlicesLeaveTheAnalysisUnconfigured) {
  const auto bytes = audio_test::make_pcm(4800, 6, 3, true, [](auto f, auto c) {
    return audio_test::sine(0.1, 440 * (c + 1), f, 48000);
  });
  const auto six = audio_test::packed_slice(bytes, 6, 3, true, 48000, 0, 4800);
  const std::uint64_t twice[] = {1, 1};
  const std::uint64_t beyond[] = {0, 6};
  struct Case {
    const char* name;
    audio_monitor::PcmSlice slice;
    std::uint8_t layout;
    std::optional<std::span<const std::uint64_t>> selection;
    std::string_view error;
  };
  auto at_32k = six;
  at_32k.sample_rate = 32000;
  auto code_2 = six;
  code_2.pcm_state_code = 2;
  auto last_sequence = six;
  last_sequence.interval_sequence = UINT64_MAX;
  auto short_buffer = six;
  short_buffer.sample_bytes = short_buffer.sample_bytes.first(bytes.size() - 1);
  auto far_stride = six;
  far_stride.frame_stride = UINT64_MAX / 4;  // the offset computation overflows
  auto too_long = six;
  too_long.frames = 4801;
  const Case cases[] = {
      {"surround71 with 6 channels", six, 6, std::nullopt, audio_monitor::kInvalidAnalysisPcm},
      {"channel named twice", six, kUndeclared, twice, audio_monitor::kInvalidAnalysisPcm},
      {"channel beyond the slice", six, kUndeclared, beyond, audio_monitor::kInvalidAnalysisPcm},
      {"32000 Hz", at_32k, kUndeclared, std::nullopt, audio_monitor::kInvalidAnalysisPcm},
      {"PCM state 2", code_2, kUndeclared, std::nullopt, audio_monitor::kInvalidAnalysisPcm},
      {"invalid sequence", last_sequence, kUndeclared, std::nullopt,
       audio_monitor::kInvalidAnalysisPcm},
      {"buffer one byte short", short_buffer, kUndeclared, std::nullopt,
       audio_monitor::kInvalidAnalysisPcm},
      {"stride overflow", far_stride, kUndeclared, std::nullopt,
       audio_monitor::kInvalidAnalysisPcm},
      {"longer than a window", too_long, kUndeclared, std::nullopt,
       audio_monitor::kInvalidAnalysisPcm},
  };
  for (const Case& c : cases) {
    SourceAnalysis state;
    ASSERT_TRUE(audio_monitor::analyze_slice(state, six, kUndeclared, LoudnessStandard::Bs1770,
                                             std::nullopt));
    const auto r = audio_monitor::analyze_slice(state, c.slice, c.layout, LoudnessStandard::Bs1770,
                                                c.selection);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(state.key) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state.meter)) << c.name;
  }
  // "surround51" over 6 channels is measured, its fourth channel outside loudness; 3 undeclared
  // channels get the peak-only meter.
  SourceAnalysis state;
  EXPECT_TRUE(audio_monitor::analyze_slice(state, six, 5, LoudnessStandard::Bs1770, std::nullopt));
  EXPECT_TRUE(std::holds_alternative<audio_monitor::LoudnessMeter>(state.meter));
  const std::uint64_t three[] = {5, 0, 2};
  EXPECT_TRUE(audio_monitor::analyze_slice(state, six, kUndeclared, LoudnessStandard::Bs1770,
                                           std::span<const std::uint64_t>(three)));
  EXPECT_TRUE(std::holds_alternative<audio_monitor::PeakOnlyMeter>(state.meter));
  const std::uint64_t one[] = {2};
  EXPECT_TRUE(audio_monitor::analyze_slice(state, six, kUndeclared, LoudnessStandard::Bs1770,
                                           std::span<const std::uint64_t>(one)));
  EXPECT_TRUE(std::holds_alternative<audio_monitor::LoudnessMeter>(state.meter));
  EXPECT_EQ(state.key->layout, 0);  // mono
}

TEST(AnalysisSlice, WindowLevels) {
  struct Case {
    const char* name;
    std::uint64_t channels;
    std::function<double(std::uint64_t, std::uint64_t)> fn;
    std::optional<double> correlation;
    std::optional<double> imbalance;
    bool tone_like;
  };
  const Case cases[] = {
      {"in phase", 2, [](auto f, auto) { return audio_test::sine(0.999, 1000, f, 48000); }, 1.0,
       0.0, true},
      {"antiphase", 2,
       [](auto f, auto c) { return (c ? -1 : 1) * audio_test::sine(0.5, 1000, f, 48000); }, -1.0,
       0.0, true},
      {"-20 against -26 dBFS", 2,
       [](auto f, auto c) {
         return audio_test::sine(c ? std::pow(10, -26 / 20.0) : 0.1, 1000, f, 48000);
       },
       1.0, 6.0, true},
      {"mono", 1, [](auto f, auto) { return audio_test::sine(0.5, 1000, f, 48000); }, std::nullopt,
       std::nullopt, true},
      {"noise", 2,
       [](auto f, auto c) {
         std::uint64_t x = (f * 2 + c + 1) * 6364136223846793005ull + 1442695040888963407ull;
         x ^= x >> 29;
         x *= 0xbf58476d1ce4e5b9ull;
         return static_cast<double>(x >> 40) / 16777216.0 * 0.5 - 0.25;
       },
       std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto bytes = audio_test::make_pcm(4800, c.channels, 3, true, c.fn);
    SourceAnalysis state;
    const auto slice = audio_test::packed_slice(bytes, c.channels, 3, true, 48000, 0, 4800);
    ASSERT_TRUE(audio_monitor::analyze_slice(state, slice, kUndeclared, LoudnessStandard::Bs1770,
                                             std::nullopt));
    ASSERT_TRUE(state.levels) << c.name;
    const auto& levels = *state.levels;
    EXPECT_EQ(levels.tone_like, c.tone_like) << c.name;
    if (std::string_view(c.name) == "noise") {
      EXPECT_TRUE(levels.correlation.has_value());
      EXPECT_LT(std::fabs(*levels.correlation), 0.1);
      continue;
    }
    EXPECT_EQ(levels.correlation.has_value(), c.correlation.has_value()) << c.name;
    if (c.correlation) {
      EXPECT_NEAR(*levels.correlation, *c.correlation, 1e-6) << c.name;
    }
    EXPECT_EQ(levels.imbalance_db.has_value(), c.imbalance.has_value()) << c.name;
    if (c.imbalance) {
      EXPECT_NEAR(*levels.imbalance_db, *c.imbalance, 0.01) << c.name;
    }
  }

  // Digital silence: no rms, peaks, level, correlation or imbalance; tone-like, ratio 0.
  const auto silence = audio_test::make_pcm(4800, 2, 2, true, [](auto, auto) { return 0.0; });
  SourceAnalysis state;
  ASSERT_TRUE(audio_monitor::analyze_slice(
      state, audio_test::packed_slice(silence, 2, 2, true, 48000, 0, 4800), kUndeclared,
      LoudnessStandard::Bs1770, std::nullopt));
  const auto& levels = *state.levels;
  EXPECT_FALSE(levels.rms_dbfs[0] || levels.rms_dbfs[1] || levels.window_sample_peaks[0] ||
               levels.window_level || levels.correlation || levels.imbalance_db);
  EXPECT_TRUE(levels.tone_like);
  EXPECT_EQ(levels.difference_ratio, 0.0);
}

TEST(LoudnessMeasurement, StatesPeaksAndReference) {
  // 1 kHz at -23 dBFS, stereo: -23.0 LUFS after warm-up.
  const double amplitude = std::pow(10.0, -23.0 / 20.0);
  const auto bytes = audio_test::make_pcm(48000 * 3 + 4800, 2, 3, true, [&](auto f, auto) {
    return audio_test::sine(amplitude, 1000, f, 48000);
  });
  SourceAnalysis state;
  // 19199 frames: warming up; 19200: measured.
  auto first = audio_test::packed_slice(bytes, 2, 3, true, 48000, 0, 4800);
  for (int i = 0; i < 3; ++i) {
    first.start_frame = first.first_frame = i * 4800;
    ASSERT_TRUE(audio_monitor::analyze_slice(state, first, kStereo, LoudnessStandard::EbuR128Live,
                                             std::nullopt));
  }
  auto part = audio_test::packed_slice(bytes, 2, 3, true, 48000, 14400, 4799);
  ASSERT_TRUE(audio_monitor::analyze_slice(state, part, kStereo, LoudnessStandard::EbuR128Live,
                                           std::nullopt));
  auto m = audio_monitor::measure_loudness(state);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->continuous_frames, "19199");
  EXPECT_EQ(m->loudness_state, "warming_up");
  EXPECT_FALSE(m->momentary_lufs);
  part = audio_test::packed_slice(bytes, 2, 3, true, 48000, 19199, 1);
  ASSERT_TRUE(audio_monitor::analyze_slice(state, part, kStereo, LoudnessStandard::EbuR128Live,
                                           std::nullopt));
  m = audio_monitor::measure_loudness(state);
  EXPECT_EQ(m->loudness_state, "measured");
  ASSERT_TRUE(m->momentary_lufs);
  EXPECT_NEAR(*m->momentary_lufs, -23.0, 0.05);
  EXPECT_FALSE(m->short_term_lufs);
  ASSERT_TRUE(m->reference);
  EXPECT_EQ(m->reference->target_state, "in_progress_within_reference_band");
  EXPECT_EQ(m->reference->true_peak_state, "within_reference_ceiling");
  EXPECT_TRUE(audio_monitor::check_loudness_reference(LoudnessStandard::EbuR128Live, m->reference));
  EXPECT_FALSE(audio_monitor::check_loudness_reference(LoudnessStandard::AtscA85, m->reference));
  EXPECT_FALSE(audio_monitor::check_loudness_reference(LoudnessStandard::Bs1770, m->reference));
  EXPECT_EQ(m->loudness_unit, "LUFS");
  EXPECT_EQ(m->layout, "stereo_left_right");
  ASSERT_TRUE(m->sample_peak_dbfs[0]);
  EXPECT_NEAR(*m->sample_peak_dbfs[0], -23.0, 0.01);
  ASSERT_TRUE(m->block_true_peak_dbtp[1]);
  // The block true peaks were cleared: a second measurement without new slices has none.
  m = audio_monitor::measure_loudness(state);
  EXPECT_FALSE(m->block_true_peak_dbtp[0] || m->block_true_peak_dbtp[1]);
  // Short-term loudness from 3 s on.
  for (std::uint64_t at = 19200; at < 48000 * 3; at += 4800) {
    part = audio_test::packed_slice(bytes, 2, 3, true, 48000, at, 4800);
    ASSERT_TRUE(audio_monitor::analyze_slice(state, part, kStereo, LoudnessStandard::EbuR128Live,
                                             std::nullopt));
  }
  m = audio_monitor::measure_loudness(state);
  ASSERT_TRUE(m->short_term_lufs);
  EXPECT_NEAR(*m->short_term_lufs, -23.0, 0.05);
  EXPECT_FALSE(m->loudness_range_lu);
}

TEST(LoudnessMeasurement, UndeclaredMultichannelAndUnconfigured) {
  SourceAnalysis state;
  EXPECT_FALSE(audio_monitor::measure_loudness(state));
  const auto bytes = audio_test::make_pcm(48000, 4, 2, true, [](auto f, auto c) {
    return audio_test::sine(0.25, 500 * (c + 1), f, 48000);
  });
  feed_windows(state, bytes, 4, 2, 48000, kUndeclared);
  const auto m = audio_monitor::measure_loudness(state);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->layout, "undeclared_multichannel_peak_only");
  EXPECT_EQ(m->loudness_state, "unknown_channel_layout");
  EXPECT_FALSE(m->momentary_lufs || m->short_term_lufs || m->integrated_lufs ||
               m->loudness_range_lu);
  ASSERT_EQ(m->true_peak_dbtp.size(), 4u);
  for (const auto& peak : m->true_peak_dbtp) EXPECT_TRUE(peak);
  EXPECT_FALSE(m->reference);
}

TEST(LoudnessMeasurement, ReferenceBandsAndCeiling) {
  // Reference states follow the integrated loudness and the programme true peak.
  struct Case {
    double level_dbfs;
    LoudnessStandard standard;
    const char* target_state;
  } cases[] = {
      {-22.3, LoudnessStandard::EbuR128Live, "in_progress_within_reference_band"},
      {-21.7, LoudnessStandard::EbuR128Live, "in_progress_above_reference_band"},
      {-24.5, LoudnessStandard::EbuR128Live, "in_progress_below_reference_band"},
      {-26.5, LoudnessStandard::AtscA85, "in_progress_below_reference_band"},
  };
  for (const Case& c : cases) {
    const double amplitude = std::pow(10.0, c.level_dbfs / 20.0);
    const auto bytes = audio_test::make_pcm(48000, 2, 3, true, [&](auto f, auto) {
      return audio_test::sine(amplitude, 1000, f, 48000);
    });
    SourceAnalysis state;
    feed_windows(state, bytes, 2, 3, 48000, kStereo, c.standard);
    const auto m = audio_monitor::measure_loudness(state);
    ASSERT_TRUE(m && m->integrated_lufs && m->reference);
    EXPECT_EQ(m->reference->target_state, c.target_state) << c.level_dbfs;
    EXPECT_NEAR(*m->reference->integrated_deviation_lu,
                *m->integrated_lufs - m->reference->target_loudness, 1e-9);
  }
}

TEST(AudioQualityState, WritesAvailabilityAndValue) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  audio_monitor::write_quality_state_field(
      w, "loudness", {audio_monitor::QualityAvailability::WarmingUp, std::nullopt});
  audio_monitor::write_quality_state_field(w, "peak",
                                           {audio_monitor::QualityAvailability::Measured, -1.5});
  w.end_object();
  EXPECT_EQ(out, R"({"loudness":{"availability":"warming_up","value":null},)"
                 R"("peak":{"availability":"measured","value":-1.5}})");
}

}  // namespace
