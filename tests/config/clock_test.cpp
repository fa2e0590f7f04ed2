// The clock declarations record: its strict reader (unknown, repeated and malformed members,
// SSRC keys) and its writer, which always writes every member and the sources in ascending
// SSRC order.
#include "config/clock.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace config::clock_metadata {
namespace {

using common::read_json_text;
using common::write_json_text;

constexpr const char* kEmptyMetadata =
    R"({"session":{"reference_clocks":[],"media_clocks":[]},"media":[]})";

TEST(ClockMetadataRecord, EmptyObjectsReadAsEmptyRecords) {
  auto level = read_json_text<Level>("{}");
  ASSERT_TRUE(level.has_value()) << level.error();
  EXPECT_EQ(*level, Level{});
  auto section = read_json_text<Section>("{}");
  ASSERT_TRUE(section.has_value()) << section.error();
  EXPECT_EQ(*section, Section{});
  auto metadata = read_json_text<Metadata>("{}");
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  EXPECT_TRUE(metadata->empty());
  EXPECT_EQ(write_json_text(*metadata), kEmptyMetadata);
}

TEST(ClockMetadataRecord, ReaderRefusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case level_cases[] = {
      {R"({"reference_clocks":[],"mediaclocks":[]})",
       "unknown field `mediaclocks`, expected `reference_clocks` or `media_clocks` at line 1 "
       "column 36"},
      {R"({"reference_clocks":[],"reference_clocks":["x"]})",
       "duplicate field `reference_clocks` at line 1 column 41"},
      {R"({"reference_clocks":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"reference_clocks":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"("ptp")", "invalid type: string \"ptp\", expected struct Level at line 1 column 5"},
  };
  for (const Case& c : level_cases) {
    SCOPED_TRACE(c.json);
    auto r = read_json_text<Level>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
  const Case section_cases[] = {
      {R"({"sources":{"010":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 17"},
      {R"({"sources":{"+1":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 16"},
      {R"({"sources":{"4294967296":{}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"sources":{"7":{},"7":{}}})", "duplicate field `7` at line 1 column 22"},
      {R"({"sources":[]})", "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"sources":{"7":{"x":[]}}})",
       "unknown field `x`, expected `reference_clocks` or `media_clocks` at line 1 column 20"},
  };
  for (const Case& c : section_cases) {
    SCOPED_TRACE(c.json);
    auto r = read_json_text<Section>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ClockMetadataRecord, WrittenInDeclarationOrderWithSourcesByAscendingSsrc) {
  Metadata m;
  m.session.reference_clocks = {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0", "ptp=traceable"};
  Section s;
  s.clocks.media_clocks = {"direct=0"};
  s.sources[10].reference_clocks = {"localmac=00-11-22-33-44-55"};
  s.sources[9].media_clocks = {"direct=5"};
  s.sources[4294967295u] = Level{};
  m.media = {s, Section{}};
  const std::string text = write_json_text(m);
  EXPECT_EQ(text,
            R"({"session":{"reference_clocks":["ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0",)"
            R"("ptp=traceable"],"media_clocks":[]},"media":[{"clocks":{"reference_clocks":[],)"
            R"("media_clocks":["direct=0"]},"sources":{"9":{"reference_clocks":[],)"
            R"("media_clocks":["direct=5"]},"10":{"reference_clocks":)"
            R"(["localmac=00-11-22-33-44-55"],"media_clocks":[]},"4294967295":)"
            R"({"reference_clocks":[],"media_clocks":[]}}},{"clocks":{"reference_clocks":[],)"
            R"("media_clocks":[]},"sources":{}}]})");
  auto back = read_json_text<Metadata>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);

  // The indented writer carries the same members.
  auto pretty = read_json_text<Metadata>(write_json_text(m, true));
  ASSERT_TRUE(pretty.has_value()) << pretty.error();
  EXPECT_EQ(*pretty, m);
  // So does the value form, whose sources then sort by key text.
  auto value = common::read_json_value<Metadata>(common::to_json_value(m));
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, m);
}

TEST(ClockMetadataRecord, ArrayFormAndEquality) {
  auto level = read_json_text<Level>(R"([["a"],["b","c"]])");
  ASSERT_TRUE(level.has_value()) << level.error();
  EXPECT_EQ(level->reference_clocks, std::vector<std::string>{"a"});
  EXPECT_EQ(level->media_clocks, (std::vector<std::string>{"b", "c"}));
  auto short_level = read_json_text<Level>(R"([["a"]])");
  ASSERT_TRUE(short_level.has_value()) << short_level.error();
  EXPECT_TRUE(short_level->media_clocks.empty());

  // Order of alternatives matters.
  Level x{{"a", "b"}, {}};
  Level y{{"b", "a"}, {}};
  EXPECT_NE(x, y);
  Section sx, sy;
  sx.sources[1] = x;
  sy.sources[2] = x;
  EXPECT_NE(sx, sy);
}

}  // namespace
}  // namespace config::clock_metadata
