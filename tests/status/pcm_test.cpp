#include "status/pcm.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/model_fixtures.hpp"

namespace status {
namespace {

constexpr std::uint64_t kPcmNow = 50'000'000'000;
const std::string kPcmRun = "00112233445566778899aabbccddeeff";

// Source "a" observed now, its shared PCM updated now, its supervision allowing shared PCM.
MonitorState resolvable_state() {
  MonitorState s;
  s.configured_sources = {test_support::native_source("a")};
  s.model = test_support::model_with(s.configured_sources);
  model::NativeSourceModel& m = s.model.native_sources.at("a");
  test_support::observe_at(m, kPcmNow);
  m.engine_run = kPcmRun;
  m.pcm_epoch = 4;
  s.supervision["a"] = {{"state", "running"}, {"shared_pcm_available", true}, {"pcm_error", ""}};
  EngineRunEntry entry;
  entry.engine_run = kPcmRun;
  entry.pcm_epoch = 6;
  entry.pcm = SharedPcmStatus{true, 0, kPcmNow, config::PcmFormat::L16, 48000, 2};
  s.engine_runs["a"] = entry;
  return s;
}

TEST(SourcePcmState, ResolutionTable) {
  struct Case {
    const char* name;
    std::function<void(MonitorState&)> change;
    std::string_view id;
    PcmResolutionKind kind;
    bool current;
  };
  const std::vector<Case> cases{
      {"fresh and matching", [](auto&) {}, "a", PcmResolutionKind::Resolved, true},
      {"no configured source, though supervised",
       [](auto& s) {
         s.supervision["b"] = {{"shared_pcm_available", true}};
       },
       "b", PcmResolutionKind::UnknownSource, false},
      {"shared PCM not available",
       [](auto& s) { s.supervision["a"]["shared_pcm_available"] = false; }, "a",
       PcmResolutionKind::Unavailable, false},
      {"no supervision entry", [](auto& s) { s.supervision.clear(); }, "a",
       PcmResolutionKind::Unavailable, false},
      {"local definition not current",
       [](auto& s) { s.model.native_sources.at("a").telemetry_ns = kPcmNow - 3'000'000'001; }, "a",
       PcmResolutionKind::Unavailable, false},
      {"no engine-run entry", [](auto& s) { s.engine_runs.clear(); }, "a",
       PcmResolutionKind::Resolved, false},
      {"all-zero engine run",
       [](auto& s) {
         s.model.native_sources.at("a").engine_run = std::string(32, '0');
         s.engine_runs["a"].engine_run = std::string(32, '0');
       },
       "a", PcmResolutionKind::Resolved, false},
      {"another engine run in the table",
       [](auto& s) { s.engine_runs["a"].engine_run = std::string(32, 'f'); }, "a",
       PcmResolutionKind::Resolved, false},
      {"epoch 0", [](auto& s) { s.engine_runs["a"].pcm_epoch = 0; }, "a",
       PcmResolutionKind::Resolved, false},
      {"configured with analysis",
       [](auto& s) { s.configured_sources[0].analysis = config::AnalysisConfig{}; }, "a",
       PcmResolutionKind::Resolved, false},
      {"configured disabled", [](auto& s) { s.configured_sources[0].enabled = false; }, "a",
       PcmResolutionKind::Resolved, false},
      {"shared PCM exactly 100 ms old",
       [](auto& s) { s.engine_runs["a"].pcm.last_update_ns = kPcmNow - 100'000'000; }, "a",
       PcmResolutionKind::Resolved, true},
      {"shared PCM 100 ms and 1 ns old",
       [](auto& s) { s.engine_runs["a"].pcm.last_update_ns = kPcmNow - 100'000'001; }, "a",
       PcmResolutionKind::Resolved, false},
      {"shared PCM updated after now",
       [](auto& s) { s.engine_runs["a"].pcm.last_update_ns = kPcmNow + 1; }, "a",
       PcmResolutionKind::Resolved, false},
      {"shared PCM not yet available",
       [](auto& s) { s.engine_runs["a"].pcm.available_from_ns = kPcmNow + 1; }, "a",
       PcmResolutionKind::Resolved, false},
      {"24-bit shared PCM for a 16-bit source",
       [](auto& s) { s.engine_runs["a"].pcm.sample_format = config::PcmFormat::L24; }, "a",
       PcmResolutionKind::Resolved, false},
      {"another channel count", [](auto& s) { s.engine_runs["a"].pcm.channels = 1; }, "a",
       PcmResolutionKind::Resolved, false},
  };
  for (const Case& c : cases) {
    MonitorState s = resolvable_state();
    c.change(s);
    const PcmResolution r = resolve_source_pcm_state(s, c.id, kPcmNow);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.current.has_value(), c.current) << c.name;
    if (r.kind == PcmResolutionKind::Resolved) {
      EXPECT_EQ(r.source, &s.configured_sources[0]) << c.name;
    }
  }
  MonitorState s = resolvable_state();
  const PcmResolution r = resolve_source_pcm_state(s, "a", kPcmNow);
  ASSERT_TRUE(r.current);
  EXPECT_EQ(r.current->engine_run, kPcmRun);
  EXPECT_EQ(r.current->definition_revision, 4u);
  EXPECT_EQ(r.current->pcm_epoch, 6u);
}

TEST(SourcePcmState, AgeInWholeMilliseconds) {
  const config::SourceConfig source = test_support::native_source("a");
  SharedPcmStatus pcm{true, 0, kPcmNow, config::PcmFormat::L16, 48000, 2};
  EXPECT_EQ(shared_pcm_age_ms(pcm, source, kPcmNow), 0u);
  EXPECT_EQ(shared_pcm_age_ms(pcm, source, kPcmNow + 99'999'999), 99u);
  EXPECT_EQ(shared_pcm_age_ms(pcm, source, kPcmNow + 100'000'000), 100u);
  EXPECT_EQ(shared_pcm_age_ms(pcm, source, kPcmNow + 100'000'001), std::nullopt);
  pcm.sample_format.reset();
  EXPECT_FALSE(shared_pcm_is_current(pcm, source, kPcmNow));
  EXPECT_TRUE(is_live_identifier(kPcmRun));
  EXPECT_FALSE(is_live_identifier(std::string(32, '0')));
  EXPECT_FALSE(is_live_identifier("00112233445566778899AABBCCDDEEFF"));
}

class ScriptedMonitor final : public audio_monitor::AudioMonitor {
 public:
  explicit ScriptedMonitor(std::string status) : status_(std::move(status)) {}
  nlohmann::json source_audio_quality(std::string_view, std::optional<std::string_view> run,
                                      std::uint64_t) const override {
    return {{"status", status_},
            {"observation", {{"x", 1}}},
            {"engine_run", run ? nlohmann::json(std::string(*run)) : nlohmann::json(nullptr)}};
  }

 private:
  std::string status_;
};

TEST(SourceAudioQuality, LocalCaptureMonitorAndPcmUnavailable) {
  MonitorState s = resolvable_state();
  s.local_capture = true;
  EXPECT_EQ(
      source_audio_quality(s, "a", kPcmNow),
      nlohmann::json::parse(
          R"({"history":[],"observation":null,"status":"awaiting_local_historical_capture"})"));
  s.stored_audio_quality["a"] = {{"status", "current"}};
  EXPECT_EQ(source_audio_quality(s, "a", kPcmNow)["status"], "current");

  s.local_capture = false;
  s.audio_monitor = std::make_shared<ScriptedMonitor>("stale_or_invalidated");
  // The monitor is asked with the engine-run entry's run.
  EXPECT_EQ(source_audio_quality(s, "a", kPcmNow)["engine_run"], kPcmRun);
  EXPECT_EQ(source_audio_quality(s, "a", kPcmNow)["status"], "stale_or_invalidated");
  s.supervision["a"] = {{"state", "running"}, {"shared_pcm_available", false}, {"pcm_error", "x"}};
  const nlohmann::json degraded = source_audio_quality(s, "a", kPcmNow);
  EXPECT_EQ(degraded["status"], "pcm_unavailable");
  EXPECT_EQ(degraded["reason"], "x");
  EXPECT_EQ(degraded["observation"], nullptr);

  // Only the three degraded words are rewritten, and only for a running supervision entry.
  s.audio_monitor = std::make_shared<ScriptedMonitor>("current");
  EXPECT_EQ(source_audio_quality(s, "a", kPcmNow)["status"], "current");
  s.audio_monitor = std::make_shared<ScriptedMonitor>("awaiting_valid_pcm");
  s.supervision["a"]["state"] = "stopped";
  EXPECT_EQ(source_audio_quality(s, "a", kPcmNow)["status"], "awaiting_valid_pcm");
  // The stand-in monitor of this build answers "unknown" with its reason.
  s.audio_monitor = std::make_shared<audio_monitor::AudioMonitor>();
  EXPECT_EQ(source_audio_quality(s, "zz", kPcmNow)["status"], "unknown");
}

}  // namespace
}  // namespace status
