#include "common/counters.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::uint64_t kMaxCounter = 18446744073709551615u;
constexpr std::uint64_t kI64Max = 9223372036854775807u;

// A record whose members use each counter form, as stored documents do.
struct Counted {
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  std::uint64_t frame = 0;
};

}  // namespace

template <>
struct common::RecordSchema<Counted> {
  static constexpr std::string_view name = "Counted";
  static constexpr auto fields =
      std::make_tuple(common::field_with<&Counted::sequence, common::CanonicalCounter>("sequence"),
                      common::field_with<&Counted::revision, common::PositiveCounter>("revision"),
                      common::field_with<&Counted::frame, common::FrameCoordinate>("frame"));
};

namespace {

common::JsonNode string_node(std::string_view text) {
  common::JsonNode n;
  n.kind = common::JsonKind::String;
  n.text = std::string(text);
  return n;
}

std::string written(void (*write)(common::JsonWriter&)) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  write(w);
  return out;
}

// The message of a reader, or "ok:<value>".
template <class R>
std::string outcome(const R& r) {
  if (r) return "ok:" + std::to_string(*r);
  if constexpr (requires { r.error().message; })
    return r.error().message;
  else
    return r.error();
}

TEST(CounterSums, SaturateAtTheMaximum) {
  using common::saturating_add;
  static_assert(saturating_add(2, 3) == 5);
  EXPECT_EQ(saturating_add(kMaxCounter - 1, 1), kMaxCounter);
  EXPECT_EQ(saturating_add(kMaxCounter - 1, 2), kMaxCounter);
  EXPECT_EQ(saturating_add(kMaxCounter, kMaxCounter), kMaxCounter);
  EXPECT_EQ(saturating_add(0, kMaxCounter), kMaxCounter);
}

TEST(CounterWriters, GoldenTexts) {
  EXPECT_EQ(written([](common::JsonWriter& w) { common::write_decimal_u64_string(w, 0); }),
            R"("0")");
  EXPECT_EQ(
      written([](common::JsonWriter& w) { common::write_decimal_u64_string(w, kMaxCounter); }),
      R"("18446744073709551615")");
  EXPECT_EQ(
      written([](common::JsonWriter& w) { common::write_start_end_range(w, 0, kMaxCounter); }),
      R"({"start":"0","end":"18446744073709551615"})");
  EXPECT_EQ(written([](common::JsonWriter& w) {
              w.begin_array();
              common::write_start_end_range(w, 5, 7);
              common::write_start_end_range(w, 9, 10);
              w.end_array();
            }),
            R"([{"start":"5","end":"7"},{"start":"9","end":"10"}])");
  EXPECT_EQ(common::decimal_u64_string_value(kMaxCounter), nlohmann::json("18446744073709551615"));
  EXPECT_EQ(common::decimal_u64_string_value(0).dump(), R"("0")");
}

TEST(CounterReaders, CanonicalCounterTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"0", "ok:0"},
      {"1", "ok:1"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "invalid canonical counter"},
      {"99999999999999999999", "invalid canonical counter"},
      {"100000000000000000000", "invalid canonical counter"},
      {"00", "invalid canonical counter"},
      {"01", "invalid canonical counter"},
      {"+1", "invalid canonical counter"},
      {"-1", "invalid canonical counter"},
      {" 1", "invalid canonical counter"},
      {"1 ", "invalid canonical counter"},
      {"", "invalid canonical counter"},
      {"1e3", "invalid canonical counter"},
      {"0x10", "invalid canonical counter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(common::read_decimal_u64_string(string_node(c.text))), c.expected)
        << '"' << c.text << '"';
    auto plain = common::parse_canonical_counter(c.text);
    EXPECT_EQ(plain.has_value(), std::string_view(c.expected).starts_with("ok:")) << c.text;
  }
}

TEST(CounterReaders, PositiveCounterTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"1", "ok:1"},
      {"9223372036854775807", "ok:9223372036854775807"},
      {"9223372036854775808", "counter out of range"},
      {"9999999999999999999", "counter out of range"},
      {"10000000000000000000", "invalid positive canonical counter"},
      {"0", "invalid positive canonical counter"},
      {"01", "invalid positive canonical counter"},
      {"+1", "invalid positive canonical counter"},
      {"-1", "invalid positive canonical counter"},
      {"", "invalid positive canonical counter"},
      {" 7", "invalid positive canonical counter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(common::read_positive_counter_string(string_node(c.text))), c.expected)
        << '"' << c.text << '"';
  }
}

TEST(CounterReaders, FrameCoordinateTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"0", "ok:0"},
      {"48000", "ok:48000"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"+1", "noncanonical frame coordinate"},
      {"01", "noncanonical frame coordinate"},
      {"000000000000000000000001", "noncanonical frame coordinate"},
      {"", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1x", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      // The parse reads left to right: an overflow is found before a later bad character.
      {"99999999999999999999x", "number too large to fit in target type"},
      {"1x99999999999999999999", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(common::parse_frame_coordinate(c.text)), c.expected) << '"' << c.text << '"';
    std::uint64_t value = 0;
    auto r = common::FrameCoordinate::read(string_node(c.text), value);
    EXPECT_EQ(r ? "ok:" + std::to_string(value) : r.error().message, c.expected) << c.text;
  }
}

TEST(CounterParsers, DecimalScanOfANarrowWidth) {
  struct Case {
    const char* digits;
    const char* expected;
  };
  // The width's own maximum decides the overflow, at the digit that passes it.
  const Case cases[] = {
      {"0", "ok:0"},
      {"255", "ok:255"},
      {"256", "number too large to fit in target type"},
      {"2560x", "number too large to fit in target type"},
      {"25x", "invalid digit found in string"},
      {"+1", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    auto value = common::scan_decimal_digits(c.digits, 255);
    EXPECT_EQ(value ? "ok:" + std::to_string(*value)
                    : std::string(common::decimal_parse_message(value.error())),
              c.expected)
        << '"' << c.digits << '"';
  }
  EXPECT_EQ(common::scan_decimal_digits("5", 0).error(), common::DecimalParseError::TooLarge);
  EXPECT_EQ(common::scan_decimal_digits("0", 0).value(), 0u);
}

TEST(CounterParsers, CanonicalPositiveDecimalTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"1", "ok:1"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "Positive decimal is out of range"},
      {"99999999999999999999", "Positive decimal is out of range"},
      {"100000000000000000000", "Invalid canonical positive decimal"},
      {"0", "Invalid canonical positive decimal"},
      {"01", "Invalid canonical positive decimal"},
      {"+1", "Invalid canonical positive decimal"},
      {"", "Invalid canonical positive decimal"},
      {"1 ", "Invalid canonical positive decimal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(common::parse_canonical_positive_decimal(c.text)), c.expected)
        << '"' << c.text << '"';
  }
}

TEST(CounterParsers, SoftwareCounterTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"0", "ok:0"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "software counter exceeds u64"},
      {"99999999999999999999", "software counter exceeds u64"},
      {"100000000000000000000", "noncanonical software counter"},
      {"00", "noncanonical software counter"},
      {"+1", "noncanonical software counter"},
      {"-1", "noncanonical software counter"},
      {"", "noncanonical software counter"},
      {"1.0", "noncanonical software counter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(common::parse_software_counter(c.text)), c.expected) << '"' << c.text << '"';
  }
}

TEST(CounterParsers, CanonicalPositiveDecimalTest) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"0", false},
      {"+1", false},
      {"01", false},
      {"", false},
      {"-1", false},
      {"18446744073709551616", false},
      {"7 ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_canonical_positive_decimal(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(CounterParsers, CanonicalDecimalField) {
  nlohmann::json doc = {{"zero", "0"},
                        {"max", "18446744073709551615"},
                        {"over", "18446744073709551616"},
                        {"plus", "+1"},
                        {"lead", "01"},
                        {"empty", ""},
                        {"long", "000000000000000000001"},
                        {"number", 5},
                        {"null", nullptr}};
  EXPECT_EQ(common::get_canonical_decimal_field(doc, "zero"), 0u);
  EXPECT_EQ(common::get_canonical_decimal_field(doc, "max"), kMaxCounter);
  for (const char* key : {"over", "plus", "lead", "empty", "long", "number", "null", "missing"}) {
    EXPECT_EQ(common::get_canonical_decimal_field(doc, key), std::nullopt) << key;
  }
  EXPECT_EQ(common::get_canonical_decimal_field(nlohmann::json::array({"0"}), "0"), std::nullopt);
  EXPECT_EQ(common::get_canonical_decimal_field(nlohmann::json("0"), "zero"), std::nullopt);
}

TEST(CounterCodecs, ReadRecordMembers) {
  auto ok = common::read_json_text<Counted>(
      R"({"sequence":"18446744073709551615","revision":"9223372036854775807","frame":"0"})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->sequence, kMaxCounter);
  EXPECT_EQ(ok->revision, kI64Max);
  EXPECT_EQ(ok->frame, 0u);
  EXPECT_EQ(common::write_json_text(*ok),
            R"({"sequence":"18446744073709551615","revision":"9223372036854775807","frame":"0"})");
}

TEST(CounterCodecs, RefusalsCarryTheRuleMessage) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"sequence":"00","revision":"1","frame":"0"})",
       "invalid canonical counter at line 1 column 16"},
      {R"({"sequence":"0","revision":"0","frame":"0"})",
       "invalid positive canonical counter at line 1 column 30"},
      {R"({"sequence":"0","revision":"9223372036854775808","frame":"0"})",
       "counter out of range at line 1 column 48"},
      {R"({"sequence":"0","revision":"1","frame":"+1"})",
       "noncanonical frame coordinate at line 1 column 43"},
      // A number where a counter string belongs is the JSON layer's type error.
      {R"({"sequence":5,"revision":"1","frame":"0"})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"sequence":"1","revision":5,"frame":"0"})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"sequence":"1","revision":"1","frame":5})",
       "invalid type: integer `5`, expected a string at line 1 column 40"},
  };
  for (const Case& c : cases) {
    auto r = common::read_json_text<Counted>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(CounterCodecs, RefusalLeavesTheMemberUntouched) {
  std::uint64_t value = 77;
  EXPECT_FALSE(common::CanonicalCounter::read(string_node("+1"), value));
  EXPECT_FALSE(common::PositiveCounter::read(string_node("0"), value));
  EXPECT_FALSE(common::FrameCoordinate::read(string_node("01"), value));
  EXPECT_EQ(value, 77u);
}

TEST(RevisionRelation, ConsistencyTable) {
  using common::Configuration;
  using common::RevisionRelation;
  struct Case {
    const char* what;
    Configuration config;
    bool consistent;
  };
  const Case cases[] = {
      {"aligned", {"7", "7", "7", RevisionRelation::Aligned, false}, true},
      {"aligned but the apply failed", {"7", "7", "7", RevisionRelation::Aligned, true}, false},
      {"aligned with one absent",
       {"7", "7", std::nullopt, RevisionRelation::Aligned, false},
       false},
      {"aligned with different texts", {"7", "7", "8", RevisionRelation::Aligned, false}, false},
      {"pending with one absent", {"7", "6", std::nullopt, RevisionRelation::Pending, false}, true},
      {"pending with a failure", {"7", "6", "6", RevisionRelation::Pending, true}, true},
      {"unknown with none",
       {std::nullopt, std::nullopt, std::nullopt, RevisionRelation::Unknown, false},
       true},
      {"zero revision", {"0", std::nullopt, std::nullopt, RevisionRelation::Pending, false}, false},
      {"leading zero", {"07", "07", "07", RevisionRelation::Aligned, false}, false},
      {"plus sign", {std::nullopt, "+7", std::nullopt, RevisionRelation::Unknown, false}, false},
      {"above the signed range",
       {std::nullopt, std::nullopt, "9223372036854775808", RevisionRelation::Pending, false},
       false},
      {"largest",
       {"9223372036854775807", "9223372036854775807", "9223372036854775807",
        RevisionRelation::Aligned, false},
       true},
      {"not a number",
       {"seven", std::nullopt, std::nullopt, RevisionRelation::Unknown, false},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_consistent_revision_relation(c.config), c.consistent) << c.what;
  }
}

}  // namespace
