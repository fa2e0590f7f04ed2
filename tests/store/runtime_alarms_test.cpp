// The alarms of the runtime-state document's source records: the reader, the writer whose output
// reads back through it, and the acknowledgement match and lookup.
#include "store/runtime_alarms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/records.hpp"

namespace store {
namespace {

using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kRequiredAlarmKeys =
    R"("id":"s:silence:1","kind":"silence","state":"active","active":true,"acknowledged":false,)"
    R"("muted":false,"observation_valid":true,"hold_evidence_ms":1500)";

std::string alarm_object(std::string_view extra = "") {
  return "{" + std::string(kRequiredAlarmKeys) + std::string(extra) + "}";
}

TEST(RuntimeAlarmView, RequiredKeysAloneAndOptionalNulls) {
  const AlarmView bare{"s:silence:1", "silence",    std::nullopt, "active", true, false,
                       false,         std::nullopt, std::nullopt, true,     1500};
  for (const std::string& text :
       {alarm_object(), alarm_object(R"(,"channel":null,"muted_until_utc":null)"),
        alarm_object(R"(,"label":"skipped","mute_remaining_ms":null)")}) {
    SCOPED_TRACE(text);
    auto alarm = read_value_text<AlarmView>(text);
    ASSERT_TRUE(alarm) << alarm.error();
    EXPECT_EQ(*alarm, bare);
  }
  auto channel = read_value_text<AlarmView>(alarm_object(R"(,"channel":2)"));
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->channel, 2u);

  auto positional = read_value_text<AlarmView>(
      R"(["s:silence:1","silence",3,"active",true,true,true,"2030-01-01T00:00:00Z",60000,false,0])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, (AlarmView{"s:silence:1", "silence", 3, "active", true, true, true,
                                    "2030-01-01T00:00:00Z", 60000, false, 0}));
}

TEST(RuntimeAlarmView, Refusals) {
  std::string without_hold = alarm_object();
  without_hold.erase(without_hold.find(R"(,"hold_evidence_ms":1500)"),
                     std::string_view(R"(,"hold_evidence_ms":1500)").size());
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {alarm_object(R"(,"channel":-1)"), "invalid value: integer `-1`, expected u64"},
      {alarm_object(R"(,"channel":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {alarm_object(R"(,"muted_until_utc":5)"), "invalid type: integer `5`, expected a string"},
      {without_hold, "missing field `hold_evidence_ms`"},
      {R"(["a","b",null,"c",true,true,true,null,null,true])",
       "invalid length 10, expected struct Alarm with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<AlarmView>(c.text), c.error);
  }
  nlohmann::json null_hold = nlohmann::json::parse(alarm_object());
  null_hold["hold_evidence_ms"] = nullptr;
  EXPECT_EQ(value_text_error<AlarmView>(null_hold.dump()), "invalid type: null, expected u64");
  // A key repeated in the stored text reaches the reader once, with its last value.
  auto repeated = read_value_text<AlarmView>(alarm_object(R"(,"kind":"near_full_scale")"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->kind, "near_full_scale");

  auto not_list = read_alarm_views(nlohmann::json::object());
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
}

const std::vector<AlarmView> kWrittenAlarms{
    {"src:silence:2", "silence", 2, "active", true, true, false, std::nullopt, std::nullopt, true,
     500},
    {"src:stream_loss", "stream_loss", std::nullopt, "pending_clear", true, true, true,
     "2030-01-01T00:00:00Z", 9000, false, 0},
};

TEST(RuntimeAlarmWriter, WritesElevenKeysInByteOrderAndReadsBack) {
  nlohmann::json record = nlohmann::json::object();
  record["source_id"] = "src";
  record["alarms"] = "replaced";
  ASSERT_TRUE(write_alarms_field(record, kWrittenAlarms));
  EXPECT_EQ(common::dump_json_value(record["alarms"]),
            R"([{"acknowledged":true,"active":true,"channel":2,"hold_evidence_ms":500,)"
            R"("id":"src:silence:2","kind":"silence","mute_remaining_ms":null,"muted":false,)"
            R"("muted_until_utc":null,"observation_valid":true,"state":"active"},)"
            R"({"acknowledged":true,"active":true,"channel":null,"hold_evidence_ms":0,)"
            R"("id":"src:stream_loss","kind":"stream_loss","mute_remaining_ms":9000,"muted":true,)"
            R"("muted_until_utc":"2030-01-01T00:00:00Z","observation_valid":false,)"
            R"("state":"pending_clear"}])");
  auto back = read_alarm_views(record["alarms"]);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, kWrittenAlarms);

  nlohmann::json empty = nlohmann::json::object();
  ASSERT_TRUE(write_alarms_field(empty, {}));
  EXPECT_EQ(common::dump_json_value(empty), R"({"alarms":[]})");

  nlohmann::json not_object = nlohmann::json::array();
  auto refused = write_alarms_field(not_object, kWrittenAlarms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(not_object.empty());
}

nlohmann::json written_alarms() {
  nlohmann::json record = nlohmann::json::object();
  EXPECT_TRUE(write_alarms_field(record, kWrittenAlarms));
  return record["alarms"];
}

TEST(RuntimeAlarmMatch, Table) {
  struct Case {
    const char* what;
    AlarmKey key;
    nlohmann::json alarms;
    bool matches;
  };
  const nlohmann::json written = written_alarms();
  const auto entry = [](std::string_view text) {
    return nlohmann::json::array({nlohmann::json::parse(text)});
  };
  const Case cases[] = {
      {"channel alarm", {"src", "src:silence:2", 2, "active"}, written, true},
      {"no channel", {"src", "src:stream_loss", std::nullopt, "pending_clear"}, written, true},
      {"channel 0 is not no channel",
       {"src", "src:stream_loss", 0, "pending_clear"},
       written,
       false},
      {"wrong channel", {"src", "src:silence:2", 3, "active"}, written, false},
      {"wrong state", {"src", "src:silence:2", 2, "pending_clear"}, written, false},
      {"state word exact", {"src", "src:silence:2", 2, "Active"}, written, false},
      {"not acknowledged",
       {"src", "a", std::nullopt, "active"},
       entry(R"({"id":"a","acknowledged":false,"channel":null,"state":"active"})"),
       false},
      {"acknowledged as text",
       {"src", "a", std::nullopt, "active"},
       entry(R"({"id":"a","acknowledged":"true","channel":null,"state":"active"})"),
       false},
      {"absent channel is none",
       {"src", "a", std::nullopt, "active"},
       entry(R"({"id":"a","acknowledged":true,"state":"active"})"),
       true},
      {"fractional channel",
       {"src", "a", 2, "active"},
       entry(R"({"id":"a","acknowledged":true,"channel":2.0,"state":"active"})"),
       false},
      {"no id matches a missing id",
       {"src", std::nullopt, std::nullopt, "active"},
       entry(R"({"acknowledged":true,"channel":null,"state":"active"})"),
       true},
      {"no id matches an id that is not text",
       {"src", std::nullopt, std::nullopt, "active"},
       entry(R"({"id":7,"acknowledged":true,"channel":null,"state":"active"})"),
       true},
      {"no id never matches a text id",
       {"src", std::nullopt, std::nullopt, "active"},
       entry(R"({"id":"a","acknowledged":true,"channel":null,"state":"active"})"),
       false},
      {"id required when the key has one",
       {"src", "a", std::nullopt, "active"},
       entry(R"({"acknowledged":true,"channel":null,"state":"active"})"),
       false},
      {"not a list", {"src", "src:silence:2", 2, "active"}, nlohmann::json::object(), false},
      {"entries of another shape",
       {"src", "a", std::nullopt, "active"},
       nlohmann::json::parse(R"([null,"a",[1]])"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alarm_list_matches(c.key, c.alarms), c.matches) << c.what;
  }
}

TEST(RuntimeAlarmMatch, LookupScansSourcesThenSoftwareSources) {
  const nlohmann::json written = written_alarms();
  nlohmann::json snapshot = {
      {"sources",
       nlohmann::json::array({{{"source_id", "src"}, {"alarms", nlohmann::json::array()}},
                              {{"source_id", "src"}, {"alarms", written}}})},
      {"software_sources", nlohmann::json::array({{{"source_id", "web"}, {"alarms", written}}})}};
  const AlarmKey channel_key{"src", "src:silence:2", 2, "active"};
  // The second record of the same source is examined after the first fails.
  EXPECT_TRUE(snapshot_shows_acknowledged(snapshot, channel_key));
  AlarmKey software_key = channel_key;
  software_key.source_id = "web";
  EXPECT_TRUE(snapshot_shows_acknowledged(snapshot, software_key));
  AlarmKey other = channel_key;
  other.source_id = "other";
  EXPECT_FALSE(snapshot_shows_acknowledged(snapshot, other));

  snapshot["sources"] = "not a list";
  EXPECT_FALSE(snapshot_shows_acknowledged(snapshot, channel_key));
  EXPECT_TRUE(snapshot_shows_acknowledged(snapshot, software_key));
  EXPECT_FALSE(snapshot_shows_acknowledged(nlohmann::json::object(), channel_key));
  EXPECT_FALSE(snapshot_shows_acknowledged(nlohmann::json(nullptr), channel_key));
}

}  // namespace
}  // namespace store
