// The coverage record: both JSON forms read back, the refusals of the strict reader, and the two
// writers (value tree and compact text) with keys in declared order.
#include "store/coverage.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

std::expected<Coverage, std::string> read_coverage_text(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(node.error());
  auto c = read_coverage(*node);
  if (!c) return std::unexpected(c.error().message);
  return *c;
}

std::string coverage_text(const Coverage& c) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  write_coverage_member(w, c);
  w.end_object();
  return out;
}

TEST(Coverage, BothForms) {
  constexpr std::string_view kNulls =
      R"({"sources_total":null,"sources_included":0,"alarms_total":null,"alarms_included":0,"truncated":false})";
  auto nulls = read_coverage_text(kNulls);
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, Coverage{});
  EXPECT_EQ(coverage_text(*nulls), "{\"coverage\":" + std::string(kNulls) + "}");

  auto positional = read_coverage_text("[3,3,null,0,true]");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, (Coverage{3, 3, std::nullopt, 0, true}));
  EXPECT_EQ(coverage_text(*positional),
            R"({"coverage":{"sources_total":3,"sources_included":3,"alarms_total":null,)"
            R"("alarms_included":0,"truncated":true}})");

  nlohmann::ordered_json report = {{"schema_version", 1}};
  set_coverage_member(report, *positional);
  EXPECT_EQ(report.dump(),
            R"({"schema_version":1,"coverage":{"sources_total":3,"sources_included":3,)"
            R"("alarms_total":null,"alarms_included":0,"truncated":true}})");
  nlohmann::ordered_json gateway = nlohmann::ordered_json::object();
  set_coverage_member(gateway, SourceCoverage{4, 2, true});
  EXPECT_EQ(gateway.dump(),
            R"({"coverage":{"sources_total":4,"sources_included":2,"truncated":true}})");
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  write_coverage_member(w, SourceCoverage{4, 2, false});
  w.end_object();
  EXPECT_EQ(out, R"({"coverage":{"sources_total":4,"sources_included":2,"truncated":false}})");
}

TEST(Coverage, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"[3,3,null,0]", "invalid length 4, expected struct Coverage with 5 elements"},
      {"[3,3,null,0,true,1]", "invalid length 6"},
      {R"({"sources_total":1,"sources_included":0,"alarms_total":1,"alarms_included":0,"truncated":false,"extra":1})",
       "unknown field `extra`"},
      {R"({"sources_total":1,"sources_total":1,"sources_included":0,"alarms_total":1,"alarms_included":0,"truncated":false})",
       "duplicate field `sources_total`"},
      {R"({"sources_included":0,"alarms_total":1,"alarms_included":0,"truncated":false})",
       "missing field `sources_total`"},
      {R"({"sources_total":1,"sources_included":null,"alarms_total":1,"alarms_included":0,"truncated":false})",
       "invalid type: null"},
      {"[-1,0,null,0,false]", "invalid value"},
      {"[4294967296,0,null,0,false]", "invalid value"},
      {"[4294967295,0,null,0,\"no\"]", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_coverage_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
  }
  EXPECT_TRUE(read_coverage_text("[4294967295,0,null,0,false]"));
}

}  // namespace
}  // namespace store
