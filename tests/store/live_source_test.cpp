// The live-source snapshot outcome: captured with its descriptor held, or unavailable with a
// reason; object and array forms, the variant bodies' refusals, the written form.
#include "store/live_source.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::value_text_error;

constexpr const char* kDescriptorText =
    R"({"diagnostic_request_id":"d","schema_version":1,"scope":"s","selection_handle":"h",)"
    R"("source":"x"})";

TEST(LiveSourceOutcome, BothVariantsInBothForms) {
  auto captured = read_live_source_outcome(nlohmann::json::parse(
      std::string(R"({"descriptor":)") + kDescriptorText + R"(,"status":"captured"})"));
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(captured->variant.index(), 0u);
  EXPECT_TRUE(std::get<0>(captured->variant).descriptor.value.is_object());
  // The tag first, the member second.
  EXPECT_EQ(compact(*captured),
            std::string(R"({"status":"captured","descriptor":)") + kDescriptorText + "}");

  for (const char* text : {R"({"status":"unavailable","reason":"source_absent"})",
                           R"(["unavailable","source_absent"])",
                           R"({"reason":"source_absent","status":"unavailable"})"}) {
    SCOPED_TRACE(text);
    auto unavailable = read_live_source_outcome(nlohmann::json::parse(text));
    ASSERT_TRUE(unavailable) << unavailable.error();
    ASSERT_EQ(unavailable->variant.index(), 1u);
    EXPECT_EQ(std::get<1>(unavailable->variant).reason, SnapshotUnavailableReason::SourceAbsent);
    EXPECT_EQ(compact(*unavailable), R"({"status":"unavailable","reason":"source_absent"})");
  }
  auto array_capture = read_live_source_outcome(
      nlohmann::json::parse(std::string(R"(["captured",)") + kDescriptorText + "]"));
  ASSERT_TRUE(array_capture) << array_capture.error();
}

TEST(LiveSourceOutcome, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {std::string(R"({"status":"captured","descriptor":)") + kDescriptorText +
           R"(,"reason":"source_absent"})",
       "unknown field `reason`, expected `descriptor`"},
      {R"({"status":"unavailable","reason":"SOURCE_ABSENT"})",
       "unknown variant `SOURCE_ABSENT`, expected one of `source_changed`, `source_absent`, "
       "`capture_unavailable`, `unsupported_source_kind`"},
      {R"({"reason":"source_absent"})", "missing field `status`"},
      {R"({"status":1,"reason":"source_absent"})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"status":"lost"})", "unknown variant `lost`, expected `captured` or `unavailable`"},
      {"[]", "missing field `status`"},
      {R"(["captured"])",
       "invalid length 0, expected struct variant Outcome::Captured with 1 element"},
      {R"(["unavailable"])",
       "invalid length 0, expected struct variant Outcome::Unavailable with 1 element"},
      {R"(["unavailable","source_absent","x"])",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"status":"unavailable"})", "missing field `reason`"},
      {R"({"status":"captured"})", "missing field `descriptor`"},
      {R"({"status":"captured","descriptor":"d"})",
       R"(invalid type: string "d", expected struct Descriptor)"},
      {"null", "invalid type: null, expected internally tagged enum Outcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<LiveSourceOutcome>(c.text), c.error);
  }
}

TEST(LiveSourceOutcome, ReasonVariantKeyMatcher) {
  EXPECT_EQ(read_reason_variant("reason").value(), 0u);
  EXPECT_EQ(read_reason_variant("Reason").error(), "unknown field `Reason`, expected `reason`");
}

}  // namespace
}  // namespace store
