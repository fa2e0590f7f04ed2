#include "model/reduction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace model {
namespace {

using nlohmann::json;

TEST(RestoreReduction, KeepsWhatRestoreReads) {
  const json document = json::parse(R"({
    "clock": {"state": "unavailable"},
    "software_sources": [{"source_id": "s"}],
    "sources": [
      {"source_id": "a", "label": "A", "quality_repeat_period_ms": 5000, "meters": [],
       "programme_quality": [{"programme": {"programme_id": "p"}, "repeat_period_ms": 3000,
                              "label": "extra"}, 7],
       "alarms": [
         {"id": "a:1", "state": "active", "acknowledged": true, "kind": "silence", "muted": false},
         {"id": "a:2", "state": "pending_raise", "acknowledged": false},
         {"id": "a:3", "state": "inactive"},
         {"id": "a:4", "state": "pending_clear", "acknowledged": false, "channel": 1},
         {"id": "a:5", "state": 2},
         "text"]},
      "not an object",
      {"source_id": "b", "alarms": "not a list"}
    ]})");
  EXPECT_EQ(reduce_restore_document(document), json::parse(R"({
    "sources": [
      {"source_id": "a", "quality_repeat_period_ms": 5000,
       "programme_quality": [{"programme": {"programme_id": "p"}, "repeat_period_ms": 3000}, 7],
       "alarms": [{"id": "a:1", "state": "active", "acknowledged": true},
                  {"id": "a:4", "state": "pending_clear", "acknowledged": false}]},
      "not an object",
      {"source_id": "b", "alarms": "not a list"}
    ]})"));
}

TEST(RestoreReduction, EdgesOfShape) {
  EXPECT_TRUE(reduce_restore_document(json::array({1, 2})).is_null());
  EXPECT_TRUE(reduce_restore_document(json("text")).is_null());
  EXPECT_EQ(reduce_restore_document(json::parse(R"({"software_sources": []})")), json::object());
  EXPECT_EQ(reduce_restore_document(json::parse(R"({"sources": 5, "x": 1})")),
            json::parse(R"({"sources": 5})"));
}

Event alarm_event(std::optional<std::string> alarm_id, std::string state = "active",
                  std::optional<std::uint64_t> channel = std::nullopt) {
  Event e;
  e.source_id = "a";
  e.alarm_id = std::move(alarm_id);
  e.state = std::move(state);
  e.channel = channel;
  return e;
}

const json kLookupSnapshot = json::parse(R"({
  "sources": [
    {"source_id": "a", "alarms": [{"kind": "source-level", "muted": true},
                                  {"id": "a:1", "muted": false, "acknowledged": true,
                                   "state": "active", "channel": 1}]},
    {"source_id": "a", "alarms": [{"id": "a:2", "muted": true, "acknowledged": true,
                                   "state": "pending_clear", "channel": null}]}
  ],
  "software_sources": [
    {"source_id": "a", "alarms": [{"id": "a:1", "muted": true}]}
  ]})");

TEST(SnapshotAlarmLookup, FindsInTheRightListAndFirstSourceOnly) {
  const json* found = find_snapshot_alarm(kLookupSnapshot, alarm_event("a:1"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["muted"], false);
  // An event without an alarm ID finds the alarm object without an "id".
  found = find_snapshot_alarm(kLookupSnapshot, alarm_event(std::nullopt));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["kind"], "source-level");
  // Only the first element of the source is searched.
  EXPECT_EQ(find_snapshot_alarm(kLookupSnapshot, alarm_event("a:2")), nullptr);
  // A software event searches "software_sources".
  Event software = alarm_event("a:1");
  software.software = store::SoftwareEventContext{};
  found = find_snapshot_alarm(kLookupSnapshot, software);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["muted"], true);
  // Every alarm object carrying a string "id": nothing for an event without one.
  EXPECT_EQ(
      find_snapshot_alarm(json::parse(R"({"sources":[{"source_id":"a","alarms":[{"id":"x"}]}]})"),
                          alarm_event(std::nullopt)),
      nullptr);
  EXPECT_EQ(find_snapshot_alarm(json::parse(R"({"sources": []})"), alarm_event("a:1")), nullptr);
  EXPECT_EQ(find_snapshot_alarm(json::array(), alarm_event("a:1")), nullptr);
}

TEST(AcknowledgedAlarmMatch, EveryElementOfTheSourceIsExamined) {
  const json& sources = kLookupSnapshot["sources"];
  EXPECT_TRUE(match_acknowledged_alarm(alarm_event("a:1", "active", 1), sources));
  EXPECT_TRUE(match_acknowledged_alarm(alarm_event("a:2", "pending_clear"), sources));
  // Another state, another channel, or no channel where the row has one: no match.
  EXPECT_FALSE(match_acknowledged_alarm(alarm_event("a:2", "active"), sources));
  EXPECT_FALSE(match_acknowledged_alarm(alarm_event("a:1", "active", 2), sources));
  EXPECT_FALSE(match_acknowledged_alarm(alarm_event("a:1", "active"), sources));
  EXPECT_FALSE(match_acknowledged_alarm(alarm_event("a:1", "active", 1), json::object()));
}

}  // namespace
}  // namespace model
