// Occurrence custody snapshot against a scripted runtime: the thread check first, the order of
// the refusals, the reservation, and the custody checks after the origins are built.
#include "rtc/custody.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace {

struct Runtime final : rtc::CustodyRuntime {
  std::thread::id thread = std::this_thread::get_id();
  bool is_quiet = true;
  std::map<std::string, rtc::LiveSourceRow> rows;
  std::map<std::string, std::string> priors;
  bool capturing = false;
  int prepared = 0;
  std::vector<rtc::OccurrenceOrigin> started;

  std::thread::id coordinator_thread() const override { return thread; }
  std::expected<void, std::string> prepare_outputs() override {
    ++prepared;
    return {};
  }
  bool quiet() const override { return is_quiet; }
  std::optional<rtc::LiveSourceRow> live_row(const std::string& id) const override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  bool capturing_or_other_selection(const std::string&) const override { return capturing; }
  std::optional<std::string> adopted_prior(const std::string& id) const override {
    auto it = priors.find(id);
    if (it == priors.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> start_capture(std::vector<rtc::OccurrenceOrigin> origins,
                                                 std::vector<rtc::OccurrenceReceipt>) override {
    started = std::move(origins);
    return {};
  }
};

rtc::OccurrenceRequest two_sources() {
  rtc::OccurrenceRequest r;
  r.selection = {{"a", true, std::nullopt, {10, 20, 30}}, {"b", false, "prior-1", {1, 2, 3}}};
  r.named = {"a", "b"};
  r.fixed_overhead = 496;
  return r;
}

Runtime live_runtime() {
  Runtime rt;
  rt.rows = {{"a", {"a", 1}}, {"b", {"b", 2}}};
  rt.priors = {{"b", "prior-1"}};
  return rt;
}

TEST(OccurrenceCustody, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Runtime&, rtc::OccurrenceRequest&)> change;
    std::string text;  // empty: started
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, ""},
      {"not quiet", [](Runtime& rt, auto&) { rt.is_quiet = false; },
       "source operations must settle before occurrence custody snapshot"},
      {"no live row", [](Runtime& rt, auto&) { rt.rows.erase("b"); },
       "selected occurrence source has no original live row"},
      {"neither setup nor prior",
       [](auto&, rtc::OccurrenceRequest& r) {
         for (auto& s : r.selection) {
           s.explicit_setup = false;
           s.adopted_prior.reset();
         }
       },
       "occurrence requires explicit initial setup or exact adopted prior for every source"},
      {"empty selection", [](auto&, rtc::OccurrenceRequest& r) { r.selection.clear(); },
       "occurrence live selection empty"},
      {"reservation overflow",
       [](auto&, rtc::OccurrenceRequest& r) { r.selection[0].allocation[0] = UINT64_MAX; },
       "occurrence origin backing overflow"},
      {"capturing", [](Runtime& rt, auto&) { rt.capturing = true; },
       "occurrence custody contains active capture or different selection"},
      {"prior changed", [](Runtime& rt, auto&) { rt.priors["b"] = "prior-2"; },
       "occurrence adopted prior changed"},
  };
  for (const Case& c : cases) {
    Runtime rt = live_runtime();
    rtc::OccurrenceRequest r = two_sources();
    c.change(rt, r);
    auto got = rtc::snapshot_occurrence_custody(rt, r);
    if (c.text.empty()) {
      EXPECT_TRUE(got) << c.name;
      EXPECT_EQ(rt.started.size(), 2u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.text) << c.name;
      EXPECT_TRUE(rt.started.empty()) << c.name;
    }
  }
  EXPECT_EQ(std::string("occurrence requires explicit initial setup or exact adopted prior for "
                        "every source")
                .size(),
            82u);
}

TEST(OccurrenceCustody, OtherThreadFailsBeforeReading) {
  Runtime rt = live_runtime();
  rt.thread = std::thread::id();  // no thread
  auto got = rtc::snapshot_occurrence_custody(rt, two_sources());
  EXPECT_EQ(got.error(), "local Admission coordinator moved threads");
  EXPECT_EQ(rt.prepared, 0);
}

}  // namespace
