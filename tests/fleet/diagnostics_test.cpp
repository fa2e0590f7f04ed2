#include "fleet/diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/model_fixtures.hpp"

namespace fleet {
namespace {

constexpr std::uint64_t kDiagNow = 70'000'000'000;
const std::string kDiagRun = "0123456789abcdef0123456789abcdef";

model::ExternalNativeEntry bound_entry(std::string_view id, std::string label) {
  model::ExternalNativeEntry entry;
  config::SourceConfig config = test_support::native_source(id);
  config.label = std::move(label);
  entry.preferred = notifications::build_native_detectors(config, test_support::run_counter());
  test_support::observe_at(*entry.preferred, kDiagNow);
  entry.preferred->engine_run = kDiagRun;
  entry.preferred->stream_identity = model::StreamIdentity{.engine_run = 1, .stream_generation = 4};
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.binding_engine_run = kDiagRun;
  entry.retired = false;
  return entry;
}

TEST(LocalDefinition, NativeSourcesFirstSoftwareNever) {
  model::StatusModel m = test_support::model_with({test_support::native_source("a")});
  m.external_native_sources.emplace("a", bound_entry("a", "External"));
  m.external_native_sources.emplace("e", bound_entry("e", "External"));
  model::SoftwareSource s;
  s.source_id = "sw";
  m.software_sources.emplace("sw", std::move(s));
  const std::optional<model::SourceView> a = find_local_definition(m, "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->external());
  EXPECT_EQ(a->config().label, "Studio");
  const std::optional<model::SourceView> e = find_local_definition(m, "e");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->external());
  EXPECT_EQ(e->source_id, "e");
  EXPECT_EQ(e->engine_run(), std::optional<std::string_view>(kDiagRun));
  EXPECT_FALSE(find_local_definition(m, "sw"));
  EXPECT_FALSE(find_local_definition(m, "nope"));
}

struct VariantCase {
  const char* name;
  std::function<void(model::ExternalNativeEntry&)> change;
  bool retired_variant;
  bool flag_is_entrys;
};

TEST(LocalDefinition, ExternalViewVariants) {
  const std::vector<VariantCase> cases{
      {"bound", [](auto&) {}, false, true},
      {"no retirement flag", [](auto& e) { e.retirement_flag.reset(); }, true, false},
      {"flag already set", [](auto& e) { e.retirement_flag->store(true); }, true, true},
      {"entry's own retired marker", [](auto& e) { e.retired = true; }, true, true},
      {"no current binding", [](auto& e) { e.binding_engine_run.reset(); }, false, false},
      {"fallback only",
       [](auto& e) {
         e.fallback = std::move(e.preferred);
         e.preferred.reset();
       },
       false, true},
      {"no definition",
       [](auto& e) {
         e.preferred.reset();
         e.fallback.reset();
       },
       true, true},
  };
  for (const VariantCase& c : cases) {
    model::ExternalNativeEntry entry = bound_entry("e", "External");
    c.change(entry);
    const model::SourceView view = external_native_definition("e", entry);
    EXPECT_EQ(!view.telemetry_mark().has_value(), c.retired_variant) << c.name;
    EXPECT_EQ(view.stale(), c.retired_variant) << c.name;
    EXPECT_EQ(!view.engine_run().has_value(),
              c.retired_variant || (!entry.preferred && !entry.fallback))
        << c.name;
    EXPECT_NE(view.retired_mark, nullptr) << c.name;
    EXPECT_EQ(view.retired_mark == entry.retirement_flag.get(), c.flag_is_entrys) << c.name;
  }
  // The fallback is used only without a preferred definition.
  model::ExternalNativeEntry both = bound_entry("e", "Preferred");
  both.fallback = *bound_entry("e", "Fallback").preferred;
  EXPECT_EQ(external_native_definition("e", both).config().label, "Preferred");
}

TEST(StableRetirements, SecondRunOnlyWhenAFlagFlips) {
  model::StatusModel m;
  auto shared = std::make_shared<std::atomic<bool>>(false);
  for (std::string id : {"a", "b"}) {
    model::ExternalNativeEntry entry = bound_entry(id, "X");
    entry.retirement_flag = shared;  // one flag shared by two entries counts once
    m.external_native_sources.emplace(id, std::move(entry));
  }
  int runs = 0;
  int result = with_stable_retirements(m, [&] { return ++runs; });
  EXPECT_EQ(result, 1);
  runs = 0;
  result = with_stable_retirements(m, [&] {
    shared->store(true);
    return ++runs;
  });
  EXPECT_EQ(result, 2);  // the second run's result, without a further check
  runs = 0;
  result = with_stable_retirements(m, [&] { return ++runs; });
  EXPECT_EQ(result, 1);  // a flag already set is no reason to run again

  model::StatusModel none;
  runs = 0;
  EXPECT_EQ(with_stable_retirements(none, [&] { return ++runs; }), 1);
}

// A native source of the model with a valid PCM identity, observed at kDiagNow.
model::StatusModel model_with_pcm(std::string_view id) {
  model::StatusModel m = test_support::model_with({test_support::native_source(id)});
  model::NativeSourceModel& s = m.native_sources.at(std::string(id));
  test_support::observe_at(s, kDiagNow);
  s.engine_run = kDiagRun;
  s.pcm_epoch = 9;
  return m;
}

TEST(LocalDefinitionReads, ReadGivesTheIdentityOfEnabledUnretiredSources) {
  model::StatusModel m = model_with_pcm("a");
  EXPECT_EQ(read_local_definition(m, "a"), (LocalPcmIdentity{kDiagRun, 9}));
  EXPECT_TRUE(local_definition_matches(m, "a", kDiagRun, 9));
  EXPECT_FALSE(local_definition_matches(m, "a", kDiagRun, 8));
  EXPECT_FALSE(local_definition_matches(m, "a", "0123456789abcdef0123456789abcdee", 9));

  struct Case {
    const char* name;
    std::function<void(model::NativeSourceModel&)> change;
  };
  const std::vector<Case> cases{
      {"disabled", [](auto& s) { s.config.enabled = false; }},
      {"no engine run", [](auto& s) { s.engine_run.reset(); }},
      {"no epoch", [](auto& s) { s.pcm_epoch.reset(); }},
      {"upper-case engine run", [](auto& s) { s.engine_run = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"short engine run", [](auto& s) { s.engine_run = "0123456789abcdef0123456789abcde"; }},
  };
  for (const Case& c : cases) {
    model::StatusModel changed = model_with_pcm("a");
    c.change(changed.native_sources.at("a"));
    EXPECT_FALSE(read_local_definition(changed, "a")) << c.name;
    EXPECT_FALSE(local_definition_matches(changed, "a", kDiagRun, 9)) << c.name;
  }
  EXPECT_FALSE(read_local_definition(m, "nope"));
}

TEST(LocalDefinitionReads, ExternalEntriesAndSoftwareSources) {
  model::StatusModel m;
  model::ExternalNativeEntry bound = bound_entry("e", "External");
  bound.preferred->pcm_epoch = 3;
  m.external_native_sources.emplace("e", bound);
  EXPECT_EQ(read_local_definition(m, "e"), (LocalPcmIdentity{kDiagRun, 3}));
  EXPECT_TRUE(evaluate_local_definitions(m, "e", kDiagNow));

  // Without a retirement flag the entry is the retired variant: no identity, no current PCM.
  model::ExternalNativeEntry unflagged = bound;
  unflagged.retirement_flag.reset();
  m.external_native_sources.insert_or_assign("e", unflagged);
  EXPECT_FALSE(read_local_definition(m, "e"));
  EXPECT_FALSE(evaluate_local_definitions(m, "e", kDiagNow));

  // A flag raised before the read gives nothing, and no second run is needed for it.
  m.external_native_sources.insert_or_assign("e", bound);
  m.external_native_sources.at("e").retirement_flag->store(true);
  EXPECT_FALSE(read_local_definition(m, "e"));
  EXPECT_FALSE(local_definition_matches(m, "e", kDiagRun, 3));

  model::SoftwareSource software;
  software.source_id = "sw";
  m.software_sources.emplace("sw", std::move(software));
  EXPECT_FALSE(read_local_definition(m, "sw"));
  EXPECT_FALSE(evaluate_local_definitions(m, "sw", kDiagNow));

  // Native entries come first, then external ones, each in key order.
  model::StatusModel both = test_support::model_with(
      {test_support::native_source("n2"), test_support::native_source("n1")});
  both.external_native_sources.emplace("x", bound_entry("x", "X"));
  std::vector<std::string_view> ids;
  for (const model::SourceView& view : local_definition_entries(both))
    ids.push_back(view.source_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"n1", "n2", "x"}));
}

TEST(LocalDefinitionReads, LocalPcmFreshnessEdges) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    std::function<void(model::NativeSourceModel&)> change;
    std::uint64_t now;
    bool current;
  };
  const std::vector<Case> cases{
      {"observed now", [](auto&) {}, kDiagNow, true},
      {"telemetry exactly 3 s old", [](auto& s) { s.telemetry_ns = kDiagNow - 3 * kSecond; },
       kDiagNow, true},
      {"telemetry 3 s and 1 ns old", [](auto& s) { s.telemetry_ns = kDiagNow - 3 * kSecond - 1; },
       kDiagNow, false},
      {"packet exactly 500 ms old", [](auto& s) { s.last_packet_ns = kDiagNow - 500'000'000; },
       kDiagNow, true},
      {"packet 500,000,001 ns old", [](auto& s) { s.last_packet_ns = kDiagNow - 500'000'001; },
       kDiagNow, false},
      {"PCM 500,000,001 ns old", [](auto& s) { s.pcm_ns = kDiagNow - 500'000'001; }, kDiagNow,
       false},
      {"telemetry after now", [](auto& s) { s.telemetry_ns = kDiagNow + 1; }, kDiagNow, false},
      {"PCM after now", [](auto& s) { s.pcm_ns = kDiagNow + 1; }, kDiagNow, false},
      {"no packet", [](auto& s) { s.last_packet_ns.reset(); }, kDiagNow, false},
      {"stale", [](auto& s) { s.stale = true; }, kDiagNow, false},
      {"a channel not valid", [](auto& s) { s.channel_meters[1].fresh = false; }, kDiagNow, false},
      {"no channels", [](auto& s) { s.channel_meters.clear(); }, kDiagNow, true},
      {"analysis only", [](auto& s) { s.config.analysis = config::AnalysisConfig{}; }, kDiagNow,
       false},
  };
  for (const Case& c : cases) {
    model::StatusModel m = model_with_pcm("a");
    c.change(m.native_sources.at("a"));
    EXPECT_EQ(local_pcm_is_current(m, "a", c.now), c.current) << c.name;
    EXPECT_EQ(evaluate_local_definitions(m, "a", c.now), c.current) << c.name;
  }
}

}  // namespace
}  // namespace fleet
