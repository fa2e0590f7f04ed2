#include "status/recorder_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/json.hpp"

namespace status {
namespace {

using nlohmann::json;

ViewRow view_row(int n, std::size_t filler = 0) {
  std::string ref = common::sha256_hex(std::to_string(n));
  json value = {{"view_ref", ref}, {"filler", std::string(filler, 'x')}};
  return ViewRow{ref, value};
}

TEST(RecorderViews, DisplayReference) {
  const std::string ref = display_reference("0123456789abcdef0123456789abcdef", "studio");
  EXPECT_TRUE(is_view_reference(ref));
  EXPECT_NE(ref, display_reference("0123456789abcdef0123456789abcdef", "studio2"));
  EXPECT_NE(ref, display_reference("f123456789abcdef0123456789abcdef", "studio"));
  // Each part is length-prefixed: moving a byte between parts changes the reference.
  EXPECT_NE(display_reference("ab", "c"), display_reference("a", "bc"));
  EXPECT_FALSE(is_view_reference(std::string(64, '0')));
  EXPECT_FALSE(is_view_reference(std::string(64, 'A')));
}

TEST(RecorderViews, PageBounds) {
  std::vector<ViewRow> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(view_row(i));
  auto page = observations_page(nine, false, {});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["rows"].size(), 8u);
  EXPECT_EQ((*page)["truncated"], true);
  EXPECT_EQ((*page)["schema_version"], 1);
  EXPECT_EQ((*page)["recording_replication"], false);
  auto details = pcm_details_page(nine, false, {});
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["rows"].size(), 8u);

  auto two = std::vector<ViewRow>{view_row(1), view_row(2)};
  page = observations_page(two, false, {});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["truncated"], false);

  // A duplicate reference fails the page; the published form is then the empty page.
  EXPECT_FALSE(observations_page({view_row(1), view_row(1)}, false, {}));
  EXPECT_FALSE(pcm_details_page({view_row(1), view_row(1)}, false, {}));
  EXPECT_EQ(empty_observations_page()["rows"], json::array());
  EXPECT_EQ(empty_observations_page()["truncated"], true);
  EXPECT_EQ(empty_pcm_details_page()["truncated"], true);

  // A row that fails its check fails the page.
  EXPECT_FALSE(observations_page(two, false, [](const json& row) {
    return row["view_ref"] == common::sha256_hex(std::string("2"));
  }));

  // Eight rows over 65,536 bytes lose rows from the end until the page fits.
  std::vector<ViewRow> heavy;
  for (int i = 0; i < 8; ++i) heavy.push_back(view_row(i, 12'000));
  for (auto* build : {&observations_page, &pcm_details_page}) {
    auto cut = (*build)(heavy, false, {});
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["rows"].size(), 5u);
    EXPECT_EQ((*cut)["truncated"], true);
    EXPECT_LE(common::dump_json_value(*cut).size(), kMaxViewPageBytes);
  }
}

json leg(const char* name) {
  return {{"leg", name},          {"availability", "captured"},
          {"state", "receiving"}, {"packet_age_ms", 3},
          {"packets", "100"},     {"accepted", "100"},
          {"duplicates", "0"},    {"invalid", "0"},
          {"late", "0"}};
}

json recorder_record() {
  return {{"legs", {leg("a"), leg("b")}},
          {"pcm",
           {{"availability", "captured"},
            {"current_at_sample", true},
            {"age_ms", 4},
            {"analytics_status", "current"}}},
          {"recording",
           {{"availability", "captured"},
            {"state", "recent_append"},
            {"current_write_evidence", true},
            {"matches_current_pcm", true},
            {"receipt_age_ms", 20},
            {"append", {{"frames", "480"}, {"bytes", "2880"}}},
            {"commit", nullptr},
            {"additional_outputs_omitted", false}}},
          {"clock",
           {{"pmc", {{"status", "locked"}, {"age_ms", 10}, {"measurement_age_ms", 10}}},
            {"pmc_alarm", nullptr},
            {"domain", 0},
            {"packet_observer",
             {{"status", "observing"},
              {"required", true},
              {"current_at_sample", true},
              {"evidence_valid_at_sample", true},
              {"age_ms", 5},
              {"active_alarms", json::array()},
              {"closed_coverage_complete", nullptr},
              {"cumulative_qualified_samples", "12"},
              {"rolling_cadence_available", false}}}}},
          {"packet_checks_per_leg", true},
          {"pcm_checks_post_merge", true},
          {"current_clock_health_not_assessed", true}};
}

json observation_row() {
  return {{"view_ref", common::sha256_hex(std::string("row"))},
          {"this_recorder", recorder_record()},
          {"paired_recorder",
           {{"state", "not_bound"},
            {"current_report", false},
            {"historical", false},
            {"known_age_lower_bound_ms", nullptr},
            {"network_transit_age_unknown", true},
            {"recorder", nullptr}}}};
}

json detail() {
  json channel = {{"channel", 1},
                  {"interval_rms", {{"availability", "measured"}, {"value", -20.0}}},
                  {"interval_sample_peak", {{"availability", "measured"}, {"value", -6.0}}}};
  return {{"status", "captured"},
          {"current_report", true},
          {"historical", false},
          {"known_age_lower_bound_ms", 0},
          {"network_transit_age_unknown", false},
          {"sample_rate", 48000},
          {"channels", 1},
          {"format", "L24"},
          {"analysis", nullptr},
          {"native_meter",
           {{"age_ms", 100},
            {"current", true},
            {"duration_ns", "100000000"},
            {"samples_per_channel", "4800"},
            {"coverage", {{"channels_total", 1}, {"channels_included", 1}, {"truncated", false}}},
            {"channels", json::array({channel})}}},
          {"windows_sample_aligned", false}};
}

json pcm_row() {
  return {{"source_view_ref", common::sha256_hex(std::string("row"))},
          {"this_recorder", detail()},
          {"paired_recorder", nullptr}};
}

TEST(RecorderViews, RowRules) {
  EXPECT_FALSE(observation_row_invalid(observation_row()));
  EXPECT_FALSE(pcm_details_row_invalid(pcm_row()));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  const std::vector<Case> observation_cases = {
      {"committed without a commit",
       [](json& r) {
         r["this_recorder"]["recording"]["state"] = "committed";
         r["this_recorder"]["recording"]["current_write_evidence"] = false;
       }},
      {"a peer in state current without a recorder",
       [](json& r) {
         r["paired_recorder"]["state"] = "current";
         r["paired_recorder"]["current_report"] = true;
         r["paired_recorder"]["known_age_lower_bound_ms"] = 5;
       }},
      {"an append of zero frames",
       [](json& r) { r["this_recorder"]["recording"]["append"]["frames"] = "0"; }},
      {"an age past the nanosecond range",
       [](json& r) { r["this_recorder"]["pcm"]["age_ms"] = 18446744073710u; }},
      {"a counter with a leading zero",
       [](json& r) { r["this_recorder"]["legs"][0]["packets"] = "0100"; }},
      {"legs out of order",
       [](json& r) { std::swap(r["this_recorder"]["legs"][0], r["this_recorder"]["legs"][1]); }},
      {"an extra member", [](json& r) { r["this_recorder"]["extra"] = 1; }},
      {"evidence without matching PCM",
       [](json& r) { r["this_recorder"]["recording"]["matches_current_pcm"] = false; }},
      {"a historical peer still current",
       [](json& r) {
         r["paired_recorder"]["state"] = "stale";
         r["paired_recorder"]["historical"] = true;
         r["paired_recorder"]["recorder"] = recorder_record();
       }},
  };
  for (const Case& c : observation_cases) {
    json row = observation_row();
    c.change(row);
    EXPECT_TRUE(observation_row_invalid(row)) << c.name;
  }
  json five = pcm_row();
  five["this_recorder"]["native_meter"]["samples_per_channel"] = "4801";
  EXPECT_TRUE(pcm_details_row_invalid(five));
  json both = pcm_row();
  both["this_recorder"]["historical"] = true;
  EXPECT_TRUE(pcm_details_row_invalid(both));
  json stale = pcm_row();
  stale["this_recorder"]["native_meter"]["age_ms"] = 501;
  EXPECT_TRUE(pcm_details_row_invalid(stale));

  // A row that breaks a rule fails the whole page.
  json committed = observation_row();
  committed["this_recorder"]["recording"]["state"] = "committed";
  committed["this_recorder"]["recording"]["current_write_evidence"] = false;
  EXPECT_FALSE(observations_page({ViewRow{committed["view_ref"], committed}}, false,
                                 observation_row_invalid));
  EXPECT_TRUE(observations_page({ViewRow{observation_row()["view_ref"], observation_row()}}, false,
                                observation_row_invalid));
}

}  // namespace
}  // namespace status
