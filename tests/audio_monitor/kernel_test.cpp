#include "audio_monitor/kernel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_monitor/slices.hpp"
#include "rtc/quality_read.hpp"

namespace kernel_test {

using audio_monitor::AnalysisKernel;
using audio_monitor::GapMarker;
using audio_monitor::KernelOutput;
using audio_monitor::ObservationOutput;
using audio_monitor::PacketFacts;

constexpr std::string_view kRunKey = "0123456789abcdef0123456789abcdef";

// Collects what a step emits; refuses once `limit` outputs are held.
struct CollectingSink final : audio_monitor::KernelOutputSink {
  std::vector<KernelOutput> outputs;
  std::size_t limit = SIZE_MAX;
  int push(KernelOutput output) override {
    if (outputs.size() >= limit) return 1;
    outputs.push_back(std::move(output));
    return 0;
  }
  std::vector<ObservationOutput> observations() const {
    std::vector<ObservationOutput> out;
    for (const auto& o : outputs)
      if (const auto* obs = std::get_if<ObservationOutput>(&o)) out.push_back(*obs);
    return out;
  }
  std::vector<GapMarker> gaps() const {
    std::vector<GapMarker> out;
    for (const auto& o : outputs)
      if (const auto* g = std::get_if<GapMarker>(&o)) out.push_back(*g);
    return out;
  }
};

config::SourceConfig kernel_source(std::string id, std::uint64_t channels, bool l24,
                                   std::vector<common::ProgrammeDefinition> programmes = {}) {
  config::SourceConfig s;
  s.source_id = std::move(id);
  s.channels = channels;
  s.sample_rate = 48000;
  s.format = l24 ? config::PcmFormat::L24 : config::PcmFormat::L16;
  s.programmes = std::move(programmes);
  return s;
}

// A stream of linear or AM824 packets of a sine per channel, numbered from 1.
struct PacketStream {
  std::uint32_t channels = 2;
  std::uint32_t frames = 48;
  int width = 3;
  bool am824 = false;
  std::uint64_t next_sequence = 1;
  std::uint64_t next_frame = 0;
  std::uint64_t stamp = 1'000'000'000;
  std::vector<std::uint8_t> payload;

  PacketFacts next(std::uint64_t mask = ~std::uint64_t{0}) {
    const std::uint32_t slot = am824 ? 4 : static_cast<std::uint32_t>(width);
    payload.clear();
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) {
        if (am824) payload.push_back(0x40);
        audio_test::append_code(
            payload,
            audio_test::to_code(audio_test::sine(0.3, 997 + 50 * c, next_frame + f, 48000), width),
            width, true);
      }
    PacketFacts p;
    p.interval_sequence = next_sequence++;
    p.start_frame = next_frame;
    p.run_identity = 7;
    p.order_stamp = stamp;
    p.frames = frames;
    p.channels = channels;
    p.sample_rate = 48000;
    p.wire_format = am824 ? 3 : (width == 3 ? 2 : 1);
    p.frame_stride = slot * channels;
    p.container_width = slot;
    p.pcm_state_code = p.interval_sequence == 1 ? 5 : 1;
    p.sample_offset = am824 ? 1 : 0;
    p.sample_width_code = static_cast<std::uint32_t>(width);
    p.valid_frame_mask = am824 ? (mask & (frames >= 64 ? ~0ULL : (1ULL << frames) - 1)) : 0;
    next_frame += frames;
    stamp += 1'000'000;
    return p;
  }
};

int step(AnalysisKernel& k, PacketStream& s, CollectingSink& sink,
         std::uint64_t mask = ~std::uint64_t{0}) {
  const PacketFacts facts = s.next(mask);
  return audio_monitor::analyze_owner_packet(&k, s.payload, facts, kRunKey, nullptr, sink);
}

TEST(AnalysisKernel, FirstObservationCountersAndWindowCadence) {
  AnalysisKernel k = audio_monitor::build_kernel(kernel_source("src", 2, true), {}, 42);
  PacketStream s;
  CollectingSink sink;
  for (int i = 0; i < 99; ++i) ASSERT_EQ(step(k, s, sink), 0);
  EXPECT_TRUE(sink.outputs.empty());
  ASSERT_EQ(step(k, s, sink), 0);
  auto obs = sink.observations();
  ASSERT_EQ(obs.size(), 1u);
  const auto& o = *obs[0].observation;
  EXPECT_EQ(o.settings_revision, "42");
  EXPECT_EQ(o.loss_generation, "0");
  EXPECT_EQ(o.analysis_epoch, "2");  // 1 at creation, 1 more when the first slice started it
  EXPECT_EQ(o.sequence, "1");
  EXPECT_EQ(o.observed_ns, std::to_string(s.stamp - 1'000'000));
  EXPECT_EQ(o.engine_run, kRunKey);
  EXPECT_EQ(o.pcm_epoch, "7");
  EXPECT_EQ(o.configuration_invalidation_generation, "0");
  EXPECT_EQ(o.channels, 2u);
  EXPECT_EQ(o.format, 1);
  EXPECT_EQ(obs[0].end_position, 4800u);
  EXPECT_EQ(o.repeated, nlohmann::json({{"status", "disabled"}}));
  // Its JSON form passes the strict reader of the quality views.
  const auto value = rtc::quality_read::snapshot_header_to_value(o);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 13u);
  EXPECT_EQ((*value)["format"], "L24");
  const auto facts = rtc::quality_read::read_quality_observation(*value);
  ASSERT_TRUE(facts) << value->dump();
  EXPECT_EQ(facts->channels, 2u);
  EXPECT_EQ(facts->sample_rate, 48000u);
  EXPECT_EQ(std::to_string(facts->observed_ns), o.observed_ns);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(step(k, s, sink), 0);
  obs = sink.observations();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[1].observation->sequence, "2");
  EXPECT_EQ(obs[1].observation->analysis_epoch, "2");
}

TEST(AnalysisKernel, PacketCrossingAWindowIsCutAndCompletesItOnce) {
  AnalysisKernel k = audio_monitor::build_kernel(kernel_source("src", 2, false), {}, 1);
  PacketStream s;
  s.width = 2;
  s.frames = 44;  // 109 packets hold 4796 frames; the 110th crosses the boundary at 4800
  CollectingSink sink;
  for (int i = 0; i < 109; ++i) ASSERT_EQ(step(k, s, sink), 0);
  EXPECT_TRUE(sink.outputs.empty());
  ASSERT_EQ(step(k, s, sink), 0);
  const auto obs = sink.observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].observation->observed_ns, std::to_string(s.stamp - 1'000'000));
  EXPECT_EQ(obs[0].end_position, 4800u);
  EXPECT_EQ(obs[0].observation->sequence, "1");
  EXPECT_EQ(k.record->source.analysed_frames, 4840u);
  EXPECT_EQ(k.analysis_epoch, 2u);  // the second slice continued the analysis
}

TEST(AnalysisKernel, Am824InvalidFramesGiveOneGapMarkerPerGap) {
  AnalysisKernel k = audio_monitor::build_kernel(kernel_source("src", 2, true), {}, 1);
  PacketStream s;
  s.am824 = true;
  CollectingSink sink;
  ASSERT_EQ(step(k, s, sink), 0);
  ASSERT_EQ(k.analysis_epoch, 2u);
  const std::uint64_t start = s.next_frame;
  const std::uint64_t mask = ~(((1ULL << 10) - 1) << 10);  // frames 10..19 cleared
  ASSERT_EQ(step(k, s, sink, mask), 0);
  auto gaps = sink.gaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].position, start + 10);
  EXPECT_EQ(gaps[0].loss_generation, 1u);
  EXPECT_EQ(k.loss_generation, 1u);
  EXPECT_EQ(k.analysis_epoch, 4u);  // the invalidation, then the new record's restart
  EXPECT_EQ(k.record->source.analysed_frames, 28u);
  // A packet that starts invalid after the run of valid frames 20..47 marks a new gap; a second
  // invalid stretch before any valid frame does not.
  ASSERT_EQ(step(k, s, sink, 0), 0);
  ASSERT_EQ(step(k, s, sink, 0), 0);
  gaps = sink.gaps();
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(k.loss_generation, 2u);
}

TEST(AnalysisKernel, GatesAndGeometry) {
  struct Case {
    const char* name;
    config::SourceConfig source;
    config::AudioQualityConfig settings;
    std::uint32_t packet_channels;
    int packet_width;
    int expected;
  };
  config::AudioQualityConfig only_a;
  only_a.source_ids = {"a"};
  config::AudioQualityConfig off;
  off.enabled = false;
  config::SourceConfig disabled = kernel_source("b", 2, true);
  disabled.enabled = false;
  config::SourceConfig analysis_only = kernel_source("b", 2, true);
  analysis_only.analysis = config::AnalysisConfig{};
  const std::vector<Case> cases{
      {"another source selected", kernel_source("b", 2, true), only_a, 2, 3, 0},
      {"analysis off", kernel_source("b", 2, true), off, 2, 3, 0},
      {"source disabled", disabled, {}, 2, 3, 0},
      {"analysis-only source", analysis_only, {}, 2, 3, 0},
      {"2-channel payload, 8 configured", kernel_source("b", 8, true), {}, 2, 3, 1},
      {"16-bit packets, 24-bit configured", kernel_source("b", 2, true), {}, 2, 2, 1},
      {"selected", kernel_source("a", 2, true), only_a, 2, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisKernel k = audio_monitor::build_kernel(c.source, c.settings, 1);
    PacketStream s;
    s.channels = c.packet_channels;
    s.width = c.packet_width;
    CollectingSink sink;
    EXPECT_EQ(step(k, s, sink), c.expected);
    EXPECT_EQ(step(k, s, sink), c.expected);
    const bool analysed = std::string_view(c.name) == "selected";
    EXPECT_EQ(k.record->source.analysed_frames, analysed ? 96u : 0u);
  }
  PacketStream s;
  CollectingSink sink;
  const PacketFacts facts = s.next();
  EXPECT_EQ(audio_monitor::analyze_owner_packet(nullptr, s.payload, facts, kRunKey, nullptr, sink),
            1);
}

TEST(AnalysisKernel, InvalidationsRenumberAndKeepReadersHistory) {
  AnalysisKernel k = audio_monitor::build_kernel(kernel_source("src", 2, true), {}, 1);
  PacketStream s;
  CollectingSink sink;
  ASSERT_EQ(step(k, s, sink), 0);
  // Give the record's history a point a reader then holds.
  k.record->source.analysed_frames = 240'000;
  auto slice = audio_test::packed_slice(s.payload, 2, 3, true, 48000, 0, 48);
  (void)audio_monitor::build_quality_observation(*k.record, slice, 1, 0, 0, false);
  std::shared_ptr<const audio_monitor::ObservationHistory> reader = k.record->history;
  ASSERT_EQ(reader->points.size(), 1u);

  AnalysisKernel fresh = audio_monitor::build_kernel(kernel_source("src", 2, true), {}, 1);
  ASSERT_TRUE(audio_monitor::invalidate_epoch(fresh));
  ASSERT_TRUE(audio_monitor::invalidate_epoch(fresh));
  EXPECT_EQ(fresh.analysis_epoch, 3u);
  EXPECT_EQ(fresh.loss_generation, 2u);
  EXPECT_TRUE(fresh.gap_reported);

  ASSERT_TRUE(audio_monitor::invalidate_epoch(k));
  EXPECT_TRUE(k.record->history->points.empty());
  EXPECT_EQ(reader->points.size(), 1u);
  EXPECT_EQ(k.record->analysis_epoch, k.analysis_epoch);

  // Suspended: renumbered, not replaced.
  k.suspended = true;
  const audio_monitor::AnalysisRecord* before = k.record.get();
  ASSERT_TRUE(audio_monitor::invalidate_epoch(k));
  EXPECT_EQ(k.record.get(), before);
  EXPECT_EQ(k.record->analysis_epoch, k.analysis_epoch);

  // Exhausted counters change nothing.
  k.loss_generation = UINT64_MAX;
  const std::uint64_t epoch = k.analysis_epoch;
  EXPECT_FALSE(audio_monitor::invalidate_epoch(k));
  EXPECT_EQ(k.analysis_epoch, epoch);
}

TEST(AnalysisKernel, HistoryPointEveryFiveSecondsAndCopyOnWrite) {
  AnalysisKernel k = audio_monitor::build_kernel(kernel_source("src", 2, true), {}, 1);
  PacketStream s;
  CollectingSink sink;
  ASSERT_EQ(step(k, s, sink), 0);
  auto& record = *k.record;
  auto slice = audio_test::packed_slice(s.payload, 2, 3, true, 48000, 0, 48);
  record.source.analysed_frames = 239'999;
  (void)audio_monitor::build_quality_observation(record, slice, 1, 0, 0, false);
  EXPECT_TRUE(record.history->points.empty());
  std::shared_ptr<const audio_monitor::ObservationHistory> held;
  for (int i = 1; i <= 121; ++i) {
    record.source.analysed_frames = 240'000ULL * i;
    slice.observed_ns = static_cast<std::uint64_t>(i);
    (void)audio_monitor::build_quality_observation(record, slice, 1, 0, 0, false);
    if (i == 2) held = record.history;
  }
  ASSERT_EQ(record.history->points.size(), 120u);
  EXPECT_EQ(record.history->points.front()["observed_ns"], "2");  // the 121st evicted the first
  EXPECT_EQ(record.history->points.back()["observed_ns"], "121");
  ASSERT_EQ(held->points.size(), 2u);  // the reader's share never changed
  EXPECT_EQ(held->points.back()["observed_ns"], "2");
}

TEST(AnalysisKernel, ProgrammesSelectionEpochsAndRepeatedSwitch) {
  common::ProgrammeDefinition main{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight};
  common::ProgrammeDefinition back{"back", "Back", {4, 3}, common::ChannelLayout::StereoLeftRight};
  config::AudioQualityConfig loops;
  loops.loops_enabled = true;
  for (bool loops_on : {false, true}) {
    SCOPED_TRACE(loops_on);
    AnalysisKernel k = audio_monitor::build_kernel(kernel_source("src", 4, true, {main, back}),
                                                   loops_on ? loops : config::AudioQualityConfig{},
                                                   1);
    ASSERT_EQ(k.record->programmes.size(), 2u);
    EXPECT_EQ(k.record->programmes[0].selection, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(k.record->programmes[1].selection, (std::vector<std::uint64_t>{3, 2}));
    PacketStream s;
    s.channels = 4;
    CollectingSink sink;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(step(k, s, sink), 0);
    const auto obs = sink.observations();
    ASSERT_EQ(obs.size(), 1u);
    const auto& o = *obs[0].observation;
    EXPECT_EQ(o.analysis_epoch, "2");
    ASSERT_EQ(o.programmes.size(), 2u);
    EXPECT_EQ(o.programmes[0].analysis_epoch, "3");
    EXPECT_EQ(o.programmes[1].analysis_epoch, "4");
    EXPECT_EQ(o.programmes[0].channels, (std::vector<std::uint64_t>{1, 2}));
    const nlohmann::json disabled{{"status", "disabled"}};
    if (loops_on) {
      EXPECT_NE(o.repeated, disabled);
      EXPECT_NE(o.programmes[1].repeated, disabled);
    } else {
      EXPECT_EQ(o.repeated, disabled);
      EXPECT_EQ(o.programmes[0].repeated, disabled);
      EXPECT_EQ(o.programmes[1].repeated, disabled);
    }
  }
}

TEST(AnalysisKernel, EpisodeReservationBounds) {
  audio_monitor::EpisodeCounter counter;
  counter.next = 5;
  auto first = audio_monitor::reserve_alarm_episodes(counter);
  ASSERT_TRUE(first);
  EXPECT_EQ(counter.next.load(), 1'000'005u);
  EXPECT_EQ(first->draw(), 6u);
  counter.next = UINT64_MAX - 1'000'000;  // 2^64 - 1,000,001
  EXPECT_FALSE(audio_monitor::reserve_alarm_episodes(counter));
  counter.next = UINT64_MAX - 1'000'001;
  auto last = audio_monitor::reserve_alarm_episodes(counter);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bound(), UINT64_MAX);
  counter.next = 0;
  counter.closed = true;
  EXPECT_FALSE(audio_monitor::reserve_alarm_episodes(counter));
}

TEST(AnalysisKernel, CheckerPathHandOver) {
  audio_monitor::CheckerKernel ck{
      audio_monitor::build_kernel(kernel_source("src", 2, true), {}, 1), {}};
  ck.outputs.engine_run_key = std::string(kRunKey);
  PacketStream s;
  for (int i = 0; i < 99; ++i) {
    const PacketFacts f = s.next();
    ASSERT_TRUE(audio_monitor::analyze_checker_packet(ck, std::span(s.payload), f).done);
  }
  PacketFacts f = s.next();
  auto r = audio_monitor::analyze_checker_packet(ck, std::span(s.payload), f);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.produced, 1u);
  ASSERT_TRUE(ck.outputs.slots[0]);
  EXPECT_TRUE(ck.outputs.pending_observation);
  // Not taken yet: the next packet is refused and the kernel left as it was.
  const std::uint64_t frames = ck.kernel.record->source.analysed_frames;
  f = s.next();
  r = audio_monitor::analyze_checker_packet(ck, std::span(s.payload), f);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.code, (std::array<std::uint8_t, 2>{1, 1}));
  EXPECT_EQ(ck.kernel.record->source.analysed_frames, frames);
  EXPECT_FALSE(audio_monitor::invalidate_checker_epoch(ck));
  ck.outputs.taken = ck.outputs.produced;
  r = audio_monitor::analyze_checker_packet(ck, std::nullopt, f);
  EXPECT_EQ(r.code, (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_TRUE(audio_monitor::invalidate_checker_epoch(ck));
  EXPECT_FALSE(ck.outputs.pending_observation);
}

}  // namespace kernel_test
