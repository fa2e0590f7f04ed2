// The recording floor's scope, read from the durable state's text.
#include "store/recording_floor.hpp"

#include <string>

#include <gtest/gtest.h>

namespace store {
namespace {

constexpr const char* kScopeText =
    R"({"source_id":"s","output_id":"o","kind":"programme_pcm","native_run_id":"n",)"
    R"("attempt_id":"a","writer_session_id":"w","settings_generation":7,)"
    R"("opening_request_id":0,"native_generation":3,)"
    R"("minimum_packet_sequence":18446744073709551615})";

std::string scope_with(std::string_view key, std::string_view value) {
  std::string text = kScopeText;
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(needle);
  const std::size_t value_end = text.find_first_of(",}", at + needle.size());
  if (value.empty()) {
    // Remove the member and the comma that follows (or the one before the last member).
    const bool last = text[value_end] == '}';
    text.erase(last ? at - 1 : at, last ? value_end - at + 1 : value_end - at + 1);
  } else {
    text.replace(at + needle.size(), value_end - at - needle.size(), value);
  }
  return text;
}

// The refusal without its " at line L column C" suffix, which every refusal carries.
std::string scope_error(const std::string& text) {
  auto scope = read_scope(text);
  if (scope) return "(read)";
  const std::size_t at = scope.error().rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << scope.error();
  return scope.error().substr(0, at);
}

TEST(RecordingFloorScope, ReadsBackUnchanged) {
  auto scope = read_scope(kScopeText);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->kind, RecordingOutputKind::ProgrammePcm);
  EXPECT_EQ(scope->minimum_packet_sequence, 18446744073709551615ull);
  EXPECT_EQ(write_scope(*scope), kScopeText);
  auto positional = read_scope(R"( ["s","o","raw_am824","n","a","w",1,2,3,4])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->kind, RecordingOutputKind::RawAm824);
  EXPECT_EQ(positional->native_generation, 3u);
}

TEST(RecordingFloorScope, Refusals) {
  std::string both_missing = scope_with("native_generation", "");
  both_missing = "{" + both_missing.substr(both_missing.find("\"output_id\""));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {scope_with("settings_generation", R"("7")"), R"(invalid type: string "7", expected u64)"},
      {scope_with("settings_generation", "-1"), "invalid value: integer `-1`, expected u64"},
      {scope_with("settings_generation", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {scope_with("settings_generation", "null"), "invalid type: null, expected u64"},
      {scope_with("kind", R"("pcm")"),
       "unknown variant `pcm`, expected one of `physical_pcm`, `programme_pcm`, `raw_am824`"},
      {scope_with("native_generation", ""), "missing field `native_generation`"},
      {both_missing, "missing field `source_id`"},
      {std::string(kScopeText).insert(1, R"("kind":"raw_am824",)"), "duplicate field `kind`"},
      {std::string(kScopeText).insert(1, R"("opening_request_id":0,)"),
       "duplicate field `opening_request_id`"},
      {std::string(kScopeText).insert(1, R"("label":"x",)"),
       "unknown field `label`, expected one of `source_id`, `output_id`, `kind`, "
       "`native_run_id`, `attempt_id`, `writer_session_id`, `settings_generation`, "
       "`opening_request_id`, `native_generation`, `minimum_packet_sequence`"},
      {R"(["s","o","raw_am824"])", "invalid length 3, expected struct Scope with 10 elements"},
      {R"(["s","o","raw_am824","n","a","w",1,2,3,4,5])",
       "invalid length 11, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct Scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scope_error(c.text), c.error);
  }
  // One more than the largest counter, and no text at all, are refused by the parser itself.
  EXPECT_FALSE(read_scope(scope_with("minimum_packet_sequence", "18446744073709551616")));
  EXPECT_FALSE(read_scope(""));
  EXPECT_FALSE(read_scope("{"));
}

}  // namespace
}  // namespace store
