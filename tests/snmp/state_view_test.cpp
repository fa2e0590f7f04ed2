// The SNMP object view of the state document: the golden object list of a fixture document
// (duplicate ids, 40 channels, a peak given as a string, a stream loss on channel 1), confirmed by
// an independent python3 check of its order and values; and the edge cases one by one.
#include "snmp/state_view.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/run_program.hpp"

namespace snmp {
namespace {

const std::string kFixtureDir = std::string(TOLVANE_FIXTURES_DIR) + "/snmp";
const Oid kRoot{1, 3, 6, 1, 4, 1, 64999, 1};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// One line per object: the dotted identifier, the type name and the value (a text as a JSON
// string).
std::string render(const StateView& view) {
  std::string out;
  for (const auto& [oid, value] : view) {
    out += fmt::format("{} {} ", fmt::join(oid, "."), value_type_name(value));
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TextValue>)
            out += common::json_quote(v.value);
          else if constexpr (std::is_same_v<V, OidValue>)
            out += fmt::format("{}", fmt::join(v.value, "."));
          else
            out += std::to_string(v.value);
        },
        value);
    out += '\n';
  }
  return out;
}

struct Fixture {
  Oid root;
  nlohmann::json document;
  SnmpEventMarks marks;
  AgentCounters counters;
};

Fixture load_fixture() {
  const nlohmann::json f = nlohmann::json::parse(read_file(kFixtureDir + "/state_view.json"));
  Fixture out;
  out.root = f["root"].get<Oid>();
  out.document = f["document"];
  out.counters = {f["counters"][0].get<std::uint64_t>(), f["counters"][1].get<std::uint64_t>()};
  const nlohmann::json& marks = f["marks"];
  out.marks.overall = marks["overall"].get<std::uint64_t>();
  for (const auto& [id, mark] : marks["by_source"].items())
    out.marks.by_source[id] = mark.get<std::uint64_t>();
  for (const auto& [id, mark] : marks["by_source_without_channel"].items())
    out.marks.by_source_without_channel[id] = mark.get<std::uint64_t>();
  for (const nlohmann::json& entry : marks["by_channel"])
    out.marks.by_channel[{entry[0].get<std::string>(), entry[1].get<std::uint64_t>()}] =
        entry[2].get<std::uint64_t>();
  return out;
}

StateView view_of(const char* document, const SnmpEventMarks& marks = {}) {
  return build_state_view(kRoot, nlohmann::json::parse(document), marks, AgentCounters{5, 6});
}

// The value under root + tail, or nothing.
const SnmpValue* at(const StateView& view, std::initializer_list<std::uint32_t> tail) {
  Oid oid = kRoot;
  oid.insert(oid.end(), tail.begin(), tail.end());
  auto it = view.find(oid);
  return it == view.end() ? nullptr : &it->second;
}

// The source table column c of the source "a-1" (index 3.97.45.49).
const SnmpValue* a1(const StateView& view, std::uint32_t c) {
  return at(view, {2, 1, c, 3, 97, 45, 49});
}
const SnmpValue* a1_channel(const StateView& view, std::uint32_t c, std::uint32_t n) {
  return at(view, {3, 1, c, 3, 97, 45, 49, n});
}

std::size_t rows_under(const StateView& view, std::uint32_t table) {
  std::size_t n = 0;
  for (const auto& [oid, value] : view)
    if (oid.size() > kRoot.size() && oid[kRoot.size()] == table) ++n;
  return n;
}

TEST(SnmpStateView, GoldenListOfTheFixture) {
  const Fixture f = load_fixture();
  const StateView view = build_state_view(f.root, f.document, f.marks, f.counters);
  EXPECT_EQ(render(view), read_file(kFixtureDir + "/state_view.golden"));

  // The later "a-1" replaces the columns it has and keeps those it lacks.
  EXPECT_EQ(*a1(view, 2), SnmpValue{TextValue{"Replacement"}});
  EXPECT_EQ(*a1(view, 12), SnmpValue{GaugeValue{1}});
  EXPECT_EQ(*a1(view, 10), SnmpValue{TextValue{"15"}});
  EXPECT_EQ(*a1_channel(view, 7, 2), SnmpValue{IntegerValue{1}});
  // Channel 1 of the later entry has no meter; the earlier entry's rms stays, its peak (a
  // string) never was.
  EXPECT_EQ(*a1_channel(view, 7, 1), SnmpValue{IntegerValue{0}});
  EXPECT_EQ(a1_channel(view, 8, 1), nullptr);
  EXPECT_EQ(*a1_channel(view, 9, 1), SnmpValue{TextValue{"-20.250000"}});
  // 40 channels publish 32 rows; 40 valid meters still match the declared 40.
  const Oid big{6, 'b', 'i', 'g', '_', '4', '0'};
  Oid column12 = kRoot;
  for (std::uint32_t arc : {2u, 1u, 12u}) column12.push_back(arc);
  column12.insert(column12.end(), big.begin(), big.end());
  EXPECT_EQ(view.at(column12), SnmpValue{GaugeValue{32}});
  // Sums count both "a-1" entries: 2 + 40 capped at 32 + 1 channels; 2 + 2 + 0 active alarms.
  EXPECT_EQ(*at(view, {1, 2, 0}), SnmpValue{GaugeValue{5}});
  EXPECT_EQ(*at(view, {1, 3, 0}), SnmpValue{GaugeValue{35}});
  EXPECT_EQ(*at(view, {1, 4, 0}), SnmpValue{GaugeValue{4}});
}

TEST(SnmpStateView, GoldenListConfirmedByAnIndependentCheck) {
  auto result = test_support::run_program({"python3", kFixtureDir + "/check_state_view.py",
                                           kFixtureDir + "/state_view.json",
                                           kFixtureDir + "/state_view.golden"});
  if (result.status == -1) GTEST_SKIP() << "python3 could not be started";
  EXPECT_EQ(result.status, 0) << result.out;
}

TEST(SnmpStateView, ScalarsAlone) {
  for (const char* document : {"{}", R"({"sources":[]})", R"({"sources":{}})", "[]"}) {
    SCOPED_TRACE(document);
    const StateView view = view_of(document);
    EXPECT_EQ(view.size(), 8u);
    EXPECT_EQ(rows_under(view, 1), 8u);
    for (std::uint32_t k : {2u, 3u, 4u}) EXPECT_EQ(*at(view, {1, k, 0}), SnmpValue{GaugeValue{0}});
    EXPECT_EQ(*at(view, {1, 5, 0}), SnmpValue{IntegerValue{0}});
    EXPECT_EQ(*at(view, {1, 1, 0}), SnmpValue{IntegerValue{1}});
    EXPECT_EQ(*at(view, {1, 8, 0}), SnmpValue{TextValue{"5"}});
    EXPECT_EQ(*at(view, {1, 9, 0}), SnmpValue{TextValue{"6"}});
    EXPECT_EQ(*at(view, {1, 10, 0}), SnmpValue{IntegerValue{0}});
  }
}

TEST(SnmpStateView, SourcesThatTakeNoPart) {
  const std::string long_id(65, 'a');
  const StateView view = view_of(
      fmt::format(R"({{"sources":[{{"source_id":"{}"}},{{"source_id":""}},{{"source_id":"a.b"}},)"
                  R"({{"source_id":5}},"x"]}})",
                  long_id)
          .c_str());
  EXPECT_EQ(rows_under(view, 2) + rows_under(view, 3), 0u);
  EXPECT_EQ(*at(view, {1, 2, 0}), SnmpValue{GaugeValue{5}});
  // Sources exist, none accepted: the union of no masks.
  EXPECT_EQ(*at(view, {1, 5, 0}), SnmpValue{IntegerValue{1}});
  const StateView longest =
      view_of(fmt::format(R"({{"sources":[{{"source_id":"{}"}}]}})", std::string(64, 'z')).c_str());
  EXPECT_EQ(rows_under(longest, 2), 9u);
}

TEST(SnmpStateView, ChannelsMissingAndChannelWithoutMeter) {
  const StateView missing = view_of(
      R"({"sources":[{"source_id":"a-1","packet_valid":true,"pcm_valid":true,"meters":[]}]})");
  EXPECT_EQ(rows_under(missing, 3), 0u);
  EXPECT_EQ(*a1(missing, 12), SnmpValue{GaugeValue{0}});
  EXPECT_EQ(*a1(missing, 4), SnmpValue{GaugeValue{8}});
  EXPECT_EQ(*a1(missing, 6), SnmpValue{IntegerValue{0}});
  EXPECT_EQ(*a1(missing, 3), SnmpValue{TextValue{"unknown"}});
  EXPECT_EQ(*a1(missing, 2), SnmpValue{TextValue{""}});
  for (std::uint32_t c : {9u, 10u, 11u, 13u, 14u}) EXPECT_EQ(a1(missing, c), nullptr) << c;

  const StateView meterless =
      view_of(R"({"sources":[{"source_id":"a-1","channels":2,"packet_valid":true,"pcm_valid":true,)"
              R"("meters":[{"channel":2,"valid":true,"below_floor":true,"peak_dbfs":-0.5,)"
              R"("rms_dbfs":null}]}]})");
  EXPECT_EQ(*a1_channel(meterless, 7, 1), SnmpValue{IntegerValue{0}});
  EXPECT_EQ(*a1_channel(meterless, 11, 1), SnmpValue{IntegerValue{0}});
  EXPECT_EQ(*a1_channel(meterless, 4, 1), SnmpValue{GaugeValue{8}});
  EXPECT_EQ(a1_channel(meterless, 8, 1), nullptr);
  EXPECT_EQ(a1_channel(meterless, 9, 1), nullptr);
  EXPECT_EQ(*a1_channel(meterless, 11, 2), SnmpValue{IntegerValue{1}});
  EXPECT_EQ(*a1_channel(meterless, 8, 2), SnmpValue{TextValue{"-0.500000"}});
  EXPECT_EQ(a1_channel(meterless, 9, 2), nullptr);
  // One meter for two channels: the source's meters are not trusted.
  EXPECT_EQ(*a1(meterless, 4), SnmpValue{GaugeValue{8}});
}

TEST(SnmpStateView, StreamLossConcernsEveryChannel) {
  const StateView view = view_of(
      R"({"sources":[{"source_id":"a-1","channels":3,"packet_valid":true,"pcm_valid":true,)"
      R"("meters":[{"channel":1,"valid":true},{"channel":2,"valid":true},)"
      R"({"channel":3,"valid":true}],"alarms":[{"active":true,"kind":"stream_loss","channel":1},)"
      R"({"active":true,"kind":"silence","channel":3}]}]})");
  for (std::uint32_t n : {1u, 2u}) {
    EXPECT_EQ(*a1_channel(view, 4, n), SnmpValue{GaugeValue{4}}) << n;
    EXPECT_EQ(*a1_channel(view, 5, n), SnmpValue{GaugeValue{1}}) << n;
    EXPECT_EQ(*a1_channel(view, 6, n), SnmpValue{IntegerValue{3}}) << n;
  }
  EXPECT_EQ(*a1_channel(view, 4, 3), SnmpValue{GaugeValue{5}});
  EXPECT_EQ(*a1_channel(view, 5, 3), SnmpValue{GaugeValue{2}});
  EXPECT_EQ(*a1(view, 4), SnmpValue{GaugeValue{5}});
  EXPECT_EQ(*a1(view, 5), SnmpValue{GaugeValue{2}});
}

TEST(SnmpStateView, EventSequenceAndMarks) {
  SnmpEventMarks marks;
  marks.overall = 12;
  EXPECT_EQ(*at(view_of(R"({"event_sequence":10})", marks), {1, 6, 0}), SnmpValue{TextValue{"12"}});
  EXPECT_EQ(*at(view_of(R"({"event_sequence":13})", marks), {1, 6, 0}), SnmpValue{TextValue{"13"}});
  EXPECT_EQ(*at(view_of(R"({"event_sequence":-1})", marks), {1, 6, 0}), SnmpValue{TextValue{"12"}});
  EXPECT_EQ(at(view_of(R"({"event_sequence":-1,"monotonic_ns":1.5})"), {1, 6, 0}), nullptr);
  EXPECT_EQ(at(view_of(R"({"monotonic_ns":1.5})"), {1, 7, 0}), nullptr);
  EXPECT_EQ(*at(view_of(R"({"monotonic_ns":18446744073709551615})"), {1, 7, 0}),
            SnmpValue{TextValue{"18446744073709551615"}});
}

TEST(SnmpStateView, LabelsAreCutByCharacters) {
  std::string label;
  for (int i = 0; i < 130; ++i) label += "\xc3\xa9";
  const StateView view =
      view_of(fmt::format(R"({{"sources":[{{"source_id":"a-1","label":"{}"}}]}})", label).c_str());
  EXPECT_EQ(*a1(view, 2), SnmpValue{TextValue{label.substr(0, 256)}});
}

}  // namespace
}  // namespace snmp
