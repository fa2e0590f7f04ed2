#include "audio_monitor/kernel_live.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "model/live_settings.hpp"
#include "support/model_fixtures.hpp"

namespace kernel_live_test {

using audio_monitor::EmittedUpdate;
using audio_monitor::LiveKernelState;
using audio_monitor::ObservationOutput;
using audio_monitor::QualityObservation;
using model::DetectorState;

constexpr std::string_view kRun = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kNow = 50'000'000'000;

// Both clocks read the same scripted instant.
class FixedClock final : public common::ClockSource {
 public:
  std::uint64_t ns = kNow;
  int read(common::ClockId, timespec* out) override {
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
};

// Publication always current (unless told otherwise); transitions are kept.
class RecordingHost final : public audio_monitor::LiveKernelHost {
 public:
  int probe_answer = 0;
  std::vector<model::Event> forwarded;
  int probe_published_positions(const LiveKernelState&, common::RawClockPair) override {
    return probe_answer;
  }
  bool forward_detector_transitions(LiveKernelState&,
                                    std::vector<model::Event> transitions) override {
    forwarded.insert(forwarded.end(), transitions.begin(), transitions.end());
    return true;
  }
};

const common::ProgrammeDefinition kMain{"main", "Main", {1, 2},
                                        common::ChannelLayout::StereoLeftRight};

struct LiveFixture {
  FixedClock clock;
  RecordingHost host;
  LiveKernelState state;

  LiveFixture() {
    state.source_id = "src";
    state.channels = 2;
    state.sample_rate = 48000;
    state.format = 1;
    state.engine_run_key = std::string(kRun);
    state.publication = audio_monitor::PublicationIdentity{1, 2};
    state.settings_revision = 9;
    state.clock = &clock;
    config::SourceConfig source;
    source.source_id = "src";
    source.channels = 2;
    source.format = config::PcmFormat::L24;
    source.programmes = {kMain};
    state.kernel = std::make_unique<audio_monitor::AnalysisKernel>(
        audio_monitor::build_kernel(source, {}, 9));
    audio_monitor::LiveEntry entry;
    entry.engine_run_key = std::string(kRun);
    entry.channels = 2;
    entry.format = 1;
    entry.sample_rate = 48000;
    entry.whole.detectors = model::new_live_detectors("src", test_support::run_counter());
    audio_monitor::LiveProgrammeEntry programme;
    programme.definition = kMain;
    programme.scope.detectors =
        model::new_programme_detectors(kMain, "src", 2, test_support::run_counter()).detectors;
    entry.programmes.push_back(std::move(programme));
    entry.time_marks = {kNow, kNow, kNow};
    state.live_table.entries.emplace("src", std::move(entry));
  }
  audio_monitor::LiveEntry& entry() { return state.live_table.entries.at("src"); }

  static audio_monitor::LoudnessMeasurement measurement(std::size_t channels) {
    audio_monitor::LoudnessMeasurement m;
    m.sample_rate = 48000;
    m.short_term_lufs = -23.0;
    m.sample_peak_dbfs.assign(channels, -6.0);
    m.true_peak_dbtp.assign(channels, -6.0);
    m.rms_dbfs.assign(channels, -20.0);
    m.correlation = 0.9;
    m.imbalance_db = 0.0;
    m.continuous_frames = "4800";
    return m;
  }
  ObservationOutput observation(std::uint64_t observed, std::uint64_t sequence,
                                std::string revision = "9", std::string label = "Main") const {
    auto o = std::make_shared<QualityObservation>();
    o->measurement = measurement(2);
    o->engine_run = std::string(kRun);
    o->pcm_epoch = "7";
    o->analysis_epoch = "2";
    o->sequence = std::to_string(sequence);
    o->observed_ns = std::to_string(observed);
    o->settings_revision = std::move(revision);
    o->loss_generation = "0";
    o->configuration_invalidation_generation = "0";
    o->channels = 2;
    o->format = 1;
    o->repeated = nlohmann::json{{"status", "disabled"}};
    audio_monitor::ProgrammeObservation p;
    p.programme_id = "main";
    p.label = std::move(label);
    p.channels = {1, 2};
    p.layout = common::ChannelLayout::StereoLeftRight;
    p.analysis_epoch = "3";
    p.measurement = measurement(2);
    p.repeated = o->repeated;
    o->programmes.push_back(std::move(p));
    return ObservationOutput{o, std::make_shared<audio_monitor::ObservationHistory>(), 4800};
  }
  void set_all(DetectorState s) {
    for (auto& d : entry().whole.detectors) d.state = s;
    for (auto& d : entry().programmes[0].scope.detectors) d.state = s;
  }
  std::size_t count_reason(std::string_view reason) const {
    std::size_t n = 0;
    for (const auto& e : host.forwarded)
      if (e.message.find(reason) != std::string::npos) ++n;
    return n;
  }
};

TEST(KernelLive, FreshObservationIsAppliedOldOneMarksStale) {
  LiveFixture f;
  f.set_all(DetectorState::Inactive);
  ASSERT_TRUE(audio_monitor::take_observation(f.state, f.observation(kNow - 10'000'000, 1), f.host));
  EXPECT_EQ(f.state.applied_count, 1u);
  EXPECT_TRUE(f.state.queue.empty());
  EXPECT_TRUE(f.state.applied);
  EXPECT_TRUE(f.entry().whole.observation_mark);

  // 150 ms old at apply time: not reconciled; pending raises fall back as stale.
  for (auto& d : f.entry().whole.detectors) d.state = DetectorState::PendingRaise;
  f.entry().whole.detectors[0].state = DetectorState::PendingClear;
  f.entry().whole.detectors[1].state = DetectorState::Active;
  ASSERT_TRUE(audio_monitor::take_observation(f.state, f.observation(kNow - 150'000'000, 2), f.host));
  EXPECT_EQ(f.state.applied_count, 1u);
  EXPECT_EQ(f.state.stale_observations, 1u);
  EXPECT_TRUE(f.state.stale_marked);
  EXPECT_FALSE(f.state.applied);
  EXPECT_EQ(f.entry().whole.detectors[0].state, DetectorState::Active);
  EXPECT_EQ(f.entry().whole.detectors[1].state, DetectorState::Active);
  EXPECT_EQ(f.entry().whole.detectors[2].state, DetectorState::Inactive);
  EXPECT_GT(f.count_reason(audio_monitor::kLiveStale), 0u);
  EXPECT_EQ(f.state.kernel->analysis_epoch, 1u);  // an age check never restarts the analysis
}

TEST(KernelLive, RefusalKindsAbandonTheQueue) {
  struct Case {
    const char* name;
    std::function<void(LiveFixture&, EmittedUpdate&)> spoil;
    std::uint8_t kind;
  };
  auto obs = [](EmittedUpdate& e) -> QualityObservation& {
    return const_cast<QualityObservation&>(*e.output.observation);
  };
  const std::vector<Case> cases{
      {"observed_ns lone sign", [&](LiveFixture&, EmittedUpdate& e) { obs(e).observed_ns = "+"; }, 33},
      {"observed_ns negative", [&](LiveFixture&, EmittedUpdate& e) { obs(e).observed_ns = "-5"; }, 33},
      {"observed_ns overflow",
       [&](LiveFixture&, EmittedUpdate& e) { obs(e).observed_ns = "18446744073709551616"; }, 33},
      {"observed_ns zero", [&](LiveFixture&, EmittedUpdate& e) { obs(e).observed_ns = "0"; }, 34},
      {"older settings", [&](LiveFixture&, EmittedUpdate& e) { obs(e).settings_revision = "8"; }, 38},
      {"publication changed",
       [&](LiveFixture& f, EmittedUpdate&) { f.state.publication = std::nullopt; }, 39},
      {"other run", [&](LiveFixture&, EmittedUpdate& e) { obs(e).engine_run = "x"; }, 35},
      {"channels", [&](LiveFixture&, EmittedUpdate& e) { obs(e).channels = 8; }, 35},
      {"format", [&](LiveFixture&, EmittedUpdate& e) { obs(e).format = 0; }, 35},
      {"future", [&](LiveFixture&, EmittedUpdate& e) { obs(e).observed_ns = std::to_string(kNow + 1); }, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture f;
    f.set_all(DetectorState::PendingRaise);
    EmittedUpdate entry{f.state.publication, f.observation(kNow - 1'000'000, 1)};
    c.spoil(f, entry);
    const auto checked = audio_monitor::validate_queued_observation(f.state, entry, kNow);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.kind);
  }
  // Kind 38 through the apply path: the whole queue goes, the kernel gets a new epoch, pending
  // raises fall back to inactive.
  LiveFixture f;
  f.set_all(DetectorState::PendingRaise);
  f.state.boundary.armed = true;
  f.entry().time_marks = {};  // not current: the first fresh one waits in the queue
  ASSERT_TRUE(audio_monitor::take_observation(f.state, f.observation(kNow - 1'000'000, 1), f.host));
  ASSERT_EQ(f.state.queue.size(), 1u);
  ASSERT_TRUE(
      audio_monitor::take_observation(f.state, f.observation(kNow - 1'000'000, 2, "8"), f.host));
  EXPECT_TRUE(f.state.queue.empty());
  EXPECT_EQ(f.state.dropped_count, 2u);
  EXPECT_EQ(f.state.kernel->analysis_epoch, 2u);
  EXPECT_TRUE(f.state.kernel_invalidated);
  ASSERT_TRUE(f.state.boundary.captured);
  EXPECT_EQ(f.state.boundary.captured->kind, 38);
  for (const auto& d : f.entry().whole.detectors) EXPECT_EQ(d.state, DetectorState::Inactive);
  // A second abandon before any application does not restart the analysis again.
  ASSERT_TRUE(audio_monitor::abandon_emitted_updates(f.state, kNow, f.host));
  EXPECT_EQ(f.state.kernel->analysis_epoch, 2u);
}

TEST(KernelLive, EntryNotCurrentKeepsQueueUntilLater) {
  LiveFixture f;
  f.set_all(DetectorState::Inactive);
  f.entry().time_marks[1] = kNow - 600'000'000;  // 0.6 s old: not current
  ASSERT_TRUE(audio_monitor::take_observation(f.state, f.observation(kNow - 30'000'000, 1), f.host));
  ASSERT_TRUE(audio_monitor::take_observation(f.state, f.observation(kNow - 20'000'000, 2), f.host));
  EXPECT_EQ(f.state.queue.size(), 2u);
  EXPECT_EQ(f.state.applied_count, 0u);
  f.entry().time_marks[1] = kNow;
  ASSERT_TRUE(audio_monitor::apply_emitted_update(f.state, f.host));
  EXPECT_EQ(f.state.applied_count, 2u);
  ASSERT_TRUE(f.state.applied);
  EXPECT_EQ(f.state.applied->output.observation->sequence, "2");  // oldest first, last applied
  // Without a current publication everything is abandoned.
  f.host.probe_answer = 2;
  ASSERT_TRUE(audio_monitor::take_observation(f.state, f.observation(kNow - 1'000'000, 3), f.host));
  EXPECT_TRUE(f.state.queue.empty());
  EXPECT_EQ(f.state.kernel->analysis_epoch, 2u);
}

TEST(KernelLive, ChangedProgrammeLabelStalesOnlyThatProgramme) {
  LiveFixture f;
  f.set_all(DetectorState::PendingClear);
  const auto events = audio_monitor::reconcile_live_detectors(
      f.state.live_table, "src", *f.observation(kNow - 1'000'000, 1, "9", "Renamed").observation,
      f.state.settings, kNow);
  std::size_t mapping = 0;
  for (const auto& e : events) {
    if (e.message.find(audio_monitor::kProgrammeMappingChanged) != std::string::npos) {
      ++mapping;
      EXPECT_TRUE(e.programme.has_value());
    }
  }
  EXPECT_EQ(mapping, f.entry().programmes[0].scope.detectors.size());
  for (const auto& d : f.entry().programmes[0].scope.detectors)
    EXPECT_EQ(d.state, DetectorState::Active);
  EXPECT_FALSE(f.entry().programmes[0].scope.observation_mark);
  EXPECT_TRUE(f.entry().whole.observation_mark);
}

TEST(KernelLive, PacketPositions) {
  LiveFixture f;
  audio_monitor::PacketFacts p;
  p.frames = 48;
  p.channels = 2;
  p.sample_rate = 48000;
  p.run_identity = 5;
  p.interval_sequence = 9;
  p.start_frame = 1000;
  p.order_stamp = 100;
  ASSERT_TRUE(audio_monitor::note_packet_position(f.state, p, f.host));
  EXPECT_EQ(f.state.kernel->analysis_epoch, 1u);  // the first packet is stored without abandon
  // 11 after 9: one abandon, then stored; 12 continues.
  p.interval_sequence = 11;
  p.start_frame = 1096;
  p.order_stamp = 200;
  ASSERT_TRUE(audio_monitor::note_packet_position(f.state, p, f.host));
  EXPECT_EQ(f.state.kernel->analysis_epoch, 2u);
  EXPECT_EQ(f.state.position->interval_sequence, 11u);
  p.interval_sequence = 12;
  p.start_frame = 1144;
  p.order_stamp = 300;
  ASSERT_TRUE(audio_monitor::note_packet_position(f.state, p, f.host));
  EXPECT_EQ(f.state.kernel->analysis_epoch, 2u);
  // A lower run, an earlier stamp or a repeated sequence: refused, nothing changes.
  const audio_monitor::SourcePosition before = *f.state.position;
  for (auto spoil : std::vector<std::function<void(audio_monitor::PacketFacts&)>>{
           [](auto& q) { q.run_identity = 4; }, [](auto& q) { q.order_stamp = 299; },
           [](auto& q) { q.interval_sequence = 12; }, [](auto& q) { q.channels = 8; },
           [](auto& q) { q.run_identity = 0; }}) {
    audio_monitor::PacketFacts q = p;
    q.interval_sequence = 13;
    q.start_frame = 1192;
    q.order_stamp = 400;
    spoil(q);
    EXPECT_FALSE(audio_monitor::note_packet_position(f.state, q, f.host));
    EXPECT_EQ(f.state.position->interval_sequence, before.interval_sequence);
    EXPECT_EQ(f.state.kernel->analysis_epoch, 2u);
  }
}

TEST(KernelLive, LiveEntryCurrency) {
  LiveFixture f;
  const auto& table = f.state.live_table;
  EXPECT_TRUE(audio_monitor::is_live_entry_current(table, "src", kRun, kNow));
  EXPECT_FALSE(audio_monitor::is_live_entry_current(table, "other", kRun, kNow));
  EXPECT_FALSE(audio_monitor::is_live_entry_current(table, "src", "ffff", kNow));
  EXPECT_TRUE(audio_monitor::is_live_entry_current(table, "src", kRun, kNow + 500'000'000));
  EXPECT_FALSE(audio_monitor::is_live_entry_current(table, "src", kRun, kNow + 500'000'001));
  EXPECT_FALSE(audio_monitor::is_live_entry_current(table, "src", kRun, kNow - 1));
  f.entry().items_ready = {true, false};
  EXPECT_FALSE(audio_monitor::is_live_entry_current(table, "src", kRun, kNow));
  f.entry().items_ready = {true};
  f.entry().blocked = true;
  EXPECT_FALSE(audio_monitor::is_live_entry_current(table, "src", kRun, kNow));
}

}  // namespace kernel_live_test
