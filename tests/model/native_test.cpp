#include "model/native.hpp"

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::constant_level;
using test_support::event_lines;
using test_support::MeterFeed;

constexpr std::uint64_t kNativeMs = 1'000'000;
constexpr std::uint64_t kNativeS = 1'000'000'000;

// A single decoded stereo source, with a prior accepted window ending at 1 s.
struct NativeBench {
  StatusModel model = test_support::model_with({test_support::native_source("a")});
  NativeSourceModel& source = model.native_sources.at("a");
};

// A window relative to the last one, with what makes it good or bad.
struct WindowCase {
  const char* name;
  std::uint64_t sequence;
  std::uint64_t start_ns;
  std::uint64_t duration_ns;
  std::uint64_t frames;
  std::uint64_t now_after_end_ns;
  std::uint32_t peak;
  bool accepted;
  bool discontinuous;
};

TEST(NativeMeterWindow, AcceptanceTable) {
  const std::uint64_t last_end = 1 * kNativeS;
  const std::vector<WindowCase> cases{
      {"4800 frames, 100 ms, 400 ms old", 2, last_end, 100 * kNativeMs, 4800, 400 * kNativeMs, 100,
       true, false},
      {"600 ms old", 2, last_end, 100 * kNativeMs, 4800, 600 * kNativeMs, 100, false, false},
      {"exactly 500 ms old", 2, last_end, 100 * kNativeMs, 4800, 500 * kNativeMs, 100, true, false},
      {"exactly 50 ms long", 2, last_end, 50 * kNativeMs, 4800, 0, 100, true, false},
      {"exactly 200 ms long", 2, last_end, 200 * kNativeMs, 4800, 0, 100, true, false},
      {"49.999 ms long", 2, last_end, 49'999'000, 4800, 0, 100, false, false},
      {"4801 frames", 2, last_end, 100 * kNativeMs, 4801, 0, 100, false, false},
      {"16-bit peak 32768 is full scale", 2, last_end, 100 * kNativeMs, 4800, 0, 32768, true,
       false},
      {"16-bit peak 32769", 2, last_end, 100 * kNativeMs, 4800, 0, 32769, false, false},
      {"repeated sequence", 1, last_end, 100 * kNativeMs, 4800, 0, 100, false, false},
      {"start before the last end", 2, last_end - 1, 100 * kNativeMs, 4800, 0, 100, false, false},
      {"start 5 ms after the last end is continuous", 2, last_end + 5 * kNativeMs, 100 * kNativeMs,
       4800, 0, 100, true, false},
      {"start 5.000001 ms after the last end", 2, last_end + 5'000'001, 100 * kNativeMs, 4800, 0,
       100, true, true},
      {"sequence gap", 4, last_end, 100 * kNativeMs, 4800, 0, 100, true, true},
  };
  for (const WindowCase& c : cases) {
    NativeBench b;
    b.source.last_window_sequence = 1;
    b.source.last_window_end_ns = last_end;
    b.source.interrupted = false;
    std::vector<std::uint32_t> peaks{c.peak, c.peak};
    std::vector<std::uint64_t> sums{std::uint64_t{c.peak} * c.peak * c.frames,
                                    std::uint64_t{c.peak} * c.peak * c.frames};
    const NativeMeterWindow w{.sequence = c.sequence,
                              .start_ns = c.start_ns,
                              .end_ns = c.start_ns + c.duration_ns,
                              .frames = c.frames,
                              .valid = true,
                              .peaks = peaks,
                              .sums = sums};
    const std::uint64_t now = w.end_ns + c.now_after_end_ns;
    b.source.last_meter_report_ns = w.end_ns;
    const std::uint64_t generation = b.source.continuity_generation;
    std::vector<Event> events;
    check_meter_window(b.source, w, w.end_ns, now, events);
    EXPECT_EQ(b.source.last_window_end_ns == w.end_ns, c.accepted) << c.name;
    EXPECT_EQ(b.source.channel_meters[0].fresh, c.accepted) << c.name;
    // Only an interruption raises the continuity generation; an accepted window ends it.
    const bool interrupted = !c.accepted || c.discontinuous;
    EXPECT_EQ(b.source.continuity_generation, generation + (interrupted ? 1 : 0)) << c.name;
    EXPECT_EQ(b.source.interrupted, !c.accepted) << c.name;
  }
}

TEST(NativeMeterWindow, ReportAndLengthRulesRefuseTheWindow) {
  NativeBench b;
  MeterFeed feed(2);
  feed.set_all(constant_level(100));
  const NativeMeterWindow w = feed.window(1, 1 * kNativeS);
  const auto accepted = [&](auto&& tweak) {
    NativeBench fresh;
    NativeMeterWindow copy = w;
    fresh.source.last_meter_report_ns = w.end_ns;
    std::uint64_t reported = w.end_ns;
    std::uint64_t now = w.end_ns;
    tweak(fresh.source, copy, reported, now);
    std::vector<Event> events;
    check_meter_window(fresh.source, copy, reported, now, events);
    return fresh.source.last_window_sequence.has_value();
  };
  EXPECT_TRUE(accepted([](auto&, auto&, auto&, auto&) {}));
  EXPECT_FALSE(accepted([](auto& s, auto&, auto&, auto&) { s.last_meter_report_ns.reset(); }));
  EXPECT_FALSE(accepted([](auto& s, auto& w, auto&, auto&) {
    s.last_meter_report_ns = w.end_ns - 1;  // the window outruns the capture side's report
  }));
  EXPECT_FALSE(accepted([](auto&, auto&, auto& reported, auto&) { --reported; }));
  EXPECT_FALSE(accepted([](auto&, auto& w, auto&, auto&) { w.valid = false; }));
  EXPECT_FALSE(accepted([](auto&, auto& w, auto&, auto&) { w.peaks = w.peaks.subspan(1); }));
  EXPECT_FALSE(accepted([](auto& s, auto&, auto&, auto&) { s.sample_rate = 32000; }));
  std::vector<std::uint64_t> too_loud{4800ULL * 100 * 100 + 1, 4800ULL * 100 * 100};
  EXPECT_FALSE(accepted([&](auto&, auto& w, auto&, auto&) { w.sums = too_loud; }));
  std::vector<std::uint64_t> too_quiet{100 * 100 - 1, 100 * 100};
  EXPECT_FALSE(accepted([&](auto&, auto& w, auto&, auto&) { w.sums = too_quiet; }));
}

TEST(NativeMeterWindow, AllZeroChannelRaisesSilenceAfterItsHoldAndFullScaleRaisesNearFullScale) {
  NativeBench b;
  MeterFeed feed(2);
  feed.set(0, constant_level(0));      // digital silence
  feed.set(1, constant_level(32768));  // 0 dBFS
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    for (const std::string& l : event_lines(feed.feed(b.source))) lines.push_back(l);
  }
  // Silence holds for 10 s, near full scale for 1 s: 10 and 100 windows.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "silence pending_raise<-inactive a:silence:1: valid audio threshold hold started",
                "near_full_scale pending_raise<-inactive a:near_full_scale:2: valid audio "
                "threshold hold started",
                "near_full_scale active<-pending_raise a:near_full_scale:2: threshold hold "
                "satisfied by valid audio",
                "silence active<-pending_raise a:silence:1: threshold hold satisfied by valid "
                "audio"}));
  const ChannelMeter& silent = b.source.channel_meters[0];
  EXPECT_FALSE(silent.power_valid);
  EXPECT_TRUE(silent.digital_silence);
  EXPECT_TRUE(std::isinf(silent.power_db) && silent.power_db < 0);
  EXPECT_DOUBLE_EQ(b.source.channel_meters[1].peak_dbfs, 0.0);
  EXPECT_NEAR(b.source.channel_meters[1].power_db, 0.0, 1e-9);
}

TEST(NativeMeterWindow, DiscontinuityInterruptsPendingHoldsAndStillEvaluates) {
  NativeBench b;
  MeterFeed feed(2);
  feed.set_all(constant_level(0));
  feed.feed(b.source);
  feed.start_at(feed.next_start() + 6 * kNativeMs, 2);
  EXPECT_EQ(event_lines(feed.feed(b.source)),
            (std::vector<std::string>{
                "silence inactive<-pending_raise a:silence:1: missing, repeated, or "
                "discontinuous meter window",
                "silence inactive<-pending_raise a:silence:2: missing, repeated, or "
                "discontinuous meter window",
                "silence pending_raise<-inactive a:silence:1: valid audio threshold hold started",
                "silence pending_raise<-inactive a:silence:2: valid audio threshold hold "
                "started"}));
}

TEST(NativeStreamLoss, TwoSecondsExactlyDoNotRaiseOneNanosecondMoreDoes) {
  NativeBench b;
  b.source.last_packet_ns = 10 * kNativeS;
  b.source.last_valid_audio_ns = 10 * kNativeS;
  std::vector<Event> events;
  evaluate_stream_loss(b.source, 12 * kNativeS - 1, events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(b.source.stream_detector.observed);
  evaluate_stream_loss(b.source, 12 * kNativeS, events);
  ASSERT_EQ(event_lines(events),
            std::vector<std::string>{"stream_loss active<-inactive a:stream_loss: no valid audio "
                                     "packet for at least two seconds"});
  // Packets more than 3 s old: unobserved, no decision.
  evaluate_stream_loss(b.source, 13 * kNativeS + 1, events);
  EXPECT_FALSE(b.source.stream_detector.observed);
  EXPECT_EQ(events.size(), 1u);
  // Valid audio again: inactive at once.
  b.source.last_packet_ns = 14 * kNativeS;
  b.source.last_valid_audio_ns = 14 * kNativeS;
  evaluate_stream_loss(b.source, 14 * kNativeS + 1, events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(test_support::event_line(events[1]),
            "stream_loss inactive<-active a:stream_loss: matching RTP packets resumed; PCM "
            "quality is evaluated independently");
  EXPECT_EQ(b.source.stream_detector.occurrence.form, AlarmOccurrence::Form::None);
}

TEST(NativeStreamLoss, HeldLossSurvivesResumedPacketsAfterAStop) {
  NativeBench b;
  b.source.last_packet_ns = 10 * kNativeS;
  b.source.observation_started_ns = 1 * kNativeS;
  std::vector<Event> events;
  evaluate_stream_loss(b.source, 10 * kNativeS, events);
  ASSERT_EQ(b.source.stream_detector.state, DetectorState::Active);
  const std::uint64_t sequence = b.source.stream_detector.occurrence.sequence;
  stop_native_source(b.source, 11 * kNativeS, "capture stopped", events);
  EXPECT_TRUE(b.source.stream_loss_held);
  EXPECT_TRUE(b.source.suspended);
  EXPECT_NE(b.source.stream_detector.occurrence.sequence, sequence) << "a stop restarts it";
  // Readmitted by the capture side, which clears suspended but not the hold.
  b.source.suspended = false;
  b.source.last_packet_ns = 12 * kNativeS;
  b.source.last_valid_audio_ns = 12 * kNativeS;
  events.clear();
  evaluate_stream_loss(b.source, 12 * kNativeS, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(b.source.stream_detector.state, DetectorState::Active);
}

TEST(NativeLegs, LegClearsOnlyAfterMoreThanTwoSecondsOfMatchingWithoutAGapAbove250Ms) {
  config::SourceConfig redundant = test_support::native_source("r");
  redundant.leg_b = config::TransportLeg{.address = {{239, 1, 2, 4}}, .port = 5004};
  StatusModel m = test_support::model_with({redundant});
  NativeSourceModel& s = m.native_sources.at("r");
  ASSERT_EQ(s.legs[1].state, DetectorState::Inactive);
  s.observation_started_ns = 0;
  s.leg_observations = std::vector<LegObservation>{{true, 0}, {false, 0}};
  std::vector<Event> events;
  const auto tick = [&](std::uint64_t now, std::uint64_t leg_b_match) {
    s.last_packet_ns = now;
    (*s.leg_observations)[0] = {true, now};
    if (leg_b_match) (*s.leg_observations)[1] = {true, leg_b_match};
    evaluate_transport_legs(s, now, events);
  };
  tick(2 * kNativeS - 1, 0);  // grace not yet passed
  EXPECT_TRUE(events.empty());
  tick(2 * kNativeS, 0);
  ASSERT_EQ(event_lines(events),
            std::vector<std::string>{
                "leg_b_loss active<-inactive r:leg_b_loss: redundant transport leg has no "
                "matching RTP for two seconds; this is not physical link status"});
  // Matching again from 3 s, with one 300 ms gap that restarts the recovery.
  std::uint64_t now = 3 * kNativeS;
  tick(now, now);
  tick(now + 300 * kNativeMs, now);  // 300 ms without a matching packet
  now += 300 * kNativeMs;
  for (std::uint64_t t = now; t < now + 2 * kNativeS; t += 100 * kNativeMs) tick(t, t);
  tick(now + 2 * kNativeS - 1, now + 2 * kNativeS - 1);
  EXPECT_EQ(events.size(), 1u) << "less than 2 s of matching is not enough";
  tick(now + 2 * kNativeS, now + 2 * kNativeS);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(test_support::event_line(events[1]),
            "leg_b_loss inactive<-active r:leg_b_loss: redundant transport leg has supplied "
            "matching RTP for two seconds");
}

TEST(NativeClock, RegressionInterruptsEverySourceOnceAndTheNextReadingAboveIsAccepted) {
  NativeBench b;
  MeterFeed feed(2);
  feed.set_all(constant_level(0));
  feed.feed(b.source);
  std::vector<Event> events;
  ASSERT_TRUE(check_monotonic_progress(b.model, 5 * kNativeS, events));
  EXPECT_FALSE(check_monotonic_progress(b.model, 5 * kNativeS - 1, events));
  EXPECT_EQ(event_lines(events),
            (std::vector<std::string>{
                "silence inactive<-pending_raise a:silence:1: monotonic clock regressed",
                "silence inactive<-pending_raise a:silence:2: monotonic clock regressed",
                "monotonic_clock_regression unknown<-- -: monotonic time regressed; observation "
                "continuity invalidated"}));
  EXPECT_EQ(events.back().source_id, "");
  EXPECT_TRUE(b.source.suspended);
  EXPECT_EQ(b.model.last_now, 5 * kNativeS) << "the reading is not lowered";
  events.clear();
  EXPECT_FALSE(check_monotonic_progress(b.model, 5 * kNativeS - 1, events));
  EXPECT_EQ(events.size(), 1u) << "every call below it repeats the system event";
  EXPECT_TRUE(check_monotonic_progress(b.model, 5 * kNativeS + 1, events));
}

TEST(NativePeriodic, StaleObservationIsInterruptedAndMuteExpiresInItsOrder) {
  NativeBench b;
  MeterFeed feed(2);
  feed.set_all(constant_level(0));
  feed.feed(b.source);
  b.source.last_packet_ns = feed.next_start();
  const std::uint64_t fresh_until = feed.next_start() + 500 * kNativeMs;
  b.source.stream_detector.mute_until = fresh_until;
  b.source.silence_detectors[1].mute_until = fresh_until;
  b.source.silence_detectors[1].muted_until_utc = "2030-01-01T00:00:00Z";
  EXPECT_TRUE(run_periodic_checks(b.model, fresh_until - 400 * kNativeMs).empty());
  EXPECT_EQ(event_lines(run_periodic_checks(b.model, fresh_until + 1)),
            (std::vector<std::string>{
                "silence inactive<-pending_raise a:silence:1: audio observation freshness expired",
                "silence inactive<-pending_raise a:silence:2: audio observation freshness expired",
                "mute_expired inactive<-- a:silence:2: maintenance mute expired; detector state "
                "unchanged",
                "mute_expired inactive<-- a:stream_loss: maintenance mute expired; detector "
                "state unchanged"}));
  EXPECT_FALSE(b.source.silence_detectors[1].muted_until_utc.has_value());
}

}  // namespace
}  // namespace model
