// The operator page records a node reports: the display label, the programme heading, the source
// heading, the cursor and the source rows, in both forms, refused with the exact texts, written
// byte for byte.
#include "store/page_rows.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kLabelText = R"({"text":"Studio A","redacted":false,"truncated":true})";
constexpr const char* kSoftwareSourceText =
    R"({"kind":"software_audio","source_ref":"w","observation_valid_at_sample":false,)"
    R"("observation_age_ms":null,"context_ref":null})";

std::string row_text(std::string_view active) {
  return std::string(R"({"source":)") + kSoftwareSourceText + R"(,"label":)" + kLabelText +
         R"(,"alarms_total":3,"active_alarms":)" + std::string(active) +
         R"(,"unacknowledged_active_alarms":1,"unobserved_active_alarms":0})";
}

TEST(PageRowsDisplayLabel, FormsAndRefusals) {
  auto label = read_display_label(nlohmann::json::parse(kLabelText));
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, (common::DisplayLabel{"Studio A", false, true}));
  EXPECT_EQ(compact(*label), kLabelText);
  auto empty = read_display_label(nlohmann::json::parse(R"(["",true,false])"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (common::DisplayLabel{"", true, false}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"text":"a","redacted":false})", "missing field `truncated`"},
      {R"({"text":"a","redacted":0,"truncated":false})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"text":"a","redacted":false,"truncated":false,"lang":"en"})",
       "unknown field `lang`, expected one of `text`, `redacted`, `truncated`"},
      {R"(["a",false])", "invalid length 2, expected struct DisplayLabel with 3 elements"},
      {"null", "invalid type: null, expected struct DisplayLabel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_display_label(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(PageRowsHeadings, ProgrammeSourceAndCursor) {
  const std::string programme_text = std::string(R"({"programme_ref":"p","label":)") + kLabelText +
                                     R"(,"label_scope":"recorded_manifest"})";
  auto programme = read_programme(nlohmann::json::parse(programme_text));
  ASSERT_TRUE(programme) << programme.error();
  EXPECT_EQ((*programme)->label.text, "Studio A");
  EXPECT_EQ(compact(**programme), programme_text);
  EXPECT_EQ(value_text_error<PageProgramme>(R"(["p",["a",false,false],"recorded_programme"])"),
            "unknown variant `recorded_programme`, expected `recorded_manifest`");

  auto heading = read_source_heading(nlohmann::json::parse(R"(["s",["a",false,false]])"));
  ASSERT_TRUE(heading) << heading.error();
  EXPECT_EQ(**heading, (SourceHeading{"s", {"a", false, false}}));
  EXPECT_EQ(compact(**heading),
            R"({"source_ref":"s","label":{"text":"a","redacted":false,"truncated":false}})");
  EXPECT_EQ(value_text_error<SourceHeading>(R"({"source_ref":"s","label":null})"),
            "invalid type: null, expected struct DisplayLabel");

  auto cursor =
      read_page_cursor(nlohmann::json::parse(R"({"after_ref":"r","inventory_digest":"d"})"));
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(**cursor, (PageCursor{"d", "r"}));
  EXPECT_EQ(compact(**cursor), R"({"inventory_digest":"d","after_ref":"r"})");
  EXPECT_EQ(value_text_error<PageCursor>(R"({"inventory_digest":"d","after_ref":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(value_text_error<PageCursor>(R"({"inventory_digest":"d","after":"r"})"),
            "unknown field `after`, expected `inventory_digest` or `after_ref`");

  // null is no programme, no heading, no further page.
  EXPECT_FALSE(read_programme(nullptr)->has_value());
  EXPECT_FALSE(read_source_heading(nullptr)->has_value());
  EXPECT_FALSE(read_page_cursor(nullptr)->has_value());
  EXPECT_EQ(value_text_error<SourceHeading>("5"),
            "invalid type: integer `5`, expected struct SourceHeading");
}

TEST(PageRowsSourceRows, ListFormsAndRefusals) {
  auto rows = read_source_rows(nlohmann::json::parse(
      "[" + row_text("2") +
      R"(,[["software_audio","x",true,5,"c"],["b",false,false],0,0,0,4294967295]])"));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].active_alarms, 2u);
  EXPECT_EQ((*rows)[1].unobserved_active_alarms, 4294967295u);
  EXPECT_EQ(compact((*rows)[0]), row_text("2"));
  auto empty = read_source_rows(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[" + row_text("-1") + "]", "invalid value: integer `-1`, expected u32"},
      {R"({"source":null})", "invalid type: map, expected a sequence"},
      {"[null]", "invalid type: null, expected struct SourceRow"},
      {R"([[{"kind":"native"},["a",false,false],0,0,0,0]])",
       "unknown variant `native`, expected `native_rtp` or `software_audio`"},
      {R"([[["software_audio","x",true,5,"c"],["b",false,false],0,0,0]])",
       "invalid length 5, expected struct SourceRow with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_source_rows(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace store
