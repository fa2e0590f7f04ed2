// Quality read side: the currency of a cached observation (the 500 ms window, epochs, the
// invalidation generation), the timing-counter verdict and the history request.
#include "rtc/quality_views.hpp"

#include <gtest/gtest.h>

namespace rtc::quality_views {
namespace {

const EngineEpochs kEngine{"0123456789abcdef0123456789abcdef", 4, 9, 2};

CachedAnalysis cached_at(std::uint64_t observed_ns) {
  CachedAnalysis c;
  c.source_id = "s1";
  c.observation = nlohmann::json{{"engine_run", kEngine.engine_run},
                                 {"observed_ns", std::to_string(observed_ns)},
                                 {"settings_revision", "7"},
                                 {"loss_generation", "3"},
                                 {"configuration_invalidation_generation", "0"}};
  c.enabled = c.selected = c.ready = true;
  c.engine = kEngine;
  c.copied = kEngine;
  c.settings_revision = 7;
  c.loss_generation = 3;
  return c;
}

TEST(RtcQualityViews, CurrencyOfACachedObservation) {
  const std::uint64_t now = 10'000'000'000;
  const CurrencyRequest request{"s1", kEngine, std::nullopt, now};
  struct Case {
    const char* name;
    CachedAnalysis cached;
    bool current;
  };
  std::vector<Case> cases{
      {"exactly 500 ms old", cached_at(now - 500'000'000), true},
      {"one nanosecond older", cached_at(now - 500'000'001), false},
      {"observed after now", cached_at(now + 1), false},
  };
  {
    CachedAnalysis c = cached_at(now);
    c.observation->at("configuration_invalidation_generation") = "1";
    cases.push_back({"invalidated by a configuration change", c, false});
  }
  {
    CachedAnalysis c = cached_at(now);
    (*c.observation)["pcm_epoch"] = "5";
    cases.push_back({"observation with a PCM epoch, cache without", c, false});
  }
  {
    CachedAnalysis c = cached_at(now);
    c.copied->analysis_epoch = 5;
    cases.push_back({"cached copies disagree", c, false});
  }
  {
    CachedAnalysis c = cached_at(now);
    c.ready = false;
    cases.push_back({"analysis not ready", c, false});
  }
  {
    CachedAnalysis c = cached_at(now);
    c.observation->at("observed_ns") = "01";
    cases.push_back({"observed_ns not canonical", c, false});
  }
  for (const Case& c : cases)
    EXPECT_EQ(same_observation_epoch(c.cached, request), c.current) << c.name;

  CachedAnalysis epoch = cached_at(now);
  epoch.pcm_epoch = 5;
  (*epoch.observation)["pcm_epoch"] = "5";
  EXPECT_TRUE(same_observation_epoch(epoch, CurrencyRequest{"s1", kEngine, 5, now}));
  EXPECT_FALSE(same_observation_epoch(epoch, CurrencyRequest{"s1", kEngine, 6, now}));
  EXPECT_FALSE(same_observation_epoch(epoch, CurrencyRequest{"s2", kEngine, 5, now}));
}

TEST(RtcQualityViews, TimingCounters) {
  const auto measured = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_TRUE(has_timing_counters(true, nlohmann::json::object()));
  EXPECT_FALSE(
      has_timing_counters(false, measured(R"({"arrival_pauses":3,"clock_regressions":0})")));
  EXPECT_TRUE(
      has_timing_counters(std::nullopt, measured(R"({"arrival_pauses":3,"clock_regressions":0})")));
  EXPECT_FALSE(has_timing_counters(std::nullopt,
                                   measured(R"({"arrival_pauses":3,"clock_regressions":-1})")));
  EXPECT_FALSE(has_timing_counters(std::nullopt,
                                   measured(R"({"arrival_pauses":3,"clock_regressions":1.5})")));
  EXPECT_FALSE(has_timing_counters(std::nullopt, measured(R"({"arrival_pauses":3})")));
  EXPECT_FALSE(has_timing_counters(std::nullopt,
                                   measured(R"({"arrival_pauses":"3","clock_regressions":0})")));
}

TEST(RtcQualityViews, HistoryRequests) {
  QualityRead state;
  {
    auto s = state.lock();
    for (const char* id : {"s1", "s2", "s3"}) {
      config::SourceConfig configured;
      configured.source_id = id;
      (*s)->sources.push_back(configured);
    }
    (*s)->history["s1"].latest.engine_run = "run";
    (*s)->history["s3"].retired->store(true);
  }
  http::StatusSignal signal;
  auto first = request_quality_history(state, "s1", &signal);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(signal.revision(), 1u);
  {
    auto s = state.lock();
    EXPECT_EQ((*s)->history["s1"].transport, audio_monitor::HistoryTransportState::Pending);
  }
  // A second request before the first is taken gets the same number and changes nothing.
  EXPECT_EQ(request_quality_history(state, "s1", &signal).value(), 1u);
  EXPECT_EQ(signal.revision(), 1u);
  {
    auto s = state.lock();
    ASSERT_TRUE((*s)->history["s1"].pending);
    EXPECT_EQ((*s)->history["s1"].pending->snapshot.engine_run, "run");
    (*s)->history["s1"].pending.reset();
  }
  EXPECT_EQ(request_quality_history(state, "s1", &signal).value(), 2u);
  EXPECT_EQ(request_quality_history(state, "s9", &signal).error(), kUnknownSource);
  EXPECT_EQ(request_quality_history(state, "s2", &signal).error(), kSourceNotRegistered);
  EXPECT_EQ(request_quality_history(state, "s3", &signal).error(), kSourceRetired);
  {
    auto s = state.lock();
    (*s)->in_transition = true;
  }
  EXPECT_EQ(request_quality_history(state, "s1", &signal).error(), kHistoryTransition);
  {
    auto s = state.lock();
    (*s)->in_transition = false;
    (*s)->history["s1"].pending.reset();
    (*s)->request_counter = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(request_quality_history(state, "s1", &signal).error(), kHistoryExhausted);
}

}  // namespace
}  // namespace rtc::quality_views
