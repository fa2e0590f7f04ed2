#include "model/live_evaluation.hpp"

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::uint64_t kWindowNs = 100'000'000;

struct LiveBench {
  std::vector<AlarmDetector> detectors = new_live_detectors("a", test_support::run_counter());
  RepeatedContentState state;
  LiveAnalysisSettings settings;
  std::vector<Event> events;

  LiveBench() {
    settings.raise_ms = 300;
    settings.clear_ms = 200;
    for (AlarmDetector& d : detectors) d.state = DetectorState::Inactive;
  }
  AlarmDetector& of(AlarmKind kind) {
    return detectors[static_cast<std::size_t>(kind) -
                     static_cast<std::size_t>(AlarmKind::LoudnessHigh)];
  }
  // A window of normal stereo programme: loudness -23, peaks -6, balanced, correlated.
  static LiveAnalysisWindow normal(std::uint64_t index) {
    LiveAnalysisWindow w;
    w.epoch_identity = "epoch-1";
    w.window_index = index;
    w.start_ns = index * kWindowNs;
    w.end_ns = w.start_ns + kWindowNs;
    w.status = std::string(kVerdictNoRepeat);
    w.short_term_loudness = -23.0;
    w.true_peaks = {-6.0, -7.0};
    w.channel_levels = {-20.0, -21.0};
    w.lowest_level = -21.0;
    w.highest_level = -20.0;
    w.phase_correlation = 0.9;
    w.imbalance_db = 1.0;
    w.observed_frames = "4800";
    w.sample_rate = 48000;
    return w;
  }
  void run(const LiveAnalysisWindow& w) {
    evaluate_live_analysis("a", detectors, state, settings, w, w.end_ns, events);
  }
};

TEST(LiveEvaluation, DuplicateWindowChangesNothingAndAGapInterruptsThenEvaluates) {
  LiveBench b;
  LiveAnalysisWindow hot = LiveBench::normal(5);
  hot.true_peaks = {-0.5, -7.0};
  b.run(hot);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].message,
            "threshold hold satisfied by valid audio; true peak -0.50 dBTP; threshold -1.0 dBTP; "
            "receive-point observer window, source UTC unknown");
  b.run(hot);
  EXPECT_EQ(b.events.size(), 1u) << "the same window delivered twice changes nothing";

  LiveAnalysisWindow loud = hot;
  loud.window_index = 6;
  loud.short_term_loudness = -10.0;
  b.run(loud);  // loudness_high pending_raise; true_peak stays raised
  LiveAnalysisWindow after_gap = loud;
  after_gap.window_index = 8;
  b.events.clear();
  b.run(after_gap);
  EXPECT_EQ(test_support::event_lines(b.events),
            (std::vector<std::string>{
                "loudness_high inactive<-pending_raise a:loudness_high: live analysis epoch or "
                "window gap",
                "loudness_high pending_raise<-inactive a:loudness_high: valid audio threshold "
                "hold started; short-term loudness -10.00 LUFS; configured range -35.0..-16.0 "
                "LUFS; receive-point observer window, source UTC unknown"}));
}

TEST(LiveEvaluation, RaiseAndClearConditionsByKind) {
  struct Case {
    const char* name;
    AlarmKind kind;
    DetectorState from;
    std::function<void(LiveAnalysisWindow&)> tweak;
    DetectorState to;  // after one window with 100 ms holds
  };
  const std::vector<Case> cases{
      {"peak exactly at the threshold raises", AlarmKind::TruePeak, DetectorState::Inactive,
       [](auto& w) {
         w.true_peaks = {-1.0, -3.0};
       },
       DetectorState::Active},
      {"peak 0.5 dB below does not clear", AlarmKind::TruePeak, DetectorState::Active,
       [](auto& w) {
         w.true_peaks = {-1.5, -3.0};
       },
       DetectorState::Active},
      {"peak more than 0.5 dB below clears", AlarmKind::TruePeak, DetectorState::Active,
       [](auto& w) { w.true_peaks = {-1.51}; }, DetectorState::Inactive},
      {"no valid peak clears", AlarmKind::TruePeak, DetectorState::Active,
       [](auto& w) { w.true_peaks = {std::nullopt}; }, DetectorState::Inactive},
      {"long gap raises loudness low without loudness", AlarmKind::LoudnessLow,
       DetectorState::Inactive,
       [](auto& w) { w.short_term_loudness.reset(), w.missing_or_silent_frames = 144000; },
       DetectorState::Active},
      {"long gap clears loudness high", AlarmKind::LoudnessHigh, DetectorState::Active,
       [](auto& w) { w.short_term_loudness.reset(), w.missing_or_silent_frames = 144000; },
       DetectorState::Inactive},
      {"correlation at the threshold raises phase", AlarmKind::PhaseInversion,
       DetectorState::Inactive, [](auto& w) { w.phase_correlation = -0.8; }, DetectorState::Active},
      {"dead channel raises missing channel", AlarmKind::MissingChannel, DetectorState::Inactive,
       [](auto& w) { w.lowest_level = -90.0, w.highest_level = -30.0; }, DetectorState::Active},
      {"dead channel raises imbalance", AlarmKind::ChannelImbalance, DetectorState::Inactive,
       [](auto& w) { w.lowest_level = -90.0, w.highest_level = -30.0; }, DetectorState::Active},
      {"imbalance of 6 dB raises", AlarmKind::ChannelImbalance, DetectorState::Inactive,
       [](auto& w) { w.imbalance_db = -6.0; }, DetectorState::Active},
      {"imbalance of 5 dB does not clear", AlarmKind::ChannelImbalance, DetectorState::Active,
       [](auto& w) { w.imbalance_db = 5.0; }, DetectorState::Active},
      {"suspected repeat raises in one window", AlarmKind::RepeatedAudio, DetectorState::Inactive,
       [](auto& w) { w.status = std::string(kVerdictSuspected), w.period_ms = 5000; },
       DetectorState::Active},
  };
  for (const Case& c : cases) {
    LiveBench b;
    b.settings.raise_ms = 100;
    b.settings.clear_ms = 100;
    b.of(c.kind).state = c.from;
    b.state.epoch_identity = "epoch-1";  // window 1 continues window 0
    b.state.window_index = 0;
    LiveAnalysisWindow w = LiveBench::normal(1);
    c.tweak(w);
    b.run(w);
    EXPECT_EQ(b.of(c.kind).state, c.to) << c.name;
  }
}

TEST(LiveEvaluation, InsufficientEvidenceInterruptsWithTheMeasurementSuffix) {
  LiveBench b;
  LiveAnalysisWindow first = LiveBench::normal(0);
  first.short_term_loudness = -40.0;
  b.run(first);
  ASSERT_EQ(b.of(AlarmKind::LoudnessLow).state, DetectorState::PendingRaise);
  LiveAnalysisWindow no_loudness = LiveBench::normal(1);
  no_loudness.short_term_loudness.reset();
  b.events.clear();
  b.run(no_loudness);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].message,
            "insufficient live analysis evidence; short-term loudness below measurement floor "
            "LUFS; configured range -35.0..-16.0 LUFS; receive-point observer window, source UTC "
            "unknown");
}

TEST(LiveEvaluation, RepeatPeriodAndCandidateFramesGateTheRecovery) {
  LiveBench b;
  struct PeriodCase {
    std::optional<double> period;
    std::uint64_t expected;
  };
  std::uint64_t index = 0;
  for (const PeriodCase& c :
       std::vector<PeriodCase>{{1999, 120000}, {2000, 2000}, {120000, 120000}, {2500.5, 120000}}) {
    LiveBench fresh;
    LiveAnalysisWindow w = LiveBench::normal(index++);
    w.status = std::string(kVerdictSuspected);
    w.period_ms = c.period;
    fresh.run(w);
    EXPECT_EQ(fresh.state.repeat_period_ms, c.expected);
  }

  // Raised with a 20 s period; a new epoch sets 60 s of candidate frames.
  LiveAnalysisWindow suspected = LiveBench::normal(0);
  suspected.status = std::string(kVerdictSuspected);
  suspected.period_ms = 20000;
  b.run(suspected);
  ASSERT_EQ(b.of(AlarmKind::RepeatedAudio).state, DetectorState::Active);
  LiveAnalysisWindow new_epoch = LiveBench::normal(0);
  new_epoch.epoch_identity = "epoch-2";
  new_epoch.status = std::string(kVerdictExcluded);
  new_epoch.observed_frames = "2879999";
  b.events.clear();
  b.run(new_epoch);
  EXPECT_EQ(b.state.candidate_frames, 48000u * 60);
  EXPECT_EQ(b.of(AlarmKind::RepeatedAudio).state, DetectorState::Active)
      << "too few observed frames keep the alarm raised";
  LiveAnalysisWindow enough = LiveBench::normal(1);
  enough.epoch_identity = "epoch-2";
  enough.status = std::string(kVerdictNoRepeat);
  enough.observed_frames = "2880000";
  b.run(enough);
  EXPECT_EQ(b.of(AlarmKind::RepeatedAudio).state, DetectorState::PendingClear);
  EXPECT_EQ(b.events.back().message,
            "valid audio recovery hold started; suspected exact repeated content; candidate "
            "period unknown ms; cause unconfirmed; receive-point observer window, source UTC "
            "unknown");
}

TEST(LiveEvaluation, ChannelLevelsAndCorrelationDetails) {
  LiveBench b;
  b.settings.raise_ms = 100;
  LiveAnalysisWindow inverted = LiveBench::normal(0);
  inverted.phase_correlation = -0.95;
  b.run(inverted);
  LiveAnalysisWindow dead = LiveBench::normal(1);
  dead.channel_levels = {-12.3, std::nullopt};
  dead.lowest_level = -90.0;
  dead.highest_level = -12.3;
  b.run(dead);
  std::vector<std::string> messages;
  for (const Event& e : b.events)
    if (e.kind == "missing_channel" || e.kind == "phase_inversion") messages.push_back(e.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "threshold hold satisfied by valid audio; correlation -0.950; usable energy floor "
                "-60.0 dBFS; receive-point observer window, source UTC unknown",
                "threshold hold satisfied by valid audio; channel levels [-12.3, unknown] dBFS; "
                "usable energy floor -60.0 dBFS; receive-point observer window, source UTC "
                "unknown"}));
  EXPECT_EQ(b.of(AlarmKind::ChannelImbalance).state, DetectorState::Active);
  EXPECT_EQ(b.of(AlarmKind::PhaseInversion).state, DetectorState::Active)
      << "without usable levels the raised phase alarm is only interrupted";
}

}  // namespace
}  // namespace model
