#include "model/ownership.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::uint64_t kOwnNow = 60'000'000'000;
const StreamIdentity kOwnStream{.engine_run = 3, .stream_generation = 8};

// A decoded 16-channel source whose last 100 ms window ended 10 ms ago.
struct OwnershipBench {
  StatusModel model = test_support::model_with({test_support::native_source("a", 16)});
  NativeSourceModel& source = model.native_sources.at("a");
  OwnershipBench() {
    test_support::observe_at(source, kOwnNow - 10'000'000);
    source.last_window_start_ns = kOwnNow - 110'000'000;
    source.last_window_end_ns = kOwnNow - 10'000'000;
    source.last_window_sequence = 44;
    source.last_window_frames = 4800;
    source.stream_identity = kOwnStream;
    source.continuity_generation = 2;
  }
  std::optional<ChannelStatus> status(std::uint64_t earliest = 0) const {
    return channel_status_for_publication(model, "a", kOwnStream, 2, earliest, kOwnNow);
  }
};

TEST(ChannelStatus, CurrentSourceGivesEveryChannel) {
  OwnershipBench b;
  b.source.near_full_scale_detectors[15].state = DetectorState::Disabled;
  b.source.silence_detectors[0].state = DetectorState::PendingClear;
  b.source.silence_detectors[0].observed = true;
  b.source.channel_meters[3].power_valid = false;
  const std::optional<ChannelStatus> s = b.status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rows.size(), 16u);
  EXPECT_EQ(s->channel_count, 16);
  EXPECT_EQ(s->row_count, 16);
  EXPECT_FALSE(s->partial);
  EXPECT_EQ(s->age_ms, 10u);
  EXPECT_EQ(s->reference_offset_ns, 100'000'000u);
  EXPECT_EQ(s->window_sequence, 44u);
  EXPECT_EQ(s->generation, 2u);
  EXPECT_EQ(s->rows[0].silence_state, 4);
  EXPECT_TRUE(s->rows[0].silence_observed);
  EXPECT_EQ(s->rows[1].silence_state, 1);
  EXPECT_EQ(s->rows[15].near_full_scale_state, 0);
  EXPECT_FALSE(s->rows[3].power_db);
  EXPECT_EQ(s->rows[3].peak_dbfs, std::optional<double>(-12.5));
  EXPECT_EQ(s->rows[0].silence_raise_dbfs, -60.0);
}

TEST(ChannelStatus, AbsentUnlessEverythingIsCurrent) {
  struct Case {
    const char* name;
    std::function<void(OwnershipBench&)> change;
  };
  const std::vector<Case> cases{
      {"window ended 501 ms ago",
       [](OwnershipBench& b) {
         b.source.last_window_end_ns = kOwnNow - 501'000'000;
         b.source.last_window_start_ns = kOwnNow - 601'000'000;
       }},
      {"disabled", [](OwnershipBench& b) { b.source.config.enabled = false; }},
      {"analysis only",
       [](OwnershipBench& b) { b.source.config.analysis = config::AnalysisConfig{}; }},
      {"suspended", [](OwnershipBench& b) { b.source.suspended = true; }},
      {"no packet for 3 s and 1 ns",
       [](OwnershipBench& b) { b.source.last_packet_ns = kOwnNow - 3'000'000'001; }},
      {"a channel not fresh", [](OwnershipBench& b) { b.source.channel_meters[7].fresh = false; }},
      {"another stream",
       [](OwnershipBench& b) { b.source.stream_identity->stream_generation = 9; }},
      {"another generation", [](OwnershipBench& b) { b.source.continuity_generation = 3; }},
      {"generation exhausted", [](OwnershipBench& b) { b.source.continuity_valid = false; }},
      {"meter report 600 ms old",
       [](OwnershipBench& b) { b.source.last_meter_report_ns = kOwnNow - 600'000'000; }},
  };
  for (const Case& c : cases) {
    OwnershipBench b;
    c.change(b);
    EXPECT_FALSE(b.status()) << c.name;
  }
  OwnershipBench b;
  EXPECT_FALSE(b.status(kOwnNow - 100'000'000)) << "window starts before the earliest";
  EXPECT_TRUE(b.status(kOwnNow - 110'000'000));
}

TEST(ChannelStatus, RetiredExternalSourceGivesTheSecondResult) {
  StatusModel model;
  ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("x", 2),
                                                          test_support::run_counter());
  NativeSourceModel& s = *entry.preferred;
  test_support::observe_at(s, kOwnNow);
  s.last_window_start_ns = kOwnNow - 100'000'000;
  s.last_window_end_ns = kOwnNow;
  s.stream_identity = kOwnStream;
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  auto flag = entry.retirement_flag;
  model.external_native_sources.emplace("x", std::move(entry));
  EXPECT_TRUE(channel_status_for_publication(model, "x", kOwnStream, 0, 0, kOwnNow));
  flag->store(true);
  EXPECT_FALSE(channel_status_for_publication(model, "x", kOwnStream, 0, 0, kOwnNow));
}

TEST(FindAlarm, SoftwareSourcesShadowNativeOnes) {
  StatusModel model = test_support::model_with({test_support::native_source("a")});
  EXPECT_TRUE(find_alarm(model, "a", "a:silence:2"));
  EXPECT_TRUE(find_alarm(model, "a", "a:stream_loss"));
  EXPECT_FALSE(find_alarm(model, "a", "a:leg_a_loss"));  // no second leg
  EXPECT_FALSE(find_alarm(model, "b", "a:silence:2"));
  SoftwareSource s;
  s.source_id = "a";
  model.software_sources.emplace("a", std::move(s));
  EXPECT_FALSE(find_alarm(model, "a", "a:silence:2"));
}

}  // namespace
}  // namespace model
