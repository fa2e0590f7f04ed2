// Record reading and writing rules shared by every stored and exchanged document.
#include "common/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace test_records {

enum class Colour { Red, GreenBlue };

struct Inner {
  std::string name;
  std::uint8_t level = 0;
};

struct Sample {
  std::uint32_t count = 0;
  std::string label;
  std::optional<std::string> note;  // nullable
  std::vector<std::uint64_t> items;
  Colour colour = Colour::Red;
  bool flag = true;  // defaulted
};

struct Loose {
  std::int16_t delta = 0;
};

struct Hours {
  std::uint32_t hours = 0;
};

struct Empty {};

struct WithOmitted {
  std::string id;
  std::optional<std::uint64_t> extra;
};

}  // namespace test_records

using namespace test_records;

template <>
struct common::EnumWords<Colour> {
  static constexpr std::string_view name = "Colour";
  static constexpr std::array<std::string_view, 2> words{"red", "green_blue"};
};

template <>
struct common::RecordSchema<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(common::field<&Inner::name>("name"), common::field<&Inner::level>("level"));
};

template <>
struct common::RecordSchema<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr std::size_t positional_minimum = 5;
  static constexpr auto fields = std::make_tuple(
      common::field<&Sample::count>("count"), common::field<&Sample::label>("label"),
      common::field<&Sample::note>("note", common::Presence::Nullable),
      common::field<&Sample::items>("items"), common::field<&Sample::colour>("colour"),
      common::field<&Sample::flag>("flag", common::Presence::Defaulted));
  static std::optional<std::string> check(const Sample& s) {
    if (s.label == "forbidden") return "label is forbidden";
    return std::nullopt;
  }
};

template <>
struct common::RecordSchema<Loose> {
  static constexpr std::string_view name = "Loose";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(common::field<&Loose::delta>("delta"));
};

template <>
struct common::RecordSchema<Hours> {
  static constexpr std::string_view name = "StrictAge::Hours";
  static constexpr common::RecordForm form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(common::field<&Hours::hours>("hours"));
};

template <>
struct common::RecordSchema<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct common::RecordSchema<WithOmitted> {
  static constexpr std::string_view name = "WithOmitted";
  static constexpr auto fields =
      std::make_tuple(common::field<&WithOmitted::id>("id"),
                      common::field<&WithOmitted::extra>("extra", common::Presence::Omitted));
};

namespace common {
namespace {

const char kGood[] =
    R"({"count":3,"label":"a","note":null,"items":[1,2],"colour":"green_blue","flag":false})";

TEST(RecordRead, ReadsAndWritesBackByteForByte) {
  auto s = read_json_text<Sample>(kGood);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->count, 3u);
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->items, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s->colour, Colour::GreenBlue);
  EXPECT_FALSE(s->flag);
  EXPECT_EQ(write_json_text(*s), kGood);
}

TEST(RecordRead, TextErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // Unknown key lists every key in declaration order, even after all members.
      {R"({"count":3,"label":"a","note":null,"items":[],"colour":"red","zzz":1})",
       "unknown field `zzz`, expected one of `count`, `label`, `note`, `items`, `colour`, `flag` "
       "at line 1 column 66"},
      {R"({"count":3,"count":4})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":3,"label":"a","items":[],"colour":"red"})",
       "missing field `note` at line 1 column 49"},
      {R"({"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {R"({"count":1e3})", "invalid type: floating point `1e3`, expected u32 at line 1 column 12"},
      {R"({"count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {R"({"label":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"colour":"blue"})",
       "unknown variant `blue`, expected `red` or `green_blue` at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([1,"a",null,[]])",
       "invalid length 4, expected struct Sample with 6 elements at line 1 column 15"},
      {R"({"count":3,"label":"forbidden","note":"n","items":[],"colour":"red"})",
       "label is forbidden at line 1 column 68"},
  };
  for (const Case& c : cases) {
    auto s = read_json_text<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

TEST(RecordRead, NullableAndDefaultedMembers) {
  auto with_note = read_json_text<Sample>(
      R"({"count":0,"label":"","note":"x","items":[],"colour":"red"})");
  ASSERT_TRUE(with_note) << with_note.error();
  EXPECT_EQ(with_note->note, "x");
  EXPECT_TRUE(with_note->flag);  // defaulted member left out keeps its default
  auto null_required = read_json_text<Sample>(
      R"({"count":null,"label":"","note":null,"items":[],"colour":"red"})");
  ASSERT_FALSE(null_required);
  EXPECT_EQ(null_required.error(), "invalid type: null, expected u32 at line 1 column 13");
}

TEST(RecordRead, PositionalForm) {
  auto s = read_json_text<Sample>(R"([7,"b",null,[9],"red"])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->count, 7u);
  EXPECT_TRUE(s->flag);
  auto full = read_json_text<Sample>(R"([7,"b","n",[9],"red",false])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->flag);
  auto long_array = read_json_value<Sample>(nlohmann::json::parse(R"([7,"b",null,[9],"red",true,1])"));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error(), "invalid length 7, expected fewer elements in array");
  auto inner = read_json_text<Inner>(R"(["x"])");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "invalid length 1, expected struct Inner with 2 elements at line 1 column 5");
}

TEST(RecordRead, ValueFormVisitsKeysInByteOrder) {
  // Two unknown keys: the one that sorts first by bytes is named.
  auto v = nlohmann::json::parse(R"({"name":"n","level":1,"zeta":1,"Alpha":2})");
  auto r = read_json_value<Inner>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown field `Alpha`, expected `name` or `level`");
  auto missing = read_json_value<Inner>(nlohmann::json::parse(R"({"level":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `name`");
}

TEST(RecordRead, ExpectationTextsOfOtherForms) {
  auto hours = read_json_text<Hours>("5");
  ASSERT_FALSE(hours);
  EXPECT_EQ(hours.error(),
            "invalid type: integer `5`, expected struct variant StrictAge::Hours at line 1 column 1");
  auto short_hours = read_json_text<Hours>("[]");
  ASSERT_FALSE(short_hours);
  EXPECT_EQ(short_hours.error(),
            "invalid length 0, expected struct variant StrictAge::Hours with 1 element at line 1 "
            "column 2");
  auto empty = read_json_text<Empty>(R"({"a":1})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_TRUE(read_json_text<Empty>("{}"));
}

TEST(RecordRead, TolerantRecordSkipsUnknownKeys) {
  auto r = read_json_text<Loose>(R"({"x":{"deep":[1]},"delta":-3,"y":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->delta, -3);
  auto overflow = read_json_text<Loose>(R"({"delta":-32769})");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "invalid value: integer `-32769`, expected i16 at line 1 column 15");
}

TEST(RecordRead, NestedErrorsPassThroughUnchanged) {
  struct Outer {
    std::vector<Inner> inners;
  };
  JsonNode n = *parse_json_node(R"([{"name":"a","level":300}])");
  std::vector<Inner> out;
  auto r = JsonCodec<std::vector<Inner>>::read(n, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `300`, expected u8");
}

TEST(RecordWrite, OmittedMembersAndPrettyForm) {
  EXPECT_EQ(write_json_text(WithOmitted{"a", std::nullopt}), R"({"id":"a"})");
  EXPECT_EQ(write_json_text(WithOmitted{"a", 5}), R"({"id":"a","extra":5})");
  EXPECT_EQ(write_json_text(Inner{"x", 2}, true), "{\n  \"name\": \"x\",\n  \"level\": 2\n}");
  auto back = read_json_text<WithOmitted>(R"({"id":"a"})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->extra);
}

TEST(RecordRead, ExternallyTaggedEnumerations) {
  constexpr std::array<std::string_view, 3> words{"Off", "Hours", "Inherit"};
  std::size_t index = 0;
  const JsonNode* content = nullptr;
  JsonNode word = *parse_json_node(R"("Inherit")");
  ASSERT_TRUE(read_externally_tagged(word, "StrictAge", words, index, content));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(content, nullptr);
  JsonNode tagged = *parse_json_node(R"({"Hours":{"hours":4}})");
  ASSERT_TRUE(read_externally_tagged(tagged, "StrictAge", words, index, content));
  EXPECT_EQ(index, 1u);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(read_json_node<Hours>(*content)->hours, 4u);
  JsonNode two = *parse_json_node(R"({"Hours":1,"Off":2})");
  auto r = read_externally_tagged(two, "StrictAge", words, index, content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: map, expected map with a single key");
  JsonNode unknown = *parse_json_node(R"({"Days":1})");
  r = read_externally_tagged(unknown, "StrictAge", words, index, content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown variant `Days`, expected one of `Off`, `Hours`, `Inherit`");
}

}  // namespace
}  // namespace common

namespace common {
namespace {

TEST(RecordRead, EnumWordsAcceptTheOneMemberNullForm) {
  EXPECT_EQ(*read_json_text<Colour>(R"({"green_blue":null})"), Colour::GreenBlue);
  EXPECT_EQ(*read_json_text<Colour>(R"("red")"), Colour::Red);
  auto content = read_json_text<Colour>(R"({"red":1})");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), "invalid type: integer `1`, expected unit at line 1 column 8");
  auto number = read_json_text<Colour>("3");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `3`, expected string or map at line 1 column 1");
}

}  // namespace
}  // namespace common
