#include "persistence/snapshot.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace persistence {
namespace {

using nlohmann::json;

json meter(int channel) {
  return json{{"channel", channel},
              {"peak_dbfs", -3.5},
              {"rms_dbfs", "loud"},
              {"valid", nullptr},
              {"extra", 1},
              {"thresholds",
               {{"silence_enabled", true},
                {"silence_raise_dbfs", nullptr},
                {"near_full_scale_dbfs", -1.0},
                {"other", 2}}}};
}

json software_source(std::string id, std::string kind, std::string profile,
                     std::uint64_t repeat = 5000) {
  return json{{"source_id", id},
              {"label", "Radio"},
              {"kind", kind},
              {"profile", profile},
              {"source_definition_sha256", std::string(64, 'a')},
              {"observed_identity",
               {{"source_revision", "1"},
                {"fetch_epoch", "2"},
                {"media", {{"codec", "ogg_opus"}, {"serial", 5}}}}},
              {"observation_valid", true},
              {"quality_repeat_period_ms", repeat},
              {"thresholds", json::array()},
              {"quality_policy", json::object()},
              {"alarms", json::array({{{"id", id + ":silence:1"},
                                       {"kind", "silence"},
                                       {"channel", 1},
                                       {"state", "inactive"}}})},
              {"unknown", 1}};
}

TEST(StateSnapshot, EmptyStatusGivesTheBareDocument) {
  EXPECT_EQ(common::dump_json_value(build_state_snapshot(json::object())),
            R"({"media_links":null,"monotonic_ns":null,"sources":[]})");
}

TEST(StateSnapshot, SourcesKeepOnlyBoundedMetersCountersAndAlarmKeys) {
  json source{{"source_id", "s1"}, {"label", "L"}, {"noise", 1}};
  for (int i = 0; i < 10; ++i) source["meters"].push_back(meter(i));
  for (int i = 0; i < 40; ++i) source["counters"][fmt::format("c{:02}", i)] = i;
  source["counters"]["a_negative"] = -1;
  source["counters"]["a_fraction"] = 1.5;
  source["counters"][std::string(49, 'a')] = 1;
  source["alarms"] = json::array({{{"id", "s1:silence:1"}, {"muted", true}, {"message", "x"}}});
  json snapshot = build_state_snapshot(json{{"sources", {source}}, {"config_revision", 3}});
  const json& s = snapshot["sources"][0];
  EXPECT_FALSE(s.contains("noise"));
  EXPECT_EQ(s["meters"].size(), 8u);
  EXPECT_EQ(common::dump_json_value(s["meters"][0]),
            R"({"channel":0,"peak_dbfs":-3.5,"thresholds":{"near_full_scale_dbfs":-1.0,)"
            R"("silence_enabled":true},"valid":null})");
  // The first 32 entries in key order are examined: the three bad ones and 29 good ones.
  EXPECT_EQ(s["counters"].size(), 29u);
  EXPECT_TRUE(s["counters"].contains("c28"));
  EXPECT_FALSE(s["counters"].contains("c29"));
  EXPECT_EQ(common::dump_json_value(s["alarms"]), R"([{"id":"s1:silence:1","muted":true}])");
  EXPECT_EQ(snapshot["config_revision"], 3);
}

TEST(StateSnapshot, SoftwareSourcesAreCheckedAndBoundedTo512) {
  const std::string good =
      "0000000000000000000000000000000"
      "1";
  json list = json::array();
  list.push_back(software_source(good, "http_ogg_opus", "stereo_48k_20ms_v1"));
  list.push_back(software_source(std::string(32, '0'), "http_ogg_opus", "stereo_48k_20ms_v1"));
  list.push_back(software_source(good, "http_mp3", "stereo_48k_20ms_v1"));
  list.push_back(software_source(good, "http_ogg_opus", "stereo_48k_20ms_v1", 1999));
  list.push_back(software_source(good, "http_ogg_opus", "stereo_48k_20ms_v1", 120001));
  json bad_alarm = software_source(good, "http_ogg_opus", "stereo_48k_20ms_v1");
  bad_alarm["alarms"][0]["channel"] = 3;
  bad_alarm["alarms"][0]["id"] = good + ":silence:3";
  list.push_back(bad_alarm);
  json snapshot = build_state_snapshot(json{{"software_sources", list}});
  ASSERT_EQ(snapshot["software_sources"].size(), 1u);
  EXPECT_FALSE(snapshot["software_sources"][0].contains("unknown"));

  json many = json::array();
  for (int i = 0; i < 600; ++i)
    many.push_back(
        software_source(fmt::format("{:032x}", i + 1), "http_ogg_opus", "stereo_48k_20ms_v1"));
  EXPECT_EQ(build_state_snapshot(json{{"software_sources", many}})["software_sources"].size(),
            512u);
  EXPECT_FALSE(
      build_state_snapshot(json{{"software_sources", json::array()}}).contains("software_sources"));
}

TEST(StateSnapshot, SoftwareSourceFilteredAtRestoreStillProjects) {
  const std::string id = "00000000000000000000000000000001";
  // Restored records lose their observed identity and repeat period; a source that observed
  // nothing yet has a null identity. Neither is a reason to drop the record.
  json forgotten = software_source(id, "http_ogg_opus", "stereo_48k_20ms_v1");
  forgotten.erase("observed_identity");
  forgotten.erase("quality_repeat_period_ms");
  forgotten["observation_valid"] = false;
  json unobserved = software_source(id, "http_ogg_opus", "stereo_48k_20ms_v1");
  unobserved["observed_identity"] = nullptr;
  json snapshot = build_state_snapshot(json{{"software_sources", {forgotten, unobserved}}});
  ASSERT_EQ(snapshot["software_sources"].size(), 2u);
  EXPECT_TRUE(snapshot["software_sources"][0]["observed_identity"].is_null());
  EXPECT_FALSE(snapshot["software_sources"][0].contains("quality_repeat_period_ms"));
  EXPECT_EQ(snapshot["software_sources"][1]["quality_repeat_period_ms"], 5000);

  json broken = software_source(id, "http_ogg_opus", "stereo_48k_20ms_v1");
  broken["observed_identity"] = json{{"source_revision", "007"}};
  EXPECT_FALSE(
      build_state_snapshot(json{{"software_sources", {broken}}}).contains("software_sources"));
}

TEST(StateSnapshot, StorageHealthClockAndRevisionAreKeptOnlyWhenTheyRead) {
  json health{{"active", true},
              {"observation_state", "ok"},
              {"condition", "healthy"},
              {"observation_valid", true},
              {"observed_monotonic_ns", "12"},
              {"root_cause_confirmed", false}};
  json status{{"storage_health", health},
              {"media_link_clock", {{"boot_id", nullptr}, {"monotonic_namespace", "time:[1]"}}},
              {"config_revision", -1}};
  json snapshot = build_state_snapshot(status);
  EXPECT_EQ(snapshot["storage_health"], health);
  EXPECT_FALSE(snapshot.contains("config_revision"));
  EXPECT_EQ(snapshot["media_link_clock"]["monotonic_namespace"], "time:[1]");
  health["extra"] = 1;
  EXPECT_FALSE(build_state_snapshot(json{{"storage_health", health}, {"config_revision", "3"}})
                   .contains("storage_health"));
}

TEST(StateSnapshot, WrittenRowIsRestoredByteForByte) {
  auto c = common::SqliteConnection::open(":memory:");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(
      c->execute("CREATE TABLE state(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT "
                 "NOT NULL)"));
  EXPECT_FALSE(read_state_row(*c)->has_value());

  json status{
      {"sources", {{{"source_id", "s1"}, {"meters", {meter(1)}}, {"counters", {{"rx", 5}}}}}},
      {"monotonic_ns", 77},
      {"media_links",
       json::array({{{"interface_id", "eth0"},
                     {"observed_monotonic_ns", 5},
                     {"clock", {{"boot_id", nullptr}, {"monotonic_namespace", "time:[1]"}}},
                     {"reason", "link_change"}},
                    {{"interface_id", "bad name"}}})},
      {"config_revision", 4}};
  const std::string text = common::dump_json_value(build_state_snapshot(status));
  EXPECT_EQ(text, R"({"config_revision":4,"media_links":[{"administrative_up":null,)"
                  R"("carrier_up":null,"clock":{"boot_id":null,"monotonic_namespace":"time:[1]"},)"
                  R"("ifindex":null,"interface_id":"eth0","observed_monotonic_ns":5,)"
                  R"("reason":"link_change"}],"monotonic_ns":77,"sources":[{"alarms":[],)"
                  R"("counters":{"rx":5},"meters":[{"channel":1,"peak_dbfs":-3.5,"thresholds":)"
                  R"({"near_full_scale_dbfs":-1.0,"silence_enabled":true},"valid":null}],)"
                  R"("source_id":"s1"}]})");
  auto insert = c->prepare("INSERT INTO state(id,payload) VALUES(1,?)");
  ASSERT_TRUE(insert && insert->bind_text(1, text) && insert->run());
  auto restored = read_state_row(*c);
  ASSERT_TRUE(restored.has_value() && restored->has_value());
  EXPECT_EQ(common::dump_json_value(**restored), text);
  // Projecting a restored snapshot again changes nothing.
  EXPECT_EQ(common::dump_json_value(build_state_snapshot(**restored)), text);

  ASSERT_TRUE(c->execute("UPDATE state SET payload='{' WHERE id=1"));
  EXPECT_FALSE(read_state_row(*c).has_value());
}

TEST(StateSnapshot, RetainKeepsConfiguredSourcesAndCurrentAlarms) {
  ConfigRetirementView view;
  view.revision = 9;
  view.floor = 3;
  view.source_ids = {"a"};
  view.alarm_ids = {"a:silence:1", "a:true_peak"};
  view.retirements = {{"a:true_peak", 6}};
  json snapshot{{"config_revision", 5},
                {"sources",
                 {{{"source_id", "a"},
                   {"alarms", {{{"id", "a:silence:1"}}, {{"id", "a:true_peak"}}, {{"id", 5}}}}},
                  {{"source_id", "gone"}, {"alarms", json::array()}}}}};
  json below_floor = snapshot;
  retain_configured_sources(view, snapshot);
  EXPECT_EQ(common::dump_json_value(snapshot["sources"]),
            R"([{"alarms":[{"id":"a:silence:1"}],"source_id":"a"}])");
  below_floor["config_revision"] = 2;
  retain_configured_sources(view, below_floor);
  EXPECT_EQ(common::dump_json_value(below_floor["sources"]), R"([{"alarms":[],"source_id":"a"}])");
}

TEST(StateSnapshot, MuteLookup) {
  json doc{
      {"sources",
       {{{"source_id", "a"},
         {"alarms", {{{"id", nullptr}, {"muted", true}}, {{"id", "a:x"}, {"muted", false}}}}}}},
      {"software_sources", {{{"source_id", "b"}, {"alarms", {{{"id", "b:y"}, {"muted", true}}}}}}}};
  EXPECT_TRUE(is_alarm_muted("a", std::nullopt, doc));
  EXPECT_FALSE(is_alarm_muted("a", "a:x", doc));
  EXPECT_TRUE(is_alarm_muted("b", "b:y", doc));
  EXPECT_FALSE(is_alarm_muted("c", "c:y", doc));
}

}  // namespace
}  // namespace persistence
