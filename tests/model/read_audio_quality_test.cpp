// Live-analysis settings rules: the selection, the threshold ranges with their edges, the
// hysteresis and holds, the order in which a record with several faults is judged, and the
// cross-check that the selection names configured sources.
#include "model/read_audio_quality.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr const char* kSelection = "analysis source selection must contain unique configured IDs";
constexpr const char* kThreshold = "invalid live-analysis threshold";
constexpr const char* kHysteresis = "invalid loudness hysteresis or analysis hold";
constexpr const char* kUnknown = "live analysis selection references unknown source";

std::string settings_error(const config::AudioQualityConfig& s) {
  auto r = validate_analysis_settings(s);
  return r ? "" : r.error();
}

TEST(LiveAnalysisSettingsRules, FirstFailureOfEachRule) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(config::AudioQualityConfig&)> change;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, ""},
      {"low -24 high -23",
       [](auto& s) {
         s.loudness_low_lufs = -24;
         s.loudness_high_lufs = -23;
       },
       ""},
      {"low equals high",
       [](auto& s) {
         s.loudness_low_lufs = -23;
         s.loudness_high_lufs = -23;
       },
       kHysteresis},
      {"high 0.0", [](auto& s) { s.loudness_high_lufs = 0.0; }, ""},
      {"high -0.0", [](auto& s) { s.loudness_high_lufs = -0.0; }, ""},
      {"high 0.000001", [](auto& s) { s.loudness_high_lufs = 0.000001; }, kThreshold},
      {"low -70", [](auto& s) { s.loudness_low_lufs = -70; }, ""},
      {"low -70.000001", [](auto& s) { s.loudness_low_lufs = -70.000001; }, kThreshold},
      {"true peak 6", [](auto& s) { s.true_peak_dbtp = 6; }, ""},
      {"true peak 6.000001", [](auto& s) { s.true_peak_dbtp = 6.000001; }, kThreshold},
      {"true peak -20", [](auto& s) { s.true_peak_dbtp = -20; }, ""},
      {"imbalance 0.5", [](auto& s) { s.imbalance_db = 0.5; }, kThreshold},
      {"imbalance 60", [](auto& s) { s.imbalance_db = 60; }, ""},
      {"phase 0.2", [](auto& s) { s.phase_correlation = 0.2; }, kThreshold},
      {"phase -1", [](auto& s) { s.phase_correlation = -1; }, ""},
      {"floor -10", [](auto& s) { s.floor_dbfs = -10; }, kThreshold},
      {"floor -120", [](auto& s) { s.floor_dbfs = -120; }, ""},
      {"floor infinite", [inf](auto& s) { s.floor_dbfs = -inf; }, kThreshold},
      {"raise 999", [](auto& s) { s.raise_ms = 999; }, kHysteresis},
      {"raise 1000", [](auto& s) { s.raise_ms = 1000; }, ""},
      {"raise 600000", [](auto& s) { s.raise_ms = 600000; }, ""},
      {"raise 600001", [](auto& s) { s.raise_ms = 600001; }, kHysteresis},
      {"clear 999", [](auto& s) { s.clear_ms = 999; }, kHysteresis},
      {"clear 600001", [](auto& s) { s.clear_ms = 600001; }, kHysteresis},
      {"one ID twice",
       [](auto& s) {
         s.source_ids = {"a", "b", "a"};
       },
       kSelection},
      {"ID with a space", [](auto& s) { s.source_ids = {"a b"}; }, kSelection},
      {"ID of 65 bytes", [](auto& s) { s.source_ids = {std::string(65, 'a')}; }, kSelection},
      {"ID of 64 bytes", [](auto& s) { s.source_ids = {std::string(64, 'a')}; }, ""},
      {"empty ID", [](auto& s) { s.source_ids = {""}; }, kSelection},
      // A NaN is a threshold fault, whatever the hysteresis would say of it.
      {"NaN low",
       [nan](auto& s) {
         s.loudness_low_lufs = nan;
         s.raise_ms = 1;
       },
       kThreshold},
      // The selection is judged first, the hysteresis last.
      {"selection before thresholds",
       [](auto& s) {
         s.source_ids = {"x", "x"};
         s.true_peak_dbtp = 7;
       },
       kSelection},
      {"thresholds before hysteresis",
       [](auto& s) {
         s.imbalance_db = 0;
         s.clear_ms = 0;
       },
       kThreshold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::AudioQualityConfig s;
    c.change(s);
    EXPECT_EQ(settings_error(s), c.sentence);
  }
}

TEST(LiveAnalysisSettingsRules, SelectionNamesConfiguredSources) {
  const std::vector<config::SourceConfig> native{test_support::native_source("rtp-1")};
  config::HttpAudioSourceConfig http;
  http.source_id = "web-1";
  const std::vector<config::HttpAudioSourceConfig> web{http};

  struct Case {
    std::vector<std::string> ids;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"rtp-1"}, ""},
      {{"web-1"}, ""},
      {{"rtp-1", "web-1"}, ""},
      {{"rtp-1", "ghost"}, kUnknown},
      {{"RTP-1"}, kUnknown},
      {{"ghost", "ghost"}, kSelection},  // the settings' own rules come first
  };
  for (const Case& c : cases) {
    config::AudioQualityConfig s;
    s.source_ids = c.ids;
    auto r = validate_live_analysis_selection(s, native, web);
    EXPECT_EQ(r ? std::string() : r.error(), c.sentence);
  }
  // Otherwise valid settings with an unknown source fail only the cross-check.
  config::AudioQualityConfig ghost;
  ghost.source_ids = {"ghost"};
  EXPECT_TRUE(validate_analysis_settings(ghost).has_value());
  EXPECT_EQ(validate_live_analysis_selection(ghost, native, web).error(), kUnknown);
}

}  // namespace
}  // namespace model
