#include "model/status_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/model_fixtures.hpp"
#include "support/monitoring_references.hpp"

namespace model {
namespace {

const std::string kNodeA = "0123456789abcdef0123456789abcdef";
const std::string kNodeB = "fedcba9876543210fedcba9876543210";
const std::string kRowsStation = "89abcdef0123456789abcdef01234567";

using test_support::golden_reference;

TEST(AlarmRow, ReferencesEqualTheGoldenDigests) {
  StatusModel model = test_support::model_with({test_support::native_source("studio-a")});
  NativeSourceModel& s = model.native_sources.at("studio-a");
  const std::string source_ref = golden_reference("native studio-a node a");
  const store::Alarm stream = build_alarm_row(detector_row(s.stream_detector, RowClass::Stream),
                                              kNodeA, source_ref, 0, true);
  EXPECT_EQ(stream.source_ref, source_ref);
  EXPECT_EQ(stream.alarm_ref, golden_reference("alarm studio-a:stream_loss"));
  EXPECT_FALSE(stream.programme_ref);
  EXPECT_FALSE(stream.channel);
  const store::Alarm silence = build_alarm_row(
      detector_row(s.silence_detectors[0], RowClass::Silence), kNodeA, source_ref, 0, true);
  EXPECT_EQ(silence.alarm_ref, golden_reference("alarm studio-a:silence:1"));
  EXPECT_EQ(silence.channel, std::optional<std::uint16_t>(1));
  EXPECT_EQ(silence.kind, store::AlarmKind::Silence);
  EXPECT_EQ(silence.state, store::AlarmState::Inactive);

  // The same alarm under another node's identity has another reference.
  const store::Alarm other =
      build_alarm_row(detector_row(s.stream_detector, RowClass::Stream), kNodeB,
                      golden_reference("native studio-a node b"), 0, true);
  EXPECT_EQ(other.alarm_ref, golden_reference("alarm studio-a:stream_loss node b"));
  EXPECT_NE(other.alarm_ref, stream.alarm_ref);
}

TEST(AlarmRow, ProgrammeReference) {
  StatusModel model = test_support::model_with({test_support::native_source("studio-a")});
  NativeSourceModel& s = model.native_sources.at("studio-a");
  test_support::add_programme(s, test_support::stereo_programme());
  const std::string source_ref = golden_reference("native studio-a node a");
  const std::vector<AlarmDetector>& detectors = s.programmes.at("main").detectors;
  // The programme text is the one the golden digest was computed over.
  std::string text;
  common::write_programme_json(text, *detectors[0].programme);
  EXPECT_EQ(text,
            test_support::monitoring_reference_case("programme main of studio-a")["parts"][1]);
  const store::Alarm first =
      build_alarm_row(detector_row(detectors[0], RowClass::Programme), kNodeA, source_ref, 0, true);
  const store::Alarm second =
      build_alarm_row(detector_row(detectors[3], RowClass::Programme), kNodeA, source_ref, 0, true);
  EXPECT_EQ(first.programme_ref, golden_reference("programme main of studio-a"));
  EXPECT_EQ(first.programme_ref, second.programme_ref);
  EXPECT_NE(first.alarm_ref, second.alarm_ref);
}

TEST(AlarmRow, StateMuteAndObservation) {
  AlarmDetector d =
      new_detector("x", AlarmKind::TruePeak, std::nullopt, DetectorState::PendingClear, nullptr);
  d.mute_until = 100;
  d.observed = true;
  store::Alarm row =
      build_alarm_row(detector_row(d, RowClass::LiveAnalysis), kNodeA, "s", 100, true);
  EXPECT_EQ(row.state, store::AlarmState::PendingClear);
  EXPECT_TRUE(row.active);
  EXPECT_FALSE(row.muted);  // the deadline equals now
  EXPECT_TRUE(row.observation_valid_at_sample);
  row = build_alarm_row(detector_row(d, RowClass::LiveAnalysis), kNodeA, "s", 99, false);
  EXPECT_TRUE(row.muted);
  EXPECT_FALSE(row.observation_valid_at_sample);
  d.state = DetectorState::Disabled;
  EXPECT_EQ(build_alarm_row(detector_row(d, RowClass::LiveAnalysis), kNodeA, "s", 0, true).state,
            store::AlarmState::Disabled);
  d.channel = 0x10002;
  EXPECT_EQ(build_alarm_row(detector_row(d, RowClass::LiveAnalysis), kNodeA, "s", 0, true).channel,
            std::optional<std::uint16_t>(2));
}

TEST(AlarmRow, KindCodes) {
  EXPECT_EQ(alarm_kind_code("stream_loss"), store::AlarmKind::StreamLoss);
  EXPECT_EQ(alarm_kind_code("missing_channel"), store::AlarmKind::MissingChannel);
  EXPECT_EQ(alarm_kind_code("Silence"), store::AlarmKind::Unknown);
  EXPECT_EQ(alarm_kind_code("monotonic_clock_regression"), store::AlarmKind::Unknown);
  EXPECT_EQ(alarm_kind_code(""), store::AlarmKind::Unknown);
}

store::Alarm ranked(std::string ref, bool active, bool acknowledged,
                    store::AlarmState state = store::AlarmState::Active) {
  store::Alarm a;
  a.alarm_ref = std::move(ref);
  a.active = active;
  a.acknowledged = acknowledged;
  a.state = state;
  return a;
}

TEST(AlarmList, KeepsThe32MostImportant) {
  std::vector<store::Alarm> list;
  for (int i = 0; i < 32; ++i) push_alarm_row(list, ranked(fmt::format("b{:02}", i), true, true));
  ASSERT_EQ(list.size(), 32u);
  // An unacknowledged active row displaces the acknowledged one with the largest reference.
  push_alarm_row(list, ranked("z", true, false));
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().alarm_ref, "z");
  EXPECT_EQ(list.back().alarm_ref, "b30");
  // Rows that rank after every kept one are dropped.
  push_alarm_row(list, ranked("a", false, false, store::AlarmState::PendingRaise));
  EXPECT_EQ(list.back().alarm_ref, "b30");
}

TEST(AlarmList, ImportanceOrder) {
  std::vector<store::Alarm> list;
  push_alarm_row(list, ranked("1", false, false, store::AlarmState::Disabled));
  push_alarm_row(list, ranked("2", false, false, store::AlarmState::Inactive));
  push_alarm_row(list, ranked("3", false, false, store::AlarmState::PendingRaise));
  push_alarm_row(list, ranked("4", true, true, store::AlarmState::PendingClear));
  push_alarm_row(list, ranked("5", true, false));
  push_alarm_row(list, ranked("\xff", true, false));  // references compare as unsigned bytes
  push_alarm_row(list, ranked("5", true, false));
  std::vector<std::string> refs;
  for (const store::Alarm& a : list) refs.push_back(a.alarm_ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"5", "5", "\xff", "4", "3", "1", "2"}));
}

SoftwareSource station_source() {
  SoftwareSource s;
  s.source_id = kRowsStation;
  return s;
}

TEST(SoftwareSourceRow, ContextReferenceAndObservation) {
  SoftwareSource s = station_source();
  const std::uint64_t now = 10'000'000'000;
  auto row = [&] {
    return std::get<store::SoftwareAudioSource>(build_software_source_row(s, kNodeA, now).variant);
  };
  EXPECT_EQ(row().source_ref, golden_reference("software station node a"));
  EXPECT_FALSE(row().context_ref);
  EXPECT_FALSE(row().observation_valid_at_sample);
  EXPECT_FALSE(row().observation_age_ms);

  s.context = store::SoftwareEventContext{
      .source_revision = 3, .fetch_epoch = 7, .media = {store::OggOpusMedia{.serial = 1234}}};
  s.observation_ns = 5000;
  std::string text;
  serialize_media_descriptor(*s.context, s.observation_ns, text);
  EXPECT_EQ(
      text,
      R"({"source_revision":"3","fetch_epoch":"7","media":{"codec":"ogg_opus","serial":1234},"observation_ns":"5000"})");
  EXPECT_EQ(row().context_ref, golden_reference("context station ogg_opus"));
  EXPECT_FALSE(row().observation_valid_at_sample);
  EXPECT_EQ(row().observation_age_ms, std::optional<std::uint64_t>(9999));

  s.context->media = {store::Mp3Media{.rate = 44100, .channels = 2}};
  s.observation_ns.reset();
  EXPECT_EQ(row().context_ref, golden_reference("context station mp3 unobserved"));

  s.observation_ns = now - 500'000'000;
  EXPECT_TRUE(row().observation_valid_at_sample);
  EXPECT_EQ(row().observation_age_ms, std::optional<std::uint64_t>(500));
  s.observation_ns = now - 500'000'001;
  EXPECT_FALSE(row().observation_valid_at_sample);
  EXPECT_EQ(row().observation_age_ms, std::optional<std::uint64_t>(500));
  s.observation_ns = now + 1;
  EXPECT_FALSE(row().observation_valid_at_sample);
  EXPECT_FALSE(row().observation_age_ms);

  // Every member of the context changes its reference.
  s.observation_ns = 5000;
  s.context = store::SoftwareEventContext{
      .source_revision = 3, .fetch_epoch = 7, .media = {store::OggOpusMedia{.serial = 1234}}};
  const std::string base = *row().context_ref;
  for (int change = 0; change < 3; ++change) {
    SoftwareSource copy = s;
    if (change == 0) copy.context->source_revision = 4;
    if (change == 1) copy.context->fetch_epoch = 8;
    if (change == 2) copy.context->media = {store::OggOpusMedia{.serial = 1235}};
    const auto other =
        std::get<store::SoftwareAudioSource>(build_software_source_row(copy, kNodeA, now).variant);
    EXPECT_NE(*other.context_ref, base) << change;
  }
  // The same source ID under two nodes.
  EXPECT_NE(std::get<store::SoftwareAudioSource>(build_software_source_row(s, kNodeB, now).variant)
                .source_ref,
            row().source_ref);
}

}  // namespace
}  // namespace model
