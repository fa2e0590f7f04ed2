#include "audio_monitor/repeated.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio_monitor/quality.hpp"
#include "audio_monitor/slices.hpp"

namespace {

using audio_monitor::ObservationLevels;

// A mono 16-bit stream of noise windows at 48 kHz whose content repeats with `period` windows
// (0: never); the levels handed over vary so that a loop qualifies.
struct LoopStream {
  std::uint64_t period = 0;
  std::vector<std::uint8_t> window_bytes(std::uint64_t w) const {
    const std::uint64_t content = period ? w % period : w;
    return audio_test::make_pcm(4800, 1, 2, true, [&](auto f, auto) {
      std::uint64_t x = (content * 4800 + f + 1) * 0x9E3779B97F4A7C15ull;
      x ^= x >> 31;
      x *= 0xD6E8FEB86659FD93ull;
      return static_cast<double>(x >> 40) / 16777216.0 * 0.5 - 0.25;
    });
  }
  ObservationLevels levels(std::uint64_t w) const {
    ObservationLevels l;
    const std::uint64_t content = period ? w % period : w;
    l.window_level = -20.0 - static_cast<double>(content % 7);
    l.difference_ratio = 0.5 + 0.05 * static_cast<double>(content % 5);
    l.tone_like = false;
    return l;
  }
};

void feed_window(audio_monitor::RepeatedContentDetector& d, const std::vector<std::uint8_t>& bytes,
                 std::optional<ObservationLevels> levels, std::uint64_t slices = 1) {
  const std::uint64_t per = 4800 / slices;
  for (std::uint64_t i = 0; i < slices; ++i) {
    const auto slice = audio_test::packed_slice(bytes, 1, 2, true, 48000, i * per, per);
    audio_monitor::update_repeated_content(d, slice, i + 1 == slices ? levels : std::nullopt,
                                           std::nullopt, -60.0);
  }
}

TEST(RepeatedContent, ThirtySecondLoopIsReportedAfterSixHundredMatchingWindows) {
  const LoopStream loop{300};
  audio_monitor::RepeatedContentDetector d;
  for (std::uint64_t w = 0; w < 900; ++w) {
    feed_window(d, loop.window_bytes(w), loop.levels(w), w % 2 ? 3 : 1);
    if (w == 300) {
      ASSERT_EQ(d.candidates.size(), 1u);
      EXPECT_EQ(d.candidates[0].period, 300u);
    }
    if (w < 899) {
      ASSERT_FALSE(d.detected) << w;
    }
  }
  EXPECT_TRUE(d.detected);
  const nlohmann::json status = audio_monitor::write_repeated_audio_status(d);
  EXPECT_EQ(status["status"], "suspected_exact_repeated_content");
  EXPECT_EQ(status["period_ms"], 30000);
  EXPECT_EQ(status["observed_windows"], "900");
  EXPECT_TRUE(audio_monitor::read_repeated_audio_status(status));

  // One changed sample drops the candidate at that window.
  auto changed = loop.window_bytes(900);
  changed[100] ^= 1;
  feed_window(d, changed, loop.levels(900));
  EXPECT_FALSE(d.detected);
  EXPECT_TRUE(d.candidates.empty());
}

TEST(RepeatedContent, PeriodsOutsideTheRangeAreNeverFollowed) {
  // A 150 s loop lies beyond the 120 s horizon of periods: no candidate at all.
  const LoopStream long_loop{1500};
  audio_monitor::RepeatedContentDetector d;
  for (std::uint64_t w = 0; w < 3100; ++w) {
    feed_window(d, long_loop.window_bytes(w), long_loop.levels(w));
    ASSERT_TRUE(d.candidates.empty()) << w;
  }
  EXPECT_EQ(audio_monitor::write_repeated_audio_status(d)["status"],
            "no_qualified_repeat_observed");
  EXPECT_EQ(audio_monitor::write_repeated_audio_status(d)["retained_windows"], 3100);
  // A 1.5 s loop is never followed at its own period (below 2 s); its repeats 3 s and more
  // apart are exact repetitions within the range and may be.
  const LoopStream short_loop{15};
  audio_monitor::RepeatedContentDetector s;
  for (std::uint64_t w = 0; w < 400; ++w) {
    feed_window(s, short_loop.window_bytes(w), short_loop.levels(w));
    for (const auto& c : s.candidates) {
      ASSERT_GE(c.period, 20u) << w;
      ASSERT_EQ(c.period % 15, 0u) << w;
    }
  }
}

TEST(RepeatedContent, HorizonKeepsThirtySixHundredWindows) {
  const LoopStream noise{0};
  audio_monitor::RepeatedContentDetector d;
  for (std::uint64_t w = 0; w < 3700; ++w)
    feed_window(d, noise.window_bytes(w % 4000), noise.levels(w));
  const auto status = audio_monitor::write_repeated_audio_status(d);
  EXPECT_EQ(status["retained_windows"], 3600);
  EXPECT_EQ(status["observed_windows"], "3700");
  EXPECT_EQ(d.index.size(), 3600u);
  EXPECT_TRUE(audio_monitor::read_repeated_audio_status(status));
}

TEST(RepeatedContent, SteadyOrSilentLoopsNeverQualify) {
  // A steady noise bed: level and ratio never vary, so the candidate never qualifies.
  LoopStream loop{25};
  audio_monitor::RepeatedContentDetector d;
  for (std::uint64_t w = 0; w < 200; ++w) {
    ObservationLevels steady;
    steady.window_level = -30.0;
    steady.difference_ratio = 0.5;
    steady.tone_like = false;
    feed_window(d, loop.window_bytes(w), steady);
    EXPECT_FALSE(d.detected);
  }
  ASSERT_FALSE(d.candidates.empty());
  for (const auto& c : d.candidates) EXPECT_EQ(c.period % 25, 0u);
  // Silence: every window is excluded and no candidate is made.
  audio_monitor::RepeatedContentDetector s;
  const std::vector<std::uint8_t> zeros(9600, 0);
  for (int w = 0; w < 100; ++w) {
    ObservationLevels silent;
    silent.tone_like = true;
    feed_window(s, zeros, silent);
  }
  EXPECT_TRUE(s.candidates.empty());
  EXPECT_EQ(audio_monitor::write_repeated_audio_status(s)["status"],
            "excluded_silence_dc_or_tone_like");
}

TEST(RepeatedContent, ResetsAndUncountedWindows) {
  const LoopStream loop{0};
  audio_monitor::RepeatedContentDetector d;
  feed_window(d, loop.window_bytes(0), loop.levels(0));
  feed_window(d, loop.window_bytes(1), std::nullopt);  // not counted
  EXPECT_EQ(d.observed_windows, 1u);
  // A window overrun resets.
  const auto bytes = loop.window_bytes(2);
  auto slice = audio_test::packed_slice(bytes, 1, 2, true, 48000, 0, 3000);
  audio_monitor::update_repeated_content(d, slice, std::nullopt, std::nullopt, -60);
  EXPECT_EQ(d.window_frames, 3000u);
  audio_monitor::update_repeated_content(d, slice, std::nullopt, std::nullopt, -60);
  EXPECT_EQ(d.observed_windows, 0u);
  EXPECT_EQ(d.window_frames, 0u);
  // A slice whose geometry leaves its buffer resets instead of reading past it.
  audio_monitor::update_repeated_content(d, slice, std::nullopt, std::nullopt, -60);
  auto outside = slice;
  outside.first_frame = 4000;
  audio_monitor::update_repeated_content(d, outside, std::nullopt, std::nullopt, -60);
  EXPECT_FALSE(d.configured);
  EXPECT_EQ(d.window_frames, 0u);
  // A selection beyond the slice, a non-PCM slice and a change of width reset too.
  const std::uint64_t beyond[] = {1};
  audio_monitor::update_repeated_content(d, slice, std::nullopt,
                                         std::span<const std::uint64_t>(beyond), -60);
  EXPECT_FALSE(d.configured);
  auto other = slice;
  other.pcm_state_code = 2;
  audio_monitor::update_repeated_content(d, slice, std::nullopt, std::nullopt, -60);
  audio_monitor::update_repeated_content(d, other, std::nullopt, std::nullopt, -60);
  EXPECT_FALSE(d.configured);
  audio_monitor::update_repeated_content(d, slice, std::nullopt, std::nullopt, -60);
  other = slice;
  other.byte_order_flag = 0;
  audio_monitor::update_repeated_content(d, other, std::nullopt, std::nullopt, -60);
  EXPECT_EQ(d.window_frames, 3000u);  // reset, then this slice counted
}

nlohmann::json valid_status() {
  audio_monitor::RepeatedContentDetector d;
  return audio_monitor::write_repeated_audio_status(d);
}

TEST(RepeatedContent, StatusReaderRefusals) {
  EXPECT_TRUE(audio_monitor::read_repeated_audio_status(valid_status()));
  EXPECT_EQ(
      valid_status().dump(),
      R"({"candidate_budget_exhaustions":"0","candidate_limit":8,"history_limit_windows":3600,)"
      R"("matching":"exact_pcm_fingerprint_100ms_alignment_not_similarity_or_cause_proof",)"
      R"("minimum_observation_ms":10000,"observed_windows":"0","period_ms":null,)"
      R"("period_range_ms":[2000,120000],"required_occurrences":3,"retained_windows":0,)"
      R"("root_cause_confirmed":false,"status":"no_qualified_repeat_observed"})");
  EXPECT_TRUE(audio_monitor::read_repeated_audio_status(nlohmann::json{{"status", "disabled"}}));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  } cases[] = {
      {"13th member", [](auto& v) { v["extra"] = 1; }},
      {"period 2050",
       [](auto& v) {
         v["status"] = "suspected_exact_repeated_content";
         v["period_ms"] = 2050;
         v["observed_windows"] = "400";
         v["retained_windows"] = 400;
       }},
      {"limited without exhaustions", [](auto& v) { v["status"] = "limited_candidate_coverage"; }},
      {"excluded without windows",
       [](auto& v) { v["status"] = "excluded_silence_dc_or_tone_like"; }},
      {"period without detection", [](auto& v) { v["period_ms"] = 3000; }},
      {"retained not min(observed, 3600)", [](auto& v) { v["observed_windows"] = "5"; }},
      {"noncanonical counter", [](auto& v) { v["observed_windows"] = "01"; }},
      {"disabled with more members", [](auto& v) { v["status"] = "disabled"; }},
      {"root cause confirmed", [](auto& v) { v["root_cause_confirmed"] = true; }},
      {"other range",
       [](auto& v) {
         v["period_range_ms"] = {2000, 120001};
       }},
      {"detection too early",
       [](auto& v) {
         v["status"] = "suspected_exact_repeated_content";
         v["period_ms"] = 30000;
         v["observed_windows"] = "899";
         v["retained_windows"] = 899;
       }},
  };
  for (const Case& c : cases) {
    nlohmann::json v = valid_status();
    c.change(v);
    EXPECT_FALSE(audio_monitor::read_repeated_audio_status(v)) << c.name;
  }
  nlohmann::json ok = valid_status();
  ok["status"] = "suspected_exact_repeated_content";
  ok["period_ms"] = 30000;
  ok["observed_windows"] = "900";
  ok["retained_windows"] = 900;
  EXPECT_TRUE(audio_monitor::read_repeated_audio_status(ok));
}

}  // namespace
