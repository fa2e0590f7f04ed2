// The recorder observation member of paired-recorder rows.
#include "fleet_sessions/recorder_observation.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/bounded_json.hpp"

namespace fleet_sessions {
namespace {

RecorderAudioObservation captured() {
  RecorderAudioObservation o;
  o.status = {R"("captured")"};
  o.current_report = true;
  o.historical = false;
  o.known_age_lower_bound_ms = 1500;
  o.network_transit_age_unknown = true;
  o.sample_rate = 48000;
  o.channels = 2;
  o.format = config::PcmFormat::L24;
  o.analysis = {R"({"age_ms":12,"current":true})"};
  o.windows_sample_aligned = true;
  return o;
}

TEST(RecorderObservationMember, RowWithAndWithoutAPairedObservation) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter row(sink);
  row.begin_object().key("source_id").string("src-1");
  ASSERT_TRUE(write_recorder_observation_member(row, "this_recorder", captured()));
  ASSERT_TRUE(write_recorder_observation_member(row, "paired_recorder", std::nullopt));
  row.end_object();
  EXPECT_EQ(text,
            R"({"source_id":"src-1","this_recorder":{"status":"captured","current_report":true,)"
            R"("historical":false,"known_age_lower_bound_ms":1500,)"
            R"("network_transit_age_unknown":true,"sample_rate":48000,"channels":2,)"
            R"("format":"L24","analysis":{"age_ms":12,"current":true},"native_meter":null,)"
            R"("windows_sample_aligned":true},"paired_recorder":null})");

  std::string first;
  common::StringSink first_sink(first);
  common::JsonWriter alone(first_sink);
  alone.begin_object();
  ASSERT_TRUE(write_recorder_observation_member(alone, "paired_recorder", std::nullopt));
  alone.end_object();
  EXPECT_EQ(first, R"({"paired_recorder":null})");  // no comma before the first member
}

TEST(RecorderObservationMember, AWriterThatRefusesFailsTheMember) {
  common::JsonByteBudget budget(40);
  common::JsonWriter row(budget);
  row.begin_object();
  EXPECT_FALSE(write_recorder_observation_member(row, "this_recorder", captured()));
}

}  // namespace
}  // namespace fleet_sessions
