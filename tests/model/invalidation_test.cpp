// The schedule invalidation record, its reason words, and the cloud-setup request's member names.
#include "model/invalidation.hpp"

#include <string>

#include <gtest/gtest.h>

namespace model {
namespace {

constexpr const char* kInvalidationText =
    R"({"old_generation":1,"proposed_generation":2,"proposed_settings_sha256":"d",)"
    R"("reason":"clock_rollback"})";

std::string invalidation_error(std::string_view text) {
  auto read = read_invalidation_text(text);
  if (read) return "(read)";
  return read.error().substr(0, read.error().rfind(" at line "));
}

TEST(ScheduleInvalidation, NullObjectAndArray) {
  auto none = read_invalidation_text(" null ");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  const Invalidation expected{1, 2, "d", InvalidationReason::ClockRollback};
  for (const char* text : {kInvalidationText, R"([1,2,"d","clock_rollback"])",
                           R"([1,2,"d",{"clock_rollback":null}])"}) {
    SCOPED_TRACE(text);
    auto read = read_invalidation_text(text);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, expected);
  }
  EXPECT_EQ(common::write_json_text(expected), kInvalidationText);
  auto expired = read_invalidation_text(
      R"({"reason":{"occurrence_expired":null},"old_generation":0,"proposed_generation":18446744073709551615,"proposed_settings_sha256":""})");
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ((*expired)->reason, InvalidationReason::OccurrenceExpired);
}

TEST(ScheduleInvalidation, Refusals) {
  std::string extra = kInvalidationText;
  extra.insert(1, R"("note":1,)");
  std::string twice = kInvalidationText;
  twice.insert(1, R"("old_generation":1,)");
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {extra,
       "unknown field `note`, expected one of `old_generation`, `proposed_generation`, "
       "`proposed_settings_sha256`, `reason`"},
      {twice, "duplicate field `old_generation`"},
      {R"([1,2,"d"])", "invalid length 3, expected struct Invalidation with 4 elements"},
      {R"([1,2,"d","clock_rollback",5])", "invalid length 5, expected fewer elements in array"},
      {R"({"old_generation":1,"proposed_settings_sha256":"d"})",
       "missing field `proposed_generation`"},
      {R"({"old_generation":1,"proposed_generation":2,"proposed_settings_sha256":"d",)"
       R"("reason":"Occurrence_expired"})",
       "unknown variant `Occurrence_expired`, expected one of `restart_other_boot`, "
       "`restart_witness_missing`, `restart_state_mismatch`, `restart_clock_unqualified`, "
       "`restart_source_identity_changed`, `restart_receiver_not_excluded`, "
       "`restart_quota_review`, `restart_persistence_uncertain`, `restart_invalidation_pending`, "
       "`restart_active_writer`, `restart_root_changed`, `restart_storage_unqualified`, "
       "`occurrence_expired`, `schedule_history_invalid`, `clock_rollback`, "
       "`operator_disabled`, `occurrences_cancelled`"},
      {R"({"old_generation":-1,"proposed_generation":2,"proposed_settings_sha256":"d","reason":"clock_rollback"})",
       "invalid value: integer `-1`, expected u64"},
      {R"("clock_rollback")",
       R"(invalid type: string "clock_rollback", expected struct Invalidation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(invalidation_error(c.text), c.error);
  }
  // Nesting counts against the reader's limit.
  EXPECT_FALSE(read_invalidation_text(std::string(200, '[') + std::string(200, ']')));
}

TEST(ScheduleInvalidation, ReasonWords) {
  EXPECT_EQ(match_invalidation_reason("occurrences_cancelled"),
            InvalidationReason::OccurrencesCancelled);
  EXPECT_EQ(match_invalidation_reason("restart_other_boot"), InvalidationReason::RestartOtherBoot);
  auto unknown = match_invalidation_reason("clock_rollback ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().substr(0, 71),
            "unknown variant `clock_rollback `, expected one of `restart_other_boot`");
  auto node = common::parse_json_node(R"({"operator_disabled":null})");
  ASSERT_TRUE(node);
  EXPECT_EQ(read_invalidation_reason(*node), InvalidationReason::OperatorDisabled);
  auto two = common::parse_json_node(R"({"operator_disabled":null,"clock_rollback":null})");
  ASSERT_TRUE(two);
  EXPECT_EQ(read_invalidation_reason(*two).error().message,
            "invalid value: map, expected map with a single key");
}

TEST(CloudSetupRequestNames, Positions) {
  EXPECT_EQ(match_setup_request_field("schema_version"), 0u);
  EXPECT_EQ(match_setup_request_field("expected_fleet_revision"), 1u);
  EXPECT_EQ(match_setup_request_field("expected_setup_revision"), 2u);
  EXPECT_EQ(match_setup_request_field("mode"), 3u);
  EXPECT_EQ(match_setup_request_field("Mode").error(),
            "unknown field `Mode`, expected one of `schema_version`, `expected_fleet_revision`, "
            "`expected_setup_revision`, `mode`");
  EXPECT_FALSE(match_setup_request_field("preview_digest"));
}

}  // namespace
}  // namespace model
