#include "clock_reference/observe.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace clock_reference {
namespace {

constexpr std::uint64_t kObserveNow = 30'000'000'000;

store::NativeRtpSource observe(const model::StatusModel& m, std::string_view id,
                               store::PcmQuality quality = store::PcmQuality::Current) {
  return std::get<store::NativeRtpSource>(
      observe_native_source(*fleet::find_local_definition(m, id), "ref", kObserveNow,
                            ClockContext{}, quality)
          .variant);
}

TEST(ObserveNativeSource, AgesValidityAndVerdicts) {
  model::StatusModel m = test_support::model_with({test_support::native_source("a")});
  model::NativeSourceModel& s = m.native_sources.at("a");
  test_support::observe_at(s, kObserveNow);
  s.telemetry_ns = kObserveNow - 2'999'999'999;
  s.last_packet_ns = kObserveNow - 1'999'999'999;
  s.pcm_ns = kObserveNow - 500'000'000;
  store::NativeRtpSource row = observe(m, "a");
  EXPECT_EQ(row.source_ref, "ref");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.telemetry_age_ms, std::optional<std::uint64_t>(2999));
  EXPECT_EQ(row.packet_age_ms, std::optional<std::uint64_t>(1999));
  EXPECT_EQ(row.pcm_age_ms, std::optional<std::uint64_t>(500));
  EXPECT_TRUE(row.packet_valid_at_sample);
  EXPECT_TRUE(row.pcm_valid_at_sample);
  EXPECT_EQ(row.quality, store::PcmQuality::Current);
  // Until the packet and clock checks are evaluated their verdicts are unknown.
  EXPECT_EQ(row.payload_length, store::PacketCheck::Unknown);
  EXPECT_EQ(row.timestamp_step, store::PacketCheck::Unknown);
  EXPECT_EQ(row.declared_clock, store::DeclaredClockCheck::Unknown);
  EXPECT_FALSE(row.clock_source_current_at_sample);

  s.last_packet_ns = kObserveNow - 2'000'000'000;
  s.pcm_ns = kObserveNow - 500'000'001;
  row = observe(m, "a");
  EXPECT_FALSE(row.packet_valid_at_sample);
  EXPECT_FALSE(row.pcm_valid_at_sample);
  s.pcm_ns = kObserveNow + 1;
  EXPECT_FALSE(observe(m, "a").pcm_age_ms);
}

TEST(ObserveNativeSource, RetiredSourceIsShownFromClearedObservations) {
  model::StatusModel m;
  model::ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("x"),
                                                          test_support::run_counter());
  test_support::observe_at(*entry.preferred, kObserveNow);
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(true);
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  m.external_native_sources.emplace("x", std::move(entry));
  const store::NativeRtpSource row = observe(m, "x");
  EXPECT_EQ(row.state, store::NativeState::Unknown);
  // The retired source reads with no telemetry and invalidated: its packet mark still ages, but
  // nothing is valid at the sample.
  EXPECT_FALSE(row.telemetry_age_ms);
  EXPECT_EQ(row.packet_age_ms, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(row.packet_valid_at_sample);
  EXPECT_FALSE(row.pcm_valid_at_sample);
  EXPECT_FALSE(row.clock_source_current_at_sample);
  EXPECT_EQ(row.quality, store::PcmQuality::StaleOrInvalidated);
  EXPECT_EQ(observe(m, "x", store::PcmQuality::NotSelected).quality,
            store::PcmQuality::NotSelected);
}

// A retirement raised while the first fill runs (the window a racing owner would use) gives the
// row of the invalidated source, not the one just built from live telemetry.
TEST(ObserveNativeSource, RetirementDuringTheFillGivesTheInvalidatedRow) {
  model::StatusModel m;
  model::ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("x"),
                                                          test_support::run_counter());
  test_support::observe_at(*entry.preferred, kObserveNow - 100'000'000);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  entry.retirement_flag = flag;
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  m.external_native_sources.emplace("x", std::move(entry));
  const model::SourceView view = *fleet::find_local_definition(m, "x");

  ClockContext clock;
  const store::NativeRtpSource live = std::get<store::NativeRtpSource>(
      observe_native_source(view, "ref", kObserveNow, clock, store::PcmQuality::Current).variant);
  EXPECT_EQ(live.telemetry_age_ms, std::optional<std::uint64_t>(100));
  EXPECT_TRUE(live.packet_valid_at_sample);
  EXPECT_TRUE(live.pcm_valid_at_sample);
  EXPECT_EQ(live.quality, store::PcmQuality::Current);

  clock.after_fill = [](void* context) {
    static_cast<std::atomic<bool>*>(context)->store(true, std::memory_order_release);
  };
  clock.after_fill_context = flag.get();
  const store::NativeRtpSource raced = std::get<store::NativeRtpSource>(
      observe_native_source(view, "ref", kObserveNow, clock, store::PcmQuality::Current).variant);
  EXPECT_FALSE(raced.telemetry_age_ms);
  EXPECT_FALSE(raced.packet_valid_at_sample);
  EXPECT_FALSE(raced.pcm_valid_at_sample);
  EXPECT_EQ(raced.quality, store::PcmQuality::StaleOrInvalidated);
  EXPECT_EQ(raced.declared_clock, store::DeclaredClockCheck::Unknown);
  EXPECT_FALSE(raced.clock_source_current_at_sample);
}

// The clock verdict of the row is the declared clock checks' status word, read from the
// source's SDP declarations and its packet analysis record.
TEST(ObserveNativeSource, DeclaredClockVerdictFollowsTheChecks) {
  model::StatusModel m = test_support::model_with({test_support::native_source("a")});
  model::NativeSourceModel& s = m.native_sources.at("a");
  test_support::observe_at(s, kObserveNow);
  s.config.analysis.reset();
  s.config.original_sdp = "v=0\na=ts-refclk:gps\na=ts-refclk:local\n";
  packet_analysis::PacketAnalysis record;
  record.well_formed_packets = 1;
  record.last_observed_ns = kObserveNow;
  record.observed_payload_type = s.config.payload_type;
  record.observed_ssrc = s.config.ssrc;
  s.packet_analysis = record;
  store::NativeRtpSource row = observe(m, "a");
  EXPECT_EQ(row.declared_clock, store::DeclaredClockCheck::Conflicting);
  EXPECT_TRUE(row.clock_source_current_at_sample);

  s.packet_analysis->observed_ssrc = s.config.ssrc + 1;
  row = observe(m, "a");
  EXPECT_EQ(row.declared_clock, store::DeclaredClockCheck::Conflicting);  // mixed regardless
  EXPECT_FALSE(row.clock_source_current_at_sample);
}

}  // namespace
}  // namespace clock_reference
