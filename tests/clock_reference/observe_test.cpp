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
  EXPECT_FALSE(row.telemetry_age_ms);  // the retired variant has no telemetry
  EXPECT_FALSE(row.packet_age_ms);
  EXPECT_FALSE(row.packet_valid_at_sample);
  EXPECT_EQ(row.quality, store::PcmQuality::StaleOrInvalidated);
  EXPECT_EQ(observe(m, "x", store::PcmQuality::NotSelected).quality,
            store::PcmQuality::NotSelected);
}

}  // namespace
}  // namespace clock_reference
