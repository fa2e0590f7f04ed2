#include "model/actions.hpp"

#include <gtest/gtest.h>

#include "model/http_source.hpp"
#include "model/native.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::event_line;

struct ActionBench {
  StatusModel model = test_support::model_with({test_support::native_source("a")});
  AlarmDetector& silence = model.native_sources.at("a").silence_detectors[0];

  void raise(DetectorState state = DetectorState::Active) {
    std::vector<Event> events;
    set_detector_state(silence, "a", DetectorState::Active, 1, "raised", events);
    set_detector_state(silence, "a", state, 2, "m", events);
  }
  ExpectedOccurrence seen() const {
    return {silence.occurrence.run_identity, silence.occurrence.sequence,
            *silence.occurrence.generation};
  }
};

TEST(AlarmActions, LocalAcknowledgementKeepsTheStateAndBumpsTheGeneration) {
  ActionBench b;
  auto refused = apply_alarm_action(b.model, "a:silence:1", 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "only active alarms can be acknowledged");
  EXPECT_EQ(apply_alarm_action(b.model, "a:silence:9", 5).error(), "unknown alarm ID");

  b.raise(DetectorState::PendingClear);
  auto acked = apply_alarm_action(b.model, "a:silence:1", 5);
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(notifications::alarm_event_text(*acked),
            R"({"source_id":"a","alarm_id":"a:silence:1","kind":"acknowledgement","channel":1,)"
            R"("state":"pending_clear","previous_state":null,"message":"alarm acknowledged; )"
            R"(detector remains active","monotonic_ns":5})");
  EXPECT_EQ(b.silence.state, DetectorState::PendingClear);
  EXPECT_EQ(b.silence.occurrence.generation, 2u);

  // A remote acknowledgement prepared before a second local one is stale afterwards.
  const ExpectedOccurrence before = b.seen();
  ASSERT_TRUE(apply_alarm_action(b.model, "a:silence:1", 6).has_value());
  EXPECT_EQ(b.silence.occurrence.generation, 3u);
  EXPECT_EQ(acknowledge_remote(b.model, "a", "a:silence:1", before, 7).outcome,
            RemoteAckOutcome::Stale);
}

TEST(AlarmActions, RemoteAcknowledgementOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ActionBench&, ExpectedOccurrence&)> setup;
    std::string source_id;
    std::string alarm_id;
    RemoteAckOutcome outcome;
  };
  const std::vector<Case> cases{
      {"unknown source", [](auto&, auto&) {}, "x", "a:silence:1", RemoteAckOutcome::Unknown},
      {"unknown alarm", [](auto&, auto&) {}, "a", "a:silence:7", RemoteAckOutcome::Unknown},
      {"not raised", [](auto&, auto&) {}, "a", "a:silence:1", RemoteAckOutcome::Inactive},
      {"unknown occurrence",
       [](ActionBench& b, auto&) { b.silence.occurrence.form = AlarmOccurrence::Form::Unknown; },
       "a", "a:silence:1", RemoteAckOutcome::Unknown},
      {"retired occurrence",
       [](ActionBench& b, auto&) { b.silence.occurrence.form = AlarmOccurrence::Form::Retired; },
       "a", "a:silence:1", RemoteAckOutcome::Retired},
      {"the exact occurrence", [](ActionBench& b, auto& e) { b.raise(), e = b.seen(); }, "a",
       "a:silence:1", RemoteAckOutcome::Acknowledged},
      {"another sequence", [](ActionBench& b, auto& e) { b.raise(), e = b.seen(), ++e.sequence; },
       "a", "a:silence:1", RemoteAckOutcome::Stale},
      {"another run",
       [](ActionBench& b, auto& e) { b.raise(), e = b.seen(), e.run_identity[0] ^= 1; }, "a",
       "a:silence:1", RemoteAckOutcome::Stale},
      {"already acknowledged",
       [](ActionBench& b, auto& e) { b.raise(), e = b.seen(), b.silence.acknowledged = true; }, "a",
       "a:silence:1", RemoteAckOutcome::AlreadyAcknowledged},
      {"generation at its maximum",
       [](ActionBench& b, auto& e) {
         b.raise();
         b.silence.occurrence.generation = std::numeric_limits<std::uint64_t>::max();
         e = b.seen();
       },
       "a", "a:silence:1", RemoteAckOutcome::Unavailable},
      {"generation exhausted",
       [](ActionBench& b, auto& e) {
         b.raise(), e = b.seen();
         b.silence.occurrence.generation.reset();
       },
       "a", "a:silence:1", RemoteAckOutcome::Unavailable},
      {"mute deadline passed but not processed",
       [](ActionBench& b, auto& e) { b.raise(), e = b.seen(), b.silence.mute_until = 10; }, "a",
       "a:silence:1", RemoteAckOutcome::Stale},
      {"a live detector that no longer applies",
       [](ActionBench& b, auto&) {
         NativeSourceModel& s = b.model.native_sources.at("a");
         s.live_analysis_detectors = new_live_detectors("a", b.model.occurrence_counter);
       },
       "a", "a:true_peak", RemoteAckOutcome::Retired},
  };
  for (const Case& c : cases) {
    ActionBench b;
    ExpectedOccurrence expected;
    c.setup(b, expected);
    const RemoteAckResult result =
        acknowledge_remote(b.model, c.source_id, c.alarm_id, expected, 20);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.event.has_value(), c.outcome == RemoteAckOutcome::Acknowledged) << c.name;
    if (c.outcome == RemoteAckOutcome::Acknowledged) {
      EXPECT_TRUE(b.silence.acknowledged);
      EXPECT_EQ(b.silence.occurrence.generation, expected.generation + 1);
      EXPECT_EQ(result.event->kind, "acknowledgement");
    } else if (c.outcome != RemoteAckOutcome::AlreadyAcknowledged) {
      EXPECT_FALSE(b.silence.acknowledged) << c.name;
    }
  }
}

TEST(AlarmActions, MuteAndItsExpiryMakeAPreparedRemoteAcknowledgementStale) {
  ActionBench b;
  b.raise();
  EXPECT_EQ(mute_alarm(b.model, "a:nope", 1, "x", 5).error(), "unknown alarm ID");
  EXPECT_EQ(mute_alarm(b.model, "a:silence:1", kMaxMuteNs + 1, "x", 5).error(),
            "maintenance mute may not exceed seven days");
  EXPECT_EQ(mute_alarm(b.model, "a:silence:1", 10, "x", ~std::uint64_t{0} - 5).error(),
            "mute expiry overflow");

  auto muted = mute_alarm(b.model, "a:silence:1", 1'000, "2030-01-01T00:00:00Z", 100);
  ASSERT_TRUE(muted.has_value());
  EXPECT_EQ(event_line(*muted),
            "mute active<-- a:silence:1: maintenance mute updated; detector state unchanged");
  EXPECT_EQ(b.silence.mute_until, 1'100u);
  EXPECT_EQ(b.silence.muted_until_utc, "2030-01-01T00:00:00Z");
  const ExpectedOccurrence prepared = b.seen();

  // Deadline passed, periodic pass not yet run: stale and nothing changes.
  EXPECT_EQ(acknowledge_remote(b.model, "a", "a:silence:1", prepared, 1'100).outcome,
            RemoteAckOutcome::Stale);
  EXPECT_FALSE(b.silence.acknowledged);
  std::vector<Event> events = run_periodic_checks(b.model, 1'100);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(event_line(events.back()),
            "mute_expired active<-- a:silence:1: maintenance mute expired; detector state "
            "unchanged");
  // Expired now, but the generation moved: still stale.
  EXPECT_EQ(acknowledge_remote(b.model, "a", "a:silence:1", prepared, 1'200).outcome,
            RemoteAckOutcome::Stale);

  auto unmuted = mute_alarm(b.model, "a:silence:1", 0, "", 1'300);
  ASSERT_TRUE(unmuted.has_value());
  EXPECT_EQ(unmuted->kind, "unmute");
  EXPECT_FALSE(b.silence.mute_until.has_value());
}

TEST(AlarmActions, AnAlarmIdOfBothASoftwareAndANativeSourceResolvesToTheSoftwareSource) {
  StatusModel m =
      test_support::model_with({test_support::native_source("0123456789abcdef0123456789abcdef")});
  config::HttpAudioSourceConfig http;
  http.source_id = "0123456789abcdef0123456789abcdef";
  http.label = "Radio";
  http.url = "https://radio.example/stream";
  config::AudioQualityConfig settings;
  const std::vector<ChannelThresholds> thresholds(2);
  ASSERT_TRUE(apply_http_source(m, http, thresholds, settings, 1).has_value());
  std::vector<Event> events;
  SoftwareSource& software = m.software_sources.begin()->second;
  software.context = store::SoftwareEventContext{
      .source_revision = 3, .fetch_epoch = 4, .media = {store::SoftwareEventMedia::Mp3{48000, 2}}};
  set_detector_state(software.detectors[0], http.source_id, DetectorState::Active, 2, "m", events);
  auto acked = apply_alarm_action(m, http.source_id + ":silence:1", 3);
  ASSERT_TRUE(acked.has_value());
  EXPECT_TRUE(software.detectors[0].acknowledged);
  EXPECT_FALSE(m.native_sources.begin()->second.silence_detectors[0].acknowledged);
  ASSERT_TRUE(acked->software.has_value());
  EXPECT_EQ(acked->software->source_revision, 3u);
}

}  // namespace
}  // namespace model
