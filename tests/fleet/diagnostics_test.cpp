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

}  // namespace
}  // namespace fleet
