// A segment's retention ownership and completion clock, and the clock identity both the
// completion clock and the export lease nest: both forms, the refusals, the written bytes.
#include "store/segment_ownership.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kOwnershipText =
    R"({"owner":"o","completed_unix_ms":1700000000000,"audio_dev":2049,"audio_ino":77,)"
    R"("audio_mtime":-5,"audio_mtime_nsec":0,"audio_ctime":1700000000,"audio_ctime_nsec":999999999})";
constexpr const char* kClockText =
    R"({"boot_id":"0f3c6a2e-4d5b-4c1e-9a8f-1b2c3d4e5f60","monotonic_namespace":"time:[4026531834]"})";

std::string ownership_with(std::string_view key, std::string_view value) {
  nlohmann::json object = nlohmann::json::parse(kOwnershipText);
  if (value.empty())
    object.erase(std::string(key));
  else
    object[std::string(key)] = nlohmann::json::parse(value);
  return object.dump();
}

TEST(SegmentOwnership, FormsAndBytes) {
  const Ownership expected{"o", 1700000000000u, 2049, 77, -5, 0, 1700000000, 999999999};
  auto read = read_ownership(nlohmann::json::parse(kOwnershipText));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(**read, expected);
  EXPECT_EQ(compact(expected), kOwnershipText);
  auto positional =
      read_value_text<Ownership>(R"(["o",1700000000000,2049,77,-5,0,1700000000,999999999])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, expected);
  auto none = read_ownership(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(SegmentOwnership, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {ownership_with("audio_dev", "-1"), "invalid value: integer `-1`, expected u64"},
      {ownership_with("audio_ino", R"("77")"), R"(invalid type: string "77", expected u64)"},
      {ownership_with("audio_mtime", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {ownership_with("audio_ctime_nsec", "0.5"),
       "invalid type: floating point `0.5`, expected i64"},
      {ownership_with("owner", ""), "missing field `owner`"},
      {ownership_with("inode", "1"),
       "unknown field `inode`, expected one of `owner`, `completed_unix_ms`, `audio_dev`, "
       "`audio_ino`, `audio_mtime`, `audio_mtime_nsec`, `audio_ctime`, `audio_ctime_nsec`"},
      {R"(["o",1,2,3,4,5,6])", "invalid length 7, expected struct Ownership with 8 elements"},
      {R"(["o",1,2,3,4,5,6,7,8])", "invalid length 9, expected fewer elements in array"},
      {R"("o")", R"(invalid type: string "o", expected struct Ownership)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Ownership>(c.text), c.error);
  }
}

TEST(SegmentCompletionClock, ReadingLeftOutOrNullIsNoReading) {
  const server::ClockIdentity identity{"0f3c6a2e-4d5b-4c1e-9a8f-1b2c3d4e5f60", "time:[4026531834]"};
  struct Case {
    std::string text;
    std::optional<std::uint64_t> reading;
  };
  const Case cases[] = {
      {std::string(R"({"version":1,"identity":)") + kClockText + R"(,"monotonic_ns":42})", 42},
      {std::string(R"({"version":1,"identity":)") + kClockText + "}", std::nullopt},
      {std::string(R"({"version":1,"identity":)") + kClockText + R"(,"monotonic_ns":null})",
       std::nullopt},
      {std::string(R"([1,)") + kClockText + ",42]", 42},
      {std::string(R"([1,)") + kClockText + ",null]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto clock = read_completion_clock(nlohmann::json::parse(c.text));
    ASSERT_TRUE(clock) << clock.error();
    EXPECT_EQ(**clock, (CompletionClock{1, identity, c.reading}));
  }
  EXPECT_EQ(compact(CompletionClock{1, identity, std::nullopt}),
            std::string(R"({"version":1,"identity":)") + kClockText + R"(,"monotonic_ns":null})");
  auto none = read_completion_clock(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(SegmentCompletionClock, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":1})", "missing field `identity`"},
      {R"({"version":1,"identity":null})", "invalid type: null, expected struct ClockIdentity"},
      {std::string(R"({"version":4294967296,"identity":)") + kClockText + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(R"([1,)") + kClockText + "]",
       "invalid length 2, expected struct CompletionClock with 3 elements"},
      {std::string(R"([1,)") + kClockText + ",1,2]",
       "invalid length 4, expected fewer elements in array"},
      {R"({"version":1,"identity":{"monotonic_namespace":"n","boot":null}})",
       "unknown field `boot`, expected `boot_id` or `monotonic_namespace`"},
      {"7", "invalid type: integer `7`, expected struct CompletionClock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<CompletionClock>(c.text), c.error);
  }
}

TEST(ClockIdentityRecord, ObjectAndPositionalForms) {
  const server::ClockIdentity expected{"b", "time:[1]"};
  for (const char* text :
       {R"({"boot_id":"b","monotonic_namespace":"time:[1]"})", R"(["b","time:[1]"])"}) {
    auto identity = read_clock_identity(nlohmann::json::parse(text));
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, expected);
  }
  // The boot id may be unknown: null, or left out of the object.
  for (const char* text : {R"({"monotonic_namespace":"time:[1]"})", R"([null,"time:[1]"])"}) {
    auto identity = read_clock_identity(nlohmann::json::parse(text));
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->boot_id, std::nullopt);
  }
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"(["b"])", "invalid length 1, expected struct ClockIdentity with 2 elements"},
      {R"(["b","n",1])", "invalid length 3, expected fewer elements in array"},
      {R"({"boot_id":"b"})", "missing field `monotonic_namespace`"},
      {"null", "invalid type: null, expected struct ClockIdentity"},
      {R"({"boot_id":1,"monotonic_namespace":"n"})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<server::ClockIdentity>(c.text), c.error);
  }
  EXPECT_EQ(test_support::text_error<server::ClockIdentity>(
                R"({"boot_id":"b","monotonic_namespace":"n","boot_id":"c"})"),
            "duplicate field `boot_id`");
  EXPECT_EQ(compact(server::ClockIdentity{std::nullopt, "time:[1]"}),
            R"({"boot_id":null,"monotonic_namespace":"time:[1]"})");
}

}  // namespace
}  // namespace store
