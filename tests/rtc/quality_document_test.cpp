// Source documents of the quality read store and the programme view over them: the forms without
// a publication, currency judged again at the clock reading that ends the build, the history
// snapshot shown only while it continues the current record, and programme narrowing.
#include "rtc/quality_document.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <stdexcept>

#include "audio_monitor/native_view.hpp"
#include "rtc/quality_views.hpp"

namespace rtc::quality_document_test {
namespace {

using audio_monitor::HistoryTransportState;
using quality_read::QualityReadRecord;
using quality_views::QualityRead;
using quality_views::QualityReadStore;

constexpr const char* kRun = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kObserved = 10'000'000'000;

// Answers the uptime-raw clock with a set value, or fails.
class ScriptedUptime final : public common::ClockSource {
 public:
  std::uint64_t uptime_ns = kObserved;
  bool fail = false;
  int read(common::ClockId, timespec* out) override {
    if (fail) return -1;
    out->tv_sec = static_cast<time_t>(uptime_ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(uptime_ns % 1'000'000'000);
    return 0;
  }
};

nlohmann::json programme_element(const char* label, const char* epoch) {
  return {{"programme_id", "pgm"},
          {"label", label},
          {"channels", {1, 2}},
          {"layout", "stereo_left_right"},
          {"analysis_epoch", epoch},
          {"measurement", {{"layout", "stereo_left_right"}, {"sample_rate", 48000}}},
          {"repeated", {{"status", "disabled"}}}};
}

nlohmann::json observation_at(std::uint64_t observed_ns) {
  return {{"engine_run", kRun},
          {"pcm_epoch", "1"},
          {"analysis_epoch", "2"},
          {"sequence", "10"},
          {"observed_ns", std::to_string(observed_ns)},
          {"settings_revision", "3"},
          {"loss_generation", "0"},
          {"configuration_invalidation_generation", "0"},
          {"channels", 2},
          {"format", "L24"},
          {"measurement", {{"sample_rate", 48000}}},
          {"repeated", {{"status", "disabled"}}},
          {"programmes", {programme_element("Main", "7")}}};
}

nlohmann::json history_point(std::uint64_t observed_ns, bool with_programme) {
  nlohmann::json programmes = nlohmann::json::array();
  if (with_programme) programmes.push_back(programme_element("Main", "6"));
  return {{"observed_ns", std::to_string(observed_ns)},
          {"measurement", {{"sample_rate", 48000}}},
          {"repeated", {{"status", "disabled"}}},
          {"programmes", programmes}};
}

QualityReadRecord published_at(std::uint64_t observed_ns) {
  QualityReadRecord r;
  r.origin_registration_sequence = 4;
  r.origin_source_revision = 5;
  r.pcm_epoch = 1;
  r.source = "s1";
  r.run = kRun;
  r.observation = observation_at(observed_ns);
  r.registration_sequence = 4;
  r.source_revision = 5;
  r.settings_revision = 3;
  r.enabled = r.selected = r.current_at_capture = true;
  return r;
}

config::SourceConfig configured_source(const char* id) {
  config::SourceConfig s;
  s.source_id = id;
  s.channels = 2;
  s.programmes = {{"pgm", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight},
                  {"wide", "Wide", {1, 2, 3}, common::ChannelLayout::Lcr}};
  return s;
}

// A store whose source "s1" has a current publication at kObserved.
QualityReadStore published_store() {
  QualityReadStore store;
  store.sources = {configured_source("s1"), configured_source("s2")};
  store.defaults.enabled = true;
  quality_views::HistoryEntry& entry = store.history["s1"];
  entry.pcm_epoch = 1;
  entry.current = published_at(kObserved);
  entry.settings.enabled = true;
  entry.registration = {kRun, 4, 5, 3};
  store.availability.tracking = true;
  store.availability.applied = {{"s1", true}};
  return store;
}

nlohmann::json build(const QualityReadStore& store, std::uint64_t now, ScriptedUptime& clock,
                     bool with_transport = false, bool keep_programmes = false,
                     const char* id = "s1") {
  return quality_read::build_source_quality_document(store, id, now, with_transport,
                                                     keep_programmes, clock);
}

TEST(QualityDocument, FormsWithoutAPublication) {
  ScriptedUptime clock;
  QualityReadStore failed = published_store();
  failed.failed = true;
  EXPECT_EQ(build(failed, kObserved, clock),
            nlohmann::json::parse(
                R"({"history":[],"observation":null,"status":"analysis_service_failed"})"));

  QualityReadStore store = published_store();
  const auto no_publication = [](const char* status) {
    return nlohmann::json{{"history", nlohmann::json::array()},
                          {"missed_blocks", nullptr},
                          {"observation", nullptr},
                          {"status", status}};
  };
  // "s2" is configured and selected but has no entry: no transport member even when asked.
  EXPECT_EQ(build(store, kObserved, clock, true, false, "s2"), no_publication("awaiting_valid_pcm"));
  EXPECT_EQ(build(store, kObserved, clock, false, false, "unknown"), no_publication("not_selected"));
  store.sources[1].analysis = config::AnalysisConfig{};
  EXPECT_EQ(build(store, kObserved, clock, false, false, "s2"), no_publication("not_selected"));
  store.sources[1].analysis.reset();
  store.defaults.source_ids = {"s1"};
  EXPECT_EQ(build(store, kObserved, clock, false, false, "s2"), no_publication("not_selected"));
  store.defaults.enabled = false;
  EXPECT_EQ(build(store, kObserved, clock, false, false, "s2"), no_publication("disabled"));

  // An entry without a current record tells its transport state when asked.
  store.history["s1"].current.reset();
  store.history["s1"].transport = HistoryTransportState::Pending;
  nlohmann::json expected = no_publication("awaiting_valid_pcm");
  EXPECT_EQ(build(store, kObserved, clock), expected);
  expected["history_transport"] = {
      {"scope", "on_demand_bounded_snapshot_original_timestamps"}, {"state", "pending"}};
  EXPECT_EQ(build(store, kObserved, clock, true), expected);

  // A current record without an observation that lost blocks.
  QualityReadRecord refused = published_at(kObserved);
  refused.observation.reset();
  refused.refused_blocks = 4;
  store.history["s1"].current = refused;
  const nlohmann::json missed = build(store, kObserved, clock);
  EXPECT_EQ(missed["status"], "missed_or_invalidated_analysis");
  EXPECT_EQ(missed["missed_blocks"], "4");
}

TEST(QualityDocument, PoisonedStoreAnswersServiceFailed) {
  QualityRead views;
  {
    auto s = views.lock();
    **s = published_store();
  }
  ScriptedUptime clock;
  EXPECT_EQ(quality_read::read_source_quality(views, "s1", kObserved, true, clock)["status"],
            "current");
  try {
    auto s = views.lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(quality_read::read_source_quality(views, "s1", kObserved, true, clock),
            quality_read::service_failed_document());
  EXPECT_EQ(quality_views::programme_quality_view(views, "s1", "pgm", kObserved, clock).error(),
            quality_views::kQualityReadPoisoned);
}

TEST(QualityDocument, CurrencyAtTheFirstInstantAndAtTheFreshReading) {
  struct Case {
    const char* name;
    std::uint64_t now;
    std::uint64_t fresh;
    bool clock_fails;
    std::function<void(QualityReadStore&)> change;
    const char* status;
  };
  const std::vector<Case> cases{
      {"fresh at both readings", kObserved + 20'000'000, kObserved + 500'000'000, false, {},
       "current"},
      {"500 ms old first, older at the fresh reading", kObserved + 500'000'000,
       kObserved + 500'000'001, false, {}, "stale_or_invalidated"},
      {"failed fresh reading", kObserved, kObserved, true, {}, "stale_or_invalidated"},
      {"fresh reading before the first instant", kObserved + 10, kObserved + 5, false, {},
       "stale_or_invalidated"},
      {"observed after now", kObserved - 1, kObserved, false, {}, "stale_or_invalidated"},
      {"invalidation generation 1", kObserved, kObserved, false,
       [](QualityReadStore& s) {
         s.history["s1"].current->observation->at("configuration_invalidation_generation") = "1";
       },
       "stale_or_invalidated"},
      {"new registration", kObserved, kObserved, false,
       [](QualityReadStore& s) { s.history["s1"].registration.source_revision = 6; },
       "stale_or_invalidated"},
      {"other PCM epoch", kObserved, kObserved, false,
       [](QualityReadStore& s) { s.history["s1"].pcm_epoch = 2; }, "stale_or_invalidated"},
      {"availability off", kObserved, kObserved, false,
       [](QualityReadStore& s) { s.history["s1"].availability_off = true; },
       "stale_or_invalidated"},
      {"source retired", kObserved, kObserved, false,
       [](QualityReadStore& s) { s.history["s1"].retired->store(true); }, "stale_or_invalidated"},
      {"not applied for sharing", kObserved, kObserved, false,
       [](QualityReadStore& s) { s.availability.applied = {{"s1", false}}; },
       "stale_or_invalidated"},
      {"missing origin", kObserved, kObserved, false,
       [](QualityReadStore& s) { s.history["s1"].current->origin_source_revision.reset(); },
       "stale_or_invalidated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityReadStore store = published_store();
    if (c.change) c.change(store);
    ScriptedUptime clock;
    clock.uptime_ns = c.fresh;
    clock.fail = c.clock_fails;
    const nlohmann::json d = build(store, c.now, clock);
    EXPECT_EQ(d["status"], c.status);
    if (d["status"] == "current") {
      EXPECT_EQ(d["age_ms"], (c.fresh - kObserved) / 1'000'000);
      EXPECT_EQ(d["observation"], *store.history["s1"].current->observation);
      EXPECT_EQ(d["history_is_last_known"], false);
    } else {
      EXPECT_TRUE(d["observation"].is_null());
      EXPECT_TRUE(d["age_ms"].is_null());
      EXPECT_EQ(d["history_is_last_known"], true);
    }
    EXPECT_EQ(d["history_engine_run"], kRun);
    EXPECT_EQ(d["history_epoch"], "2");
    EXPECT_EQ(d["history_settings_revision"], "3");
    EXPECT_EQ(d["source_id"], "s1");
    EXPECT_TRUE(d["missed_blocks"].is_null());
  }
}

TEST(QualityDocument, HistorySnapshotAndTransport) {
  QualityReadStore store = published_store();
  QualityReadRecord snapshot = published_at(kObserved - 100'000'000);
  snapshot.history = {history_point(kObserved - 200'000'000, true),
                      history_point(kObserved - 100'000'000, false)};
  store.history["s1"].snapshot = snapshot;
  store.history["s1"].transport = HistoryTransportState::Available;
  ScriptedUptime clock;

  const nlohmann::json without = build(store, kObserved, clock);
  EXPECT_EQ(without["history"], nlohmann::json::array());
  EXPECT_FALSE(without.contains("history_transport"));

  const nlohmann::json dropped = build(store, kObserved, clock, true, false);
  ASSERT_EQ(dropped["history"].size(), 2u);
  for (const nlohmann::json& p : dropped["history"]) EXPECT_FALSE(p.contains("programmes"));
  EXPECT_EQ(dropped["history_transport"]["state"], "available");
  const nlohmann::json whole = build(store, kObserved, clock, true, true);
  EXPECT_EQ(whole["history"], nlohmann::json(snapshot.history));

  // Stale at the fresh reading: the rebuilt document keeps the history and the transport.
  clock.uptime_ns = kObserved + 500'000'001;
  const nlohmann::json rebuilt = build(store, kObserved + 500'000'000, clock, true);
  EXPECT_EQ(rebuilt["status"], "stale_or_invalidated");
  EXPECT_EQ(rebuilt["history"], dropped["history"]);
  EXPECT_EQ(rebuilt["history_transport"], dropped["history_transport"]);
  clock.uptime_ns = kObserved;

  struct Case {
    const char* name;
    std::function<void(QualityReadRecord&)> change;
  };
  const std::vector<Case> breaks{
      {"another run",
       [](QualityReadRecord& s) {
         s.run = "fedcba9876543210fedcba9876543210";
         s.observation->at("engine_run") = s.run;
       }},
      {"newer than the current record",
       [](QualityReadRecord& s) { s.observation->at("observed_ns") = "10000000001"; }},
      {"another analysis epoch", [](QualityReadRecord& s) { s.observation->at("analysis_epoch") = "3"; }},
      {"another sample rate",
       [](QualityReadRecord& s) { s.observation->at("measurement")["sample_rate"] = 96000; }},
      {"no observation", [](QualityReadRecord& s) { s.observation.reset(); }},
  };
  for (const Case& c : breaks) {
    SCOPED_TRACE(c.name);
    QualityReadStore changed = store;
    c.change(*changed.history["s1"].snapshot);
    changed.history["s1"].transport = HistoryTransportState::Pending;
    const nlohmann::json d = build(changed, kObserved, clock, true, true);
    EXPECT_EQ(d["status"], "current");
    EXPECT_EQ(d["history"], nlohmann::json::array());
    EXPECT_EQ(d["history_transport"]["state"], "pending");
  }
}

TEST(QualityDocument, ProgrammeViews) {
  QualityRead views;
  {
    auto s = views.lock();
    **s = published_store();
    QualityReadRecord snapshot = published_at(kObserved);
    snapshot.history = {history_point(kObserved - 200'000'000, true),
                        history_point(kObserved - 100'000'000, false)};
    (*s)->history["s1"].snapshot = snapshot;
    (*s)->sources[0].programmes.push_back(
        {"bad", "Bad", {5}, common::ChannelLayout::Mono});  // channel 5 of a 2-channel source
  }
  ScriptedUptime clock;
  EXPECT_EQ(quality_views::programme_quality_view(views, "s9", "pgm", kObserved, clock).error(),
            quality_views::kUnknownSource);
  EXPECT_EQ(quality_views::programme_quality_view(views, "s1", "none", kObserved, clock).error(),
            quality_views::kUnknownProgramme);
  const auto bad = quality_views::programme_quality_view(views, "s1", "bad", kObserved, clock);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());

  const auto view = quality_views::programme_quality_view(views, "s1", "pgm", kObserved, clock);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->at("status"), "current");
  EXPECT_EQ(view->at("programme"),
            nlohmann::json::parse(R"({"channels":[1,2],"label":"Main","layout":"stereo_left_right",
                                      "programme_id":"pgm","source_channels":2})"));
  const nlohmann::json& observation = view->at("observation");
  EXPECT_EQ(observation["analysis_epoch"], "7");
  EXPECT_EQ(observation["programmes"], nlohmann::json::array());
  EXPECT_EQ(observation["measurement"]["layout"], "stereo_left_right");
  EXPECT_EQ(observation["engine_run"], kRun);
  EXPECT_EQ(view->at("history_epoch"), "7");
  // Only the point that measured the programme remains, in the programme's own form.
  ASSERT_EQ(view->at("history").size(), 1u);
  EXPECT_EQ(view->at("history")[0]["observed_ns"], std::to_string(kObserved - 200'000'000));
  EXPECT_EQ(view->at("history")[0]["analysis_epoch"], "6");
  EXPECT_EQ(view->at("history")[0].size(), 4u);
  EXPECT_TRUE(view->contains("history_transport"));

  // A declared programme the observation lacks (here: relabelled) is stale at once.
  {
    auto s = views.lock();
    (*s)->sources[0].programmes[0].label = "Renamed";
  }
  const auto renamed = quality_views::programme_quality_view(views, "s1", "pgm", kObserved, clock);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->at("status"), "stale_or_invalidated");
  EXPECT_TRUE(renamed->at("observation").is_null());
  EXPECT_EQ(renamed->at("history_is_last_known"), true);
  EXPECT_EQ(renamed->at("history"), nlohmann::json::array());
  EXPECT_FALSE(renamed->at("age_ms").is_null());  // left as the source document had it
}

}  // namespace
}  // namespace rtc::quality_document_test
