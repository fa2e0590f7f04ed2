#include "status/source_facts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/model_fixtures.hpp"

namespace status {
namespace {

using nlohmann::json;

constexpr std::uint64_t kFactsNow = 50'000'000'000;
const std::string kFactsRun = "00112233445566778899aabbccddeeff";

// Source "a" with current shared PCM (engine run kFactsRun, epoch 6).
MonitorState facts_state() {
  MonitorState s;
  s.configured_sources = {test_support::native_source("a")};
  s.model = test_support::model_with(s.configured_sources);
  model::NativeSourceModel& m = s.model.native_sources.at("a");
  test_support::observe_at(m, kFactsNow);
  m.engine_run = kFactsRun;
  m.pcm_epoch = 4;
  s.supervision["a"] = {{"state", "running"}, {"shared_pcm_available", true}, {"pcm_error", ""}};
  EngineRunEntry entry;
  entry.engine_run = kFactsRun;
  entry.pcm_epoch = 6;
  entry.pcm = SharedPcmStatus{true, 0, kFactsNow - 3'000'000, config::PcmFormat::L16, 48000, 2};
  s.engine_runs["a"] = entry;
  return s;
}

json pcm_element() {
  return {{"output_id", "pcm"},
          {"state", "recent_append"},
          {"current_write_evidence", true},
          {"receipt_age_ms", 12},
          {"writer_session_id", "w1"},
          {"writer_generation", "3"},
          {"receiver_run_id", kFactsRun},
          {"pcm_epoch", "6"},
          {"recent_append", {{"frames", "480"}, {"bytes", "2880"}, {"exclusive_endpoint", "0"}}}};
}

RecorderObservations observed(json element, json all = json::object()) {
  RecorderObservations o;
  o.pcm = json{{"observer_available", true},
               {"observation_instance_id", "inst"},
               {"observations", json::array({std::move(element)})}};
  o.all = std::move(all);
  return o;
}

TEST(SourceFacts, CurrentPcmAndMatchingRecording) {
  MonitorState s = facts_state();
  auto facts = fill_source_facts(s, s.configured_sources[0], observed(pcm_element()), kFactsNow);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->pcm.current);
  EXPECT_EQ(facts->pcm.age_ms, 3u);
  EXPECT_EQ(facts->pcm.pcm_epoch, 6u);
  EXPECT_EQ(facts->pcm.engine_run, kFactsRun);
  EXPECT_EQ(facts->pcm.channels, 2);
  const RecordingFacts& r = facts->recording;
  EXPECT_EQ(r.availability, ObservationAvailability::Observed);
  EXPECT_EQ(r.state, RecorderOutputState::RecentAppend);
  EXPECT_TRUE(r.matches_current_pcm);
  EXPECT_TRUE(r.current_write_evidence);
  EXPECT_EQ(r.observation_instance_id, "inst");
  EXPECT_EQ(r.writer_generation, 3u);
  EXPECT_EQ(r.receipt_age_ms, 12u);
  ASSERT_TRUE(r.append);
  EXPECT_EQ(r.append->frames, 480u);
}

TEST(SourceFacts, RecordingEdgeCases) {
  using Element = std::function<void(json&)>;
  using Documents = std::function<void(RecorderObservations&)>;
  const Element same = [](json&) {};
  const Documents kept = [](RecorderObservations&) {};
  struct Case {
    const char* name;
    Element element;
    Documents documents;
    std::function<void(const RecordingFacts&)> check;
  };
  const std::vector<Case> cases{
      {"frames 010 is not canonical: no append",
       [](json& e) { e["recent_append"]["frames"] = "010"; }, kept,
       [](const RecordingFacts& r) { EXPECT_FALSE(r.append); }},
      {"frames 0 is canonical", [](json& e) { e["recent_append"]["frames"] = "0"; }, kept,
       [](const RecordingFacts& r) { EXPECT_TRUE(r.append); }},
      {"a commit without namespace_synced is no commit",
       [](json& e) {
         e["last_committed_segment"] = {{"segment_id", "s"},
                                        {"archive_owner_id", "o"},
                                        {"manifest_sha256", "m"},
                                        {"positive_frames", "1"},
                                        {"exclusive_endpoint", "1"},
                                        {"file_synced", true},
                                        {"manifest_synced", true},
                                        {"inventory_acknowledged", true},
                                        {"quota_finalization_settled", true}};
       },
       kept, [](const RecordingFacts& r) { EXPECT_FALSE(r.commit); }},
      {"another receiver run: no match, no write evidence",
       [](json& e) { e["receiver_run_id"] = std::string(32, 'f'); }, kept,
       [](const RecordingFacts& r) {
         EXPECT_FALSE(r.matches_current_pcm);
         EXPECT_FALSE(r.current_write_evidence);
       }},
      {"no epoch in the observation while the PCM has one: no match",
       [](json& e) { e.erase("pcm_epoch"); }, kept,
       [](const RecordingFacts& r) { EXPECT_FALSE(r.matches_current_pcm); }},
      {"truncated all-outputs document", same,
       [](RecorderObservations& o) {
         o.all = json{{"truncated", true}};
       },
       [](const RecordingFacts& r) { EXPECT_TRUE(r.additional_outputs_omitted); }},
      {"another output listed", same,
       [](RecorderObservations& o) {
         o.all = json{{"observations", json::array({{{"output_id", "raw"}}})}};
       },
       [](const RecordingFacts& r) { EXPECT_TRUE(r.additional_outputs_omitted); }},
      {"an unknown state word reads unknown and gives no evidence",
       [](json& e) { e["state"] = "writing"; }, kept,
       [](const RecordingFacts& r) {
         EXPECT_EQ(r.state, RecorderOutputState::Unknown);
         EXPECT_FALSE(r.current_write_evidence);
       }},
      {"observer not available keeps the start values", same,
       [](RecorderObservations& o) { (*o.pcm)["observer_available"] = false; },
       [](const RecordingFacts& r) {
         EXPECT_EQ(r.availability, ObservationAvailability::NotObserved);
       }},
      {"a missed read is not observed", same, [](RecorderObservations& o) { o = {}; },
       [](const RecordingFacts& r) {
         EXPECT_EQ(r.availability, ObservationAvailability::NotObserved);
         EXPECT_EQ(r.output_id, "pcm");
         EXPECT_FALSE(r.matches_current_pcm);
       }},
      {"configured, not writing, no pcm element", same,
       [](RecorderObservations& o) {
         o.pcm = json{{"observer_available", true},
                      {"observations", json::array()},
                      {"state", "configured_not_writing"}};
       },
       [](const RecordingFacts& r) {
         EXPECT_EQ(r.availability, ObservationAvailability::Observed);
         EXPECT_EQ(r.state, RecorderOutputState::ConfiguredNotWriting);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorState s = facts_state();
    json element = pcm_element();
    c.element(element);
    RecorderObservations o = observed(element);
    c.documents(o);
    auto facts = fill_source_facts(s, s.configured_sources[0], o, kFactsNow);
    ASSERT_TRUE(facts);
    c.check(facts->recording);
  }
}

TEST(SourceFacts, CountersAndIdentifiers) {
  for (const char* good : {"0", "1", "18446744073709551615"})
    EXPECT_TRUE(parse_canonical_counter(json(good))) << good;
  for (json bad :
       {json("01"), json("18446744073709551616"), json("+1"), json(""), json(5), json("1 ")})
    EXPECT_FALSE(parse_canonical_counter(bad)) << bad.dump();
  EXPECT_TRUE(is_run_identifier(std::string(32, '0')));
  EXPECT_FALSE(is_run_identifier(std::string(32, 'A')));
  EXPECT_FALSE(is_run_identifier(std::string(31, 'a')));
}

TEST(SourceFacts, NoFactsForASourceTheModelDoesNotKnow) {
  MonitorState t = facts_state();
  config::SourceConfig unknown = t.configured_sources[0];
  unknown.source_id = "nobody";
  EXPECT_FALSE(fill_source_facts(t, unknown, {}, kFactsNow));
}

}  // namespace
}  // namespace status
