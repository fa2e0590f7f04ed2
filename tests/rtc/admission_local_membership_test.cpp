// Membership admission on the control thread: prepared runs and their generations, the plan of
// additions and removals against the manifest, the commit of a single removal, and the sizing of
// an addition's records.
#include "rtc/admission_local_membership.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/config_documents.hpp"

namespace admission_local_membership_test {
namespace {

config::SourceConfig membership_source(const std::string& id, bool enabled = true,
                                       std::uint64_t channels = 2) {
  config::SourceConfig s =
      test_support::config_with_sources({test_support::source_json(id)}).sources.at(0);
  s.enabled = enabled;
  s.channels = channels;
  return s;
}

std::string identity32(char c) { return std::string(rtc::kNativeIdentityBytes, c); }

rtc::AdmissionCoordinator coordinator_of(std::vector<config::SourceConfig> sources,
                                         std::uint64_t revision = 5) {
  rtc::AdmissionCoordinator c;
  rtc::admit_manifest(c, revision, std::move(sources));
  return c;
}

TEST(AdmissionLocalMembership, PreparedRunsTakeSuccessiveGenerations) {
  auto c = coordinator_of({membership_source("a"), membership_source("b")});
  rtc::PreparedRun run{"a", identity32('1'), 5};
  auto first = rtc::admit_prepared_run(c, run);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  auto second = rtc::admit_prepared_run(c, run);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->epoch, first->epoch);
  EXPECT_EQ(c.generations.at("a"), 2u);
}

TEST(AdmissionLocalMembership, PreparedRunRefusals) {
  struct Case {
    const char* name;
    std::function<void(rtc::AdmissionCoordinator&, rtc::PreparedRun&)> arrange;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"terminal", [](auto& c, auto&) { c.terminal_shutdown = true; },
       "original admission is in terminal shutdown; no capacity reuse"},
      {"staging", [](auto& c, auto&) { c.transaction_active = true; },
       "global dormant staging outstanding"},
      {"no manifest", [](auto& c, auto&) { c.manifest.reset(); }, "aggregate admission missing"},
      {"revoked", [](auto& c, auto&) { c.liveness->store(0); }, "source/run not admitted"},
      {"not a member", [](auto&, auto& r) { r.source_id = "z"; }, "source/run not admitted"},
      {"disabled", [](auto&, auto& r) { r.source_id = "off"; }, "source/run not admitted"},
      {"other revision", [](auto&, auto& r) { r.revision = 4; }, "source/run not admitted"},
      {"retired", [](auto&, auto& r) { r.retired->store(true); }, "source/run not admitted"},
      {"short identity", [](auto&, auto& r) { r.native_identity.pop_back(); },
       "prepared run identity length"},
      {"epoch at its end",
       [](auto& c, auto&) {
         c.epochs["a"] = std::make_shared<std::atomic<std::uint64_t>>(
             std::numeric_limits<std::uint64_t>::max());
       },
       "source generation exhausted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = coordinator_of({membership_source("a"), membership_source("off", false)});
    rtc::PreparedRun run{"a", identity32('1'), 5};
    k.arrange(c, run);
    const auto generations = c.generations;
    auto out = rtc::admit_prepared_run(c, run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), k.text);
    EXPECT_EQ(c.generations, generations);
  }
}

TEST(AdmissionLocalMembership, PlanOfOneAdditionAndOneRemoval) {
  auto c = coordinator_of({membership_source("a"), membership_source("b")});
  c.epochs["b"] = std::make_shared<std::atomic<std::uint64_t>>(3);
  c.generations["b"] = 3;
  rtc::AdditionContext add{"n", identity32('9'), 6};
  auto plan = rtc::plan_membership(
      c, 6, {membership_source("a"), membership_source("n", true, 4)}, {add});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->channels, 6u);
  ASSERT_EQ(plan->removals.size(), 1u);
  EXPECT_EQ(plan->removals[0].source_id, "b");
  EXPECT_EQ(plan->removals[0].new_generation, 4u);
  ASSERT_EQ(plan->additions.size(), 1u);
  EXPECT_EQ(plan->generations.at("n"), 1u);
  EXPECT_EQ(plan->epochs.at("n")->load(), 0u);
  // The coordinator itself is unchanged.
  EXPECT_FALSE(c.epochs.contains("n"));
  EXPECT_EQ(c.revision, 5u);
}

TEST(AdmissionLocalMembership, PlanRefusals) {
  const auto base = [] {
    auto c = coordinator_of({membership_source("a"), membership_source("b")});
    for (const char* id : {"a", "b"}) {
      c.epochs[id] = std::make_shared<std::atomic<std::uint64_t>>(1);
      c.generations[id] = 1;
    }
    return c;
  };
  struct Case {
    const char* name;
    std::vector<config::SourceConfig> next;
    std::vector<rtc::AdditionContext> additions;
    std::function<void(rtc::AdmissionCoordinator&)> arrange;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"same set with a context", {membership_source("a"), membership_source("b")},
       {{"x", identity32('1'), 6}}, nullptr, "membership actual addition set/count differs"},
      {"duplicate", {membership_source("a"), membership_source("a")}, {}, nullptr,
       "membership actual enabled declarations invalid/duplicate"},
      {"survivor changed", {membership_source("a", true, 8), membership_source("b")}, {}, nullptr,
       "membership survivor full declaration changed"},
      {"removed without epoch", {membership_source("a")}, {},
       [](auto& c) { c.epochs.erase("b"); }, "removed source original epoch absent"},
      {"removed without binding", {membership_source("a")}, {},
       [](auto& c) { c.generations.erase("b"); }, "removed source original binding absent"},
      {"removed at its last epoch", {membership_source("a")}, {},
       [](auto& c) { c.generations["b"] = std::numeric_limits<std::uint64_t>::max(); },
       "removed source epoch exhausted"},
      {"addition for another revision",
       {membership_source("a"), membership_source("b"), membership_source("n")},
       {{"n", identity32('1'), 7}}, nullptr,
       "addition native identity is duplicate/foreign/unretired"},
      {"addition still holding an epoch",
       {membership_source("a"), membership_source("b"), membership_source("n")},
       {{"n", identity32('1'), 6}},
       [](auto& c) { c.epochs["n"] = std::make_shared<std::atomic<std::uint64_t>>(2); },
       "addition native identity is duplicate/foreign/unretired"},
      {"addition identity length",
       {membership_source("a"), membership_source("b"), membership_source("n")},
       {{"n", "short", 6}}, nullptr, "addition native run length"},
      {"no manifest", {membership_source("a")}, {}, [](auto& c) { c.manifest.reset(); },
       "membership original manifest missing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = base();
    if (k.arrange) k.arrange(c);
    auto plan = rtc::plan_membership(c, 6, k.next, k.additions);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), k.text);
  }
}

TEST(AdmissionLocalMembership, DisabledSourceIsPlannedAsRemoval) {
  auto c = coordinator_of({membership_source("a"), membership_source("b")});
  for (const char* id : {"a", "b"}) {
    c.epochs[id] = std::make_shared<std::atomic<std::uint64_t>>(1);
    c.generations[id] = 1;
  }
  auto plan =
      rtc::plan_membership(c, 6, {membership_source("a"), membership_source("b", false)}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->removals.size(), 1u);
  EXPECT_EQ(plan->removals[0].source_id, "b");
}

TEST(AdmissionLocalMembership, SingleRemoval) {
  const auto a = membership_source("a"), b = membership_source("b"), c3 = membership_source("c");
  {
    auto c = coordinator_of({a, b, c3});
    auto out = rtc::commit_single_removal(c, "b", 5, 6, {a, c3});
    ASSERT_TRUE(std::holds_alternative<rtc::RemovalCommitted>(out));
    EXPECT_EQ(c.revision, 6u);
    EXPECT_FALSE(c.membership.contains("b"));
    // Asked again, the coordinator is already there: committed with the live-binding text.
    auto again = rtc::commit_single_removal(c, "b", 5, 6, {a, c3},
                                            [] { return std::optional<std::string>("live"); });
    ASSERT_TRUE(std::holds_alternative<rtc::RemovalCommitted>(again));
    EXPECT_EQ(std::get<rtc::RemovalCommitted>(again).note, "live");
  }
  struct Case {
    const char* name;
    std::uint64_t expected, next;
    std::vector<config::SourceConfig> declarations;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"stale revision", 4, 6, {a, c3}, "original removal revision conflict"},
      {"not newer", 5, 5, {a, c3}, "original removal revision conflict"},
      {"survivors reordered", 5, 6, {c3, a}, "removal changes survivor declaration/order or omits original source"},
      {"two removed", 5, 6, {a}, "removal changes survivor declaration/order or omits original source"},
      {"survivor changed", 5, 6, {membership_source("a", true, 6), c3},
       "removal changes survivor declaration/order or omits original source"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = coordinator_of({a, b, c3});
    auto out = rtc::commit_single_removal(c, "b", k.expected, k.next, k.declarations);
    ASSERT_TRUE(std::holds_alternative<rtc::RemovalRefused>(out));
    EXPECT_EQ(std::get<rtc::RemovalRefused>(out).text, k.text);
    EXPECT_EQ(c.revision, 5u);
  }
  {
    auto c = coordinator_of({a, b, c3});
    auto out = rtc::commit_single_removal(c, "b", 5, 6, {a, c3},
                                          [] { return std::optional<std::string>("foreign admission binding"); });
    ASSERT_TRUE(std::holds_alternative<rtc::RemovalRefused>(out));
    EXPECT_EQ(std::get<rtc::RemovalRefused>(out).text, "foreign admission binding");
  }
  {
    rtc::AdmissionCoordinator none;
    auto out = rtc::commit_single_removal(none, "b", 5, 6, {});
    EXPECT_EQ(std::get<rtc::RemovalRefused>(out).text, "original manifest absent");
  }
}

TEST(AdmissionLocalMembership, AdditionRecordsSize) {
  EXPECT_EQ(rtc::addition_records_size(0, 0, 0).value(),
            rtc::kAdditionFixedRecordBytes + rtc::kAdditionReserveBytes);
  EXPECT_EQ(rtc::addition_records_size(2, 3, 1).value(),
            2 * rtc::kAdditionSlotRecordBytes + rtc::kAdditionFixedRecordBytes +
                3 * rtc::kAdditionEventRecordBytes + rtc::kAdditionNativeRecordBytes +
                rtc::kAdditionReserveBytes);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(rtc::addition_records_size(max, 0, 0).error(), "membership slots overflow");
  EXPECT_EQ(rtc::addition_records_size(0, max / 64, max / 256).error(),
            "membership records overflow");
}

}  // namespace
}  // namespace admission_local_membership_test
