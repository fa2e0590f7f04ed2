// Adoption of external native settings: the change lists, kept and reset entries, the revision
// and configuration-time rules, source removal with its dependent settings, the threshold index,
// and a model left exactly as it was by every refusal.
#include "model/adoption.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

config::SourceConfig source(std::string_view id, std::uint8_t group) {
  config::SourceConfig s = test_support::native_source(id, 2);
  s.address = config::Ipv4Address{{239, 1, 2, group}};
  return s;
}

config::EditableConfig configuration(std::vector<config::SourceConfig> sources) {
  config::EditableConfig c;
  c.version = 1;
  c.sources = std::move(sources);
  return c;
}

config::ThresholdGroup group(std::string id, std::vector<std::uint64_t> channels,
                             double silence_raise_dbfs) {
  config::ThresholdGroup g;
  g.source_id = std::move(id);
  g.channels = std::move(channels);
  g.thresholds.silence_raise_dbfs = silence_raise_dbfs;
  return g;
}

StatusModel external_model() {
  StatusModel m;
  m.occurrence_counter = test_support::run_counter();
  m.external_native_enabled = true;
  return m;
}

// What the capture runtime does when it binds an entry.
void bind(ExternalNativeEntry& entry, const StatusModel& model) {
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.retired = false;
  entry.current_alarm_ids = {"bound"};
  entry.live_analysis_binding = model.live_analysis;
  entry.preferred = entry.fallback;
}

bool bound(const ExternalNativeEntry& entry) {
  return entry.binding_engine_run && entry.retirement_flag && !entry.retired &&
         entry.live_analysis_binding && !entry.current_alarm_ids.empty();
}

// Everything of the model an adoption may change, with entries by address.
struct ModelState {
  std::uint64_t revision;
  std::optional<std::uint64_t> time;
  std::vector<std::string> order;
  const LiveAnalysisSettings* settings;
  std::map<std::string, const ExternalNativeEntry*> entries;
  std::map<std::string, bool> bindings;

  explicit ModelState(const StatusModel& m)
      : revision(m.external_settings_revision),
        time(m.configuration_time_ns),
        order(m.native_source_order),
        settings(m.live_analysis.get()) {
    for (const auto& [id, entry] : m.external_native_sources) {
      entries[id] = &entry;
      bindings[id] = bound(entry);
    }
  }
  bool operator==(const ModelState&) const = default;
};

TEST(Adoption, FirstAdoptionAddsEveryConfiguredSource) {
  StatusModel m = external_model();
  auto changes = adopt_native_settings(m, configuration({source("b", 1), source("a", 2)}), 3, 10);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->added, ElementsAre("b", "a"));
  EXPECT_THAT(changes->removed, IsEmpty());
  EXPECT_THAT(changes->changed, IsEmpty());
  EXPECT_THAT(changes->discarded, IsEmpty());
  EXPECT_THAT(m.native_source_order, ElementsAre("b", "a"));
  EXPECT_EQ(m.external_settings_revision, 3u);
  EXPECT_EQ(m.configuration_time_ns, 10u);
  ASSERT_TRUE(m.live_analysis);

  // A new entry reads closed, carries its settings and one default threshold per channel.
  const ExternalNativeEntry& a = m.external_native_sources.at("a");
  EXPECT_TRUE(a.retired);
  EXPECT_FALSE(a.preferred.has_value());
  EXPECT_FALSE(a.binding_engine_run.has_value());
  ASSERT_TRUE(a.fallback.has_value());
  EXPECT_TRUE(config::source_config_equals(a.fallback->config, source("a", 2)));
  ASSERT_EQ(a.fallback->thresholds.size(), 2u);
  EXPECT_EQ(a.fallback->thresholds[1].silence_raise_dbfs, -60.0);
}

TEST(Adoption, SourceAddedUnderTheSameRevisionKeepsTheOthersBound) {
  StatusModel m = external_model();
  ASSERT_TRUE(adopt_native_settings(m, configuration({source("a", 1)}), 1, 10));
  bind(m.external_native_sources.at("a"), m);

  auto changes = adopt_native_settings(m, configuration({source("a", 1), source("b", 2)}), 1, 10);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->added, ElementsAre("b"));
  EXPECT_THAT(changes->changed, IsEmpty());
  const ExternalNativeEntry& kept = m.external_native_sources.at("a");
  EXPECT_TRUE(bound(kept));
  EXPECT_TRUE(kept.preferred.has_value());
  // The settings it was bound with are still those in force: no new copy was stored.
  EXPECT_EQ(kept.live_analysis_binding, m.live_analysis);
}

TEST(Adoption, RaisedRevisionKeepsEveryEntryButResetsItsBinding) {
  StatusModel m = external_model();
  ASSERT_TRUE(adopt_native_settings(m, configuration({source("a", 1), source("b", 2)}), 1, 10));
  for (auto& [id, entry] : m.external_native_sources) bind(entry, m);
  const std::shared_ptr<const LiveAnalysisSettings> old_settings = m.live_analysis;

  auto changes = adopt_native_settings(m, configuration({source("a", 1), source("b", 2)}), 2, 11);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->added, IsEmpty());
  EXPECT_THAT(changes->removed, IsEmpty());
  EXPECT_THAT(changes->changed, IsEmpty());
  EXPECT_THAT(changes->discarded, IsEmpty());
  for (const auto& [id, entry] : m.external_native_sources) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(entry.retired);
    EXPECT_FALSE(entry.binding_engine_run.has_value());
    EXPECT_EQ(entry.retirement_flag, nullptr);
    EXPECT_EQ(entry.live_analysis_binding, nullptr);
    EXPECT_THAT(entry.current_alarm_ids, IsEmpty());
    EXPECT_TRUE(entry.preferred.has_value());  // its status stays
  }
  EXPECT_EQ(m.external_settings_revision, 2u);
  // New settings are a new shared copy; whoever held the old one still has it.
  EXPECT_NE(m.live_analysis, old_settings);
  EXPECT_EQ(old_settings.use_count(), 1);
}

TEST(Adoption, ChangedRemovedAndDiscardedInTheirOrders) {
  StatusModel m = external_model();
  ASSERT_TRUE(adopt_native_settings(
      m, configuration({source("a", 1), source("c", 3), source("b", 2), source("d", 4)}), 1, 10));
  config::SourceConfig c = source("c", 3);
  c.label = "Renamed";
  config::SourceConfig a = source("a", 1);
  a.enabled = false;
  auto changes = adopt_native_settings(m, configuration({c, a, source("e", 5)}), 2, 10);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->added, ElementsAre("e"));
  EXPECT_THAT(changes->removed, ElementsAre("b", "d"));
  EXPECT_THAT(changes->changed, ElementsAre("c", "a"));
  EXPECT_THAT(changes->discarded, ElementsAre("c", "a", "b", "d"));
  EXPECT_THAT(m.native_source_order, ElementsAre("c", "a", "e"));
  EXPECT_EQ(m.external_native_sources.size(), 3u);
  EXPECT_EQ(m.external_native_sources.at("c").fallback->config.label, "Renamed");
}

TEST(Adoption, ThresholdChangesNeedANewRevision) {
  StatusModel m = external_model();
  ASSERT_TRUE(adopt_native_settings(m, configuration({source("a", 1), source("b", 2)}), 1, 10));
  config::EditableConfig changed = configuration({source("a", 1), source("b", 2)});
  changed.thresholds = {group("b", {2}, -62.0)};

  const ModelState before(m);
  auto refused = adopt_native_settings(m, changed, 1, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "channel thresholds changed without settings revision");
  EXPECT_EQ(ModelState(m), before);

  auto changes = adopt_native_settings(m, changed, 2, 10);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->changed, ElementsAre("b"));
  EXPECT_THAT(changes->discarded, ElementsAre("b"));
  const auto& thresholds = m.external_native_sources.at("b").fallback->thresholds;
  EXPECT_EQ(thresholds[0].silence_raise_dbfs, -60.0);
  EXPECT_EQ(thresholds[1].silence_raise_dbfs, -62.0);
}

TEST(Adoption, SwitchedOffThresholdPartLeavesItsDetectorDisabled) {
  StatusModel m = external_model();
  config::EditableConfig c = configuration({source("a", 1)});
  config::ThresholdGroup off = group("a", {2}, -60.0);
  off.thresholds.near_full_scale_enabled = false;
  c.thresholds = {off};
  ASSERT_TRUE(adopt_native_settings(m, c, 1, 10));
  const NativeSourceModel& a = *m.external_native_sources.at("a").fallback;
  EXPECT_EQ(a.near_full_scale_detectors[0].state, DetectorState::Inactive);
  EXPECT_EQ(a.near_full_scale_detectors[1].state, DetectorState::Disabled);
  EXPECT_EQ(a.silence_detectors[1].state, DetectorState::Inactive);
}

TEST(Adoption, ThresholdIndexLastGroupWinsAndUnknownSourcesAreIgnored) {
  const std::vector<config::SourceConfig> sources{source("a", 1)};
  ThresholdIndex index = build_threshold_index(sources);
  ASSERT_EQ(index.at("a").size(), 2u);
  apply_threshold_groups(index, std::vector<config::ThresholdGroup>{
                                    group("a", {1, 1}, -40.0), group("ghost", {1}, -41.0),
                                    group("a", {1}, -42.0), group("a", {0, 3}, -43.0)});
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("a")[0].silence_raise_dbfs, -42.0);
  EXPECT_EQ(index.at("a")[1].silence_raise_dbfs, -60.0);

  std::map<std::string, ExternalNativeEntry> entries;
  EXPECT_FALSE(channel_thresholds_changed(entries, index));
}

TEST(Adoption, RevisionAndTimeRules) {
  StatusModel m = external_model();
  ASSERT_TRUE(adopt_native_settings(m, configuration({source("a", 1)}), 7, 100));
  config::EditableConfig other = configuration({source("a", 1)});
  other.audio_quality.raise_ms = 6000;

  struct Case {
    const char* name;
    config::EditableConfig config;
    std::uint64_t revision;
    std::uint64_t time;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"lower revision", configuration({source("a", 1)}), 5, 100,
       "external settings revision regressed/reused"},
      {"same revision, other settings", other, 7, 100,
       "external settings revision regressed/reused"},
      {"time one less", configuration({source("a", 1)}), 8, 99, "configuration time regressed"},
      {"zero revision", configuration({source("a", 1)}), 0, 100, "zero external settings revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelState before(m);
    auto r = adopt_native_settings(m, c.config, c.revision, c.time);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_EQ(ModelState(m), before);
  }
  // An equal time passes, and so does the same revision with the same settings.
  EXPECT_TRUE(adopt_native_settings(m, configuration({source("a", 1)}), 7, 100));
  EXPECT_TRUE(adopt_native_settings(m, other, 8, 100));
}

TEST(Adoption, RefusalsBeforeAnyCheckOfTheConfiguration) {
  StatusModel local;
  local.occurrence_counter = test_support::run_counter();
  auto r = adopt_native_settings(local, configuration({source("a", 1)}), 1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "native model is locally owned");

  StatusModel m = external_model();
  m.pending_policy_transactions[1] = 4;
  const ModelState before(m);
  r = adopt_native_settings(m, configuration({source("a", 1)}), 1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "external policy transaction pending");
  EXPECT_EQ(ModelState(m), before);

  // The settings alone come before the whole document.
  m.pending_policy_transactions[1].reset();
  config::EditableConfig bad = configuration({source("a", 1)});
  bad.audio_quality.floor_dbfs = -10.0;
  bad.version = 2;
  r = adopt_native_settings(m, bad, 1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid live-analysis threshold");
  bad.audio_quality.floor_dbfs = -60.0;
  r = adopt_native_settings(m, bad, 1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unsupported configuration version");
  EXPECT_EQ(ModelState(m), before);
}

TEST(Adoption, EmptyConfigurationSkipsTheDocumentCheckAndRemovesEverything) {
  StatusModel m = external_model();
  ASSERT_TRUE(adopt_native_settings(m, configuration({source("a", 1), source("b", 2)}), 1, 10));
  config::EditableConfig empty = configuration({});
  // The document check would refuse a selection of a source that is not configured.
  empty.audio_quality.source_ids = {"ghost"};
  auto changes = adopt_native_settings(m, empty, 2, 10);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->removed, ElementsAre("a", "b"));
  EXPECT_THAT(changes->discarded, ElementsAre("a", "b"));
  EXPECT_TRUE(m.external_native_sources.empty());
  EXPECT_TRUE(m.native_source_order.empty());
}

TEST(Adoption, RemovalMustDropTheSourceFromTheSelectionUnderTheSameRevision) {
  StatusModel m = external_model();
  config::EditableConfig both = configuration({source("a", 1), source("b", 2)});
  both.audio_quality.source_ids = {"b"};
  ASSERT_TRUE(adopt_native_settings(m, both, 4, 10));

  config::EditableConfig without = configuration({source("a", 1)});
  without.audio_quality.source_ids = {};
  const ModelState before(m);
  // The emptied selection must also switch live analysis off.
  auto refused = adopt_native_settings(m, without, 4, 11, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "source removal must preserve the original settings revision and exact dependent "
            "cleanup");
  EXPECT_EQ(ModelState(m), before);
  without.audio_quality.enabled = false;
  refused = adopt_native_settings(m, without, 5, 11, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ModelState(m), before);

  bind(m.external_native_sources.at("a"), m);
  auto changes = adopt_native_settings(m, without, 4, 11, "b");
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_THAT(changes->removed, ElementsAre("b"));
  // Same revision: the surviving entry stays bound, while the settings are the new copy.
  EXPECT_TRUE(bound(m.external_native_sources.at("a")));
  ASSERT_TRUE(m.live_analysis);
  EXPECT_FALSE(m.live_analysis->enabled);
  EXPECT_EQ(m.external_settings_revision, 4u);

  StatusModel fresh = external_model();
  auto no_settings = adopt_native_settings(fresh, without, 4, 11, "b");
  ASSERT_FALSE(no_settings.has_value());
  EXPECT_EQ(no_settings.error(), "source removal requires original external settings");
}

TEST(Adoption, SettingsRevisionCheckTable) {
  LiveAnalysisSettings s;
  s.source_ids = {"a", "b", "a"};
  LiveAnalysisSettings other = s;
  other.raise_ms = 9000;
  const LiveAnalysisSettings without_a = without_source_entries(s, "a");
  EXPECT_THAT(without_a.source_ids, ElementsAre("b"));
  EXPECT_TRUE(without_a.enabled);
  EXPECT_FALSE(without_source_entries(without_a, "b").enabled);
  // Nothing removed: the switch is left as it was, even for an empty selection.
  EXPECT_TRUE(without_source_entries(LiveAnalysisSettings{}, "x").enabled);

  struct Case {
    const char* name;
    const LiveAnalysisSettings* current;
    const LiveAnalysisSettings& next;
    std::uint64_t next_revision;
    std::optional<std::string_view> removed;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"first settings", nullptr, s, 1, std::nullopt, ""},
      {"higher revision", &s, other, 8, std::nullopt, ""},
      {"same revision, same", &s, s, 7, std::nullopt, ""},
      {"same revision, other", &s, other, 7, std::nullopt,
       "external settings revision regressed/reused"},
      {"lower revision", &s, s, 6, std::nullopt, "external settings revision regressed/reused"},
      {"removal without settings", nullptr, s, 7, "a",
       "source removal requires original external settings"},
      {"removal, exact cleanup", &s, without_a, 7, "a", ""},
      {"removal, new revision", &s, without_a, 8, "a",
       "source removal must preserve the original settings revision and exact dependent "
       "cleanup"},
      {"removal, nothing cleaned", &s, s, 7, "a",
       "source removal must preserve the original settings revision and exact dependent "
       "cleanup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_external_settings_revision(7, c.current, c.next, c.next_revision, c.removed);
    EXPECT_EQ(r ? std::string() : r.error(), c.sentence);
  }
}

}  // namespace
}  // namespace model
