#include "server/live_task.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live/hub.hpp"
#include "server/monitor_service.hpp"
#include "status/recorder_views.hpp"
#include "support/model_fixtures.hpp"

namespace server {
namespace {

using nlohmann::json;

const std::string kTaskIncarnation = "fedcba9876543210fedcba9876543210";

LiveTaskInputs task_inputs(std::size_t sources) {
  LiveTaskInputs in;
  in.hub = live::Hub::create(kTaskIncarnation);
  in.state = status::make_monitor_state();
  for (std::size_t i = 0; i < sources; ++i)
    in.state->state.configured_sources.push_back(
        test_support::native_source("s" + std::to_string(i)));
  in.state->state.model = test_support::model_with(in.state->state.configured_sources);
  in.process_incarnation = kTaskIncarnation;
  in.started_at_uptime_ns = 5'000'000'000;
  in.build = status::BuildFacts{"0.1.0-test", std::string(40, 'b'), 10, 100};
  return in;
}

TEST(LiveStateTask, UptimeOnOneClock) {
  EXPECT_EQ(uptime_ms(5'000'000'000, 5'000'000'000), 0u);
  EXPECT_EQ(uptime_ms(7'345'999'999, 5'000'000'000), 2345u);
  EXPECT_EQ(uptime_ms(4'000'000'000, 5'000'000'000), 0u) << "a reading before the start";
}

TEST(LiveStateTask, RowSourcesStopAtEight) {
  auto in = task_inputs(12);
  bool truncated = false;
  auto rows = view_row_sources(in.state->state, truncated);
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_TRUE(truncated);
  auto few = task_inputs(3);
  EXPECT_EQ(view_row_sources(few.state->state, truncated).size(), 3u);
  EXPECT_FALSE(truncated);
}

TEST(LiveStateTask, SampledDocumentIsPublishable) {
  auto in = task_inputs(12);
  json doc = sample_state_document(in, {}, 6'500'000'000);
  EXPECT_EQ(doc["uptime_ms"], 1500);
  EXPECT_EQ(doc["recording_output_observation_revision"], "0");
  EXPECT_EQ(doc["bridge"]["available"], false);
  ASSERT_EQ(doc["sources"].size(), 12u);
  EXPECT_EQ(doc["sources"][0]["recorder_view_ref"],
            status::display_reference(kTaskIncarnation, "s0"));
  // Without a recorder no row can be built: empty pages, truncated.
  EXPECT_EQ(doc["recorder_observations"]["rows"], json::array());
  EXPECT_EQ(doc["recorder_observations"]["truncated"], true);
  EXPECT_EQ(doc["recorder_pcm_details"]["truncated"], true);
  EXPECT_EQ(doc["node_roles"], nullptr) << "no node roles view in these inputs";
  EXPECT_TRUE(in.hub->publish(std::move(doc), in.hub->now()));
  in.node_roles = [] { return json{{"revision", "3"}}; };
  EXPECT_EQ(sample_state_document(in, {}, 6'500'000'000)["node_roles"]["revision"], "3");

  auto none = task_inputs(0);
  json empty = sample_state_document(none, {}, 6'500'000'000);
  EXPECT_EQ(empty["recorder_observations"]["truncated"], false);
  EXPECT_EQ(empty["recorder_pcm_details"]["rows"], json::array());
  EXPECT_TRUE(none.hub->publish(std::move(empty), none.hub->now()))
      << "a node without sources publishes too";
}

TEST(LiveStateTask, ProcessIncarnation) {
  EXPECT_EQ(process_incarnation_from(std::string(kTaskIncarnation)), kTaskIncarnation);
  EXPECT_EQ(process_incarnation_from(std::string(32, '0')).error(),
            "alarm process incarnation must be nonzero");
  EXPECT_EQ(
      process_incarnation_from(common::io_failure(common::other_io_error("no entropy"))).error(),
      "gateway incarnation randomness unavailable");
}

}  // namespace
}  // namespace server
