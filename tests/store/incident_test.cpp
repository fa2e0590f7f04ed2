// Notification incident faults: defaults, the programme and software contexts, the map form, the
// array form with its optional last value, refusals, and the incident writer's form.
#include "store/incident.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "support/records.hpp"

namespace store {
namespace {

using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kBareFault =
    R"({"source_id":"s","alarm_id":"a","kind":"k","active":true,"raised_ms":1,"event_ids":[]})";

std::string fault_with(std::string_view key, std::string_view value) {
  nlohmann::json object = nlohmann::json::parse(kBareFault);
  if (value.empty())
    object.erase(std::string(key));
  else
    object[std::string(key)] = nlohmann::json::parse(value);
  return object.dump();
}

Fault bare_fault() {
  Fault f;
  f.source_id = "s";
  f.alarm_id = "a";
  f.kind = "k";
  f.active = true;
  f.raised_ms = 1;
  return f;
}

std::string fault_text(const Fault& fault) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  write_fault(w, fault);
  return out;
}

TEST(IncidentFault, DefaultsAndNulls) {
  for (const std::string& text :
       {std::string(kBareFault), fault_with("programme", "null"), fault_with("software", "null"),
        fault_with("note", R"({"x":1})"), fault_with("pruned_event_ids", "0")}) {
    SCOPED_TRACE(text);
    auto fault = read_value_text<Fault>(text);
    ASSERT_TRUE(fault) << fault.error();
    EXPECT_EQ(*fault, bare_fault());
  }
  auto negative = read_value_text<Fault>(fault_with("raised_ms", "-5"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->raised_ms, -5);
  auto recovered = read_value_text<Fault>(fault_with("recovered_ms", "-9223372036854775808"));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->recovered_ms, std::numeric_limits<std::int64_t>::min());
}

TEST(IncidentFault, ContextsAreReadByTheirOwnReaders) {
  std::string text = fault_with(
      "programme",
      R"({"programme_id":"p","label":"Main","layout":"stereo_left_right","channels":[1,2],"source_channels":8})");
  nlohmann::json object = nlohmann::json::parse(text);
  object["software"] = nlohmann::json::parse(
      R"({"source_revision":"3","fetch_epoch":"4","media":{"codec":"mp3","channels":2,"rate":44100}})");
  object["administratively_retired"] = true;
  auto fault = read_value_text<Fault>(object.dump());
  ASSERT_TRUE(fault) << fault.error();
  ASSERT_TRUE(fault->programme);
  EXPECT_EQ(fault->programme->layout, common::ChannelLayout::StereoLeftRight);
  EXPECT_EQ(fault->programme->source_channels, 8u);
  ASSERT_TRUE(fault->software);
  EXPECT_EQ(fault->software->media, (SoftwareEventMedia{Mp3Media{44100, 2}}));
  EXPECT_TRUE(fault->administratively_retired);

  EXPECT_EQ(value_text_error<Fault>(fault_with("programme", R"({"programme_id":"p"})")),
            "missing field `label`");
  EXPECT_EQ(
      value_text_error<Fault>(fault_with(
          "software", R"({"source_revision":"3","fetch_epoch":"4","media":{"codec":"aac"}})")),
      "unknown variant `aac`, expected `ogg_opus` or `mp3`");
}

TEST(IncidentFault, Refusals) {
  nlohmann::json neither = nlohmann::json::parse(kBareFault);
  neither.erase("source_id");
  neither.erase("event_ids");
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {fault_with("raised_ms", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {fault_with("raised_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {fault_with("pruned_event_ids", "-1"), "invalid value: integer `-1`, expected u64"},
      {fault_with("channel", "-1"), "invalid value: integer `-1`, expected u64"},
      {fault_with("event_ids", ""), "missing field `event_ids`"},
      {fault_with("event_ids", "[1]"), "invalid type: integer `1`, expected a string"},
      {neither.dump(), "missing field `source_id`"},
      {fault_with("administratively_retired", "null"), "invalid type: null, expected a boolean"},
      {R"([false,null,null,"s","a","k",null,true,1,null])",
       "invalid length 10, expected struct Fault with 12 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Fault>(c.text), c.error);
  }
}

TEST(IncidentFault, ArrayFormMayLeaveOutThePrunedCount) {
  auto eleven = read_value_text<Fault>(R"([false,null,null,"s","a","k",null,true,1,null,[]])");
  ASSERT_TRUE(eleven) << eleven.error();
  EXPECT_EQ(*eleven, bare_fault());
  auto twelve = read_value_text<Fault>(R"([true,null,null,"s","a","k",4,false,1,2,["e1","e2"],3])");
  ASSERT_TRUE(twelve) << twelve.error();
  EXPECT_TRUE(twelve->administratively_retired);
  EXPECT_EQ(twelve->channel, 4u);
  EXPECT_EQ(twelve->recovered_ms, 2);
  EXPECT_EQ(twelve->event_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(twelve->pruned_event_ids, 3u);
}

TEST(IncidentFault, MapIsKeyOrderedAndFailsWhole) {
  auto faults = read_faults(
      nlohmann::json::parse(std::string(R"({"b":)") + kBareFault + R"(,"a":)" + kBareFault + "}"));
  ASSERT_TRUE(faults) << faults.error();
  ASSERT_EQ(faults->size(), 2u);
  EXPECT_EQ(faults->begin()->first, "a");
  EXPECT_EQ(std::next(faults->begin())->first, "b");
  auto empty = read_faults(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto list = read_faults(nlohmann::json::array());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "invalid type: sequence, expected a map");
  auto broken = read_faults(nlohmann::json::parse(R"({"a":{"source_id":"s"}})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "missing field `alarm_id`");
}

TEST(IncidentFault, WriterLeavesOutDefaultsAndReadsBack) {
  EXPECT_EQ(fault_text(bare_fault()),
            R"({"source_id":"s","alarm_id":"a","kind":"k","channel":null,"active":true,)"
            R"("raised_ms":1,"recovered_ms":null,"event_ids":[],"pruned_event_ids":0})");

  Fault full = bare_fault();
  full.administratively_retired = true;
  full.programme =
      common::ProgrammeIdentity{"p", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight, 2};
  full.software = SoftwareEventContext{3, 4, SoftwareEventMedia{OggOpusMedia{9}}, 77};
  full.channel = 2;
  full.recovered_ms = -1;
  full.event_ids = {"e"};
  full.pruned_event_ids = 5;
  const std::string text = fault_text(full);
  EXPECT_EQ(text,
            R"({"administratively_retired":true,"programme":{"programme_id":"p","label":"Main",)"
            R"("channels":[1,2],"layout":"stereo_left_right","source_channels":2},)"
            R"("software":{"source_revision":"3","fetch_epoch":"4",)"
            R"("media":{"codec":"ogg_opus","serial":9},"observation_ns":"77"},)"
            R"("source_id":"s","alarm_id":"a","kind":"k","channel":2,"active":true,)"
            R"("raised_ms":1,"recovered_ms":-1,"event_ids":["e"],"pruned_event_ids":5})");
  auto back = read_value_text<Fault>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);

  FaultMap map{{"z", bare_fault()}, {"m", full}};
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  write_faults(w, map);
  auto map_back = read_faults(nlohmann::json::parse(out));
  ASSERT_TRUE(map_back) << map_back.error();
  EXPECT_EQ(*map_back, map);
  EXPECT_EQ(out.find(R"({"m":)"), 0u);
}

TEST(IncidentAdministrativeScope, FormsSetAndSkippedKeys) {
  const AdministrativeScope expected{7, {"a", "b"}, false};
  for (
      const char* text :
      {R"({"revision":7,"retired_alarm_ids":["b","a","b"],"retirement_is_measured_recovery":false})",
       R"({"revision":7,"retired_alarm_ids":["b","a"],"retirement_is_measured_recovery":false,)"
       R"("note":{"x":1}})",
       R"([7,["a","b"],false])"}) {
    SCOPED_TRACE(text);
    auto scope = read_administrative_scope(nlohmann::json::parse(text));
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(**scope, expected);
  }
  // The ids come out in byte order.
  EXPECT_EQ(
      test_support::compact(AdministrativeScope{18446744073709551615ull, {"b", "B", "a"}, true}),
      R"({"revision":18446744073709551615,"retired_alarm_ids":["B","a","b"],)"
      R"("retirement_is_measured_recovery":true})");
  auto none = read_administrative_scope(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"revision":7,"retired_alarm_ids":[]})",
       "missing field `retirement_is_measured_recovery`"},
      {R"({"revision":"7","retired_alarm_ids":[],"retirement_is_measured_recovery":true})",
       R"(invalid type: string "7", expected u64)"},
      {R"({"revision":-7,"retired_alarm_ids":[],"retirement_is_measured_recovery":true})",
       "invalid value: integer `-7`, expected u64"},
      {R"({"revision":7,"retired_alarm_ids":"a","retirement_is_measured_recovery":true})",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"revision":7,"retired_alarm_ids":[1],"retirement_is_measured_recovery":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"revision":7,"retired_alarm_ids":[],"retirement_is_measured_recovery":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"[7,[]]", "invalid length 2, expected struct AdministrativeScope with 3 elements"},
      {"[7,[],true,1]", "invalid length 4, expected fewer elements in array"},
      {R"("scope")", R"(invalid type: string "scope", expected struct AdministrativeScope)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_administrative_scope(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(IncidentStoredDecimal, Table) {
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  const Case cases[] = {
      {42, "ok:42"},
      {"42", "ok:42"},
      {"0", "ok:0"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {18446744073709551615ull, "ok:18446744073709551615"},
      {"+42", "noncanonical decimal"},
      {"042", "noncanonical decimal"},
      {"00", "noncanonical decimal"},
      {"", "cannot parse integer from empty string"},
      {"-100", "invalid digit found in string"},
      {"4 2", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"++4", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {-100, "invalid decimal"},
      {4.2, "invalid decimal"},
      {true, "invalid decimal"},
      {nullptr, "invalid decimal"},
      {nlohmann::json::array(), "invalid decimal"},
      {nlohmann::json::object(), "invalid decimal"},
  };
  for (const auto& c : cases) {
    auto value = parse_stored_decimal(c.value);
    EXPECT_EQ(value ? "ok:" + std::to_string(*value) : value.error(), c.expected) << c.value;
  }
}

// The stored decimal and the frame coordinate share the ordinary parse: a text the parse refuses
// gets the same message from both.
TEST(IncidentStoredDecimal, ParseTextsAreTheFrameCoordinates) {
  for (const char* text : {"", "-1", "+", "-", "1x", " 1", "1.0", "18446744073709551616",
                           "99999999999999999999x", "1x99999999999999999999"}) {
    auto stored = parse_stored_decimal(nlohmann::json(text));
    auto coordinate = common::parse_frame_coordinate(text);
    ASSERT_FALSE(stored) << text;
    ASSERT_FALSE(coordinate) << text;
    EXPECT_EQ(stored.error(), coordinate.error()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace store
