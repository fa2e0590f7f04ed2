// The software status document's bytes and member order.
#include "server/software_status.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace server {
namespace {

SoftwareStatus fixed_identity() {
  SoftwareStatus status;
  status.version = "1.2.3";
  status.source_commit = "unknown";
  status.platform = "linux";
  status.arch = "x86_64";
  return status;
}

TEST(BuildVersionField, DecimalFields) {
  struct Case {
    std::string_view text;
    std::size_t first;
    std::size_t end;
    std::uint32_t value;
  };
  constexpr std::uint32_t kFail = kDecimalFieldFailure;
  const Case cases[] = {
      {"07", 0, 2, 7},
      {"+7", 0, 2, 7},
      {"-7", 0, 2, kFail},
      {"", 0, 0, kFail},
      {"+", 0, 1, kFail},
      {"-", 0, 1, kFail},
      {"++7", 0, 3, kFail},
      {"7 ", 0, 2, kFail},
      {"x4294967295y", 1, 11, 4'294'967'295u},
      {"4294967296", 0, 10, kFail},
      {"+0000004294967295", 0, 17, 4'294'967'295u},
      {"99999999999", 0, 11, kFail},
      {"20240115093059", 10, 12, 30},
      {"20240115093059", 12, 14, 59},
      {"20240115093059", 14, 14, kFail},  // empty at the end
      {"12", 1, 3, kFail},                // past the end
      {"12", 2, 1, kFail},                // reversed
      {"\xC3\xA9"
       "5",
       1, 3, kFail},               // starts inside a character
      {"5\xC3\xA9", 0, 2, kFail},  // ends inside a character
      {"\xC3\xA9"
       "5",
       2, 3, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal_field(c.text, c.first, c.end), c.value)
        << c.text << " [" << c.first << ", " << c.end << ")";
  }
}

TEST(SoftwareStatusDocument, NeverCheckedGolden) {
  EXPECT_EQ(common::dump_json_value(write_software_status(fixed_identity())),
            R"({"application_relation":"unknown","automatic_install":false,"check_outcome":null,)"
            R"("check_policy":"startup_once","check_started_at_unix_ms":null,)"
            R"("check_state":"never_checked","checked_at_unix_ms":null,"compatibility":"unknown",)"
            R"("installed":{"arch":"x86_64","platform":"linux","source_commit":"unknown",)"
            R"("version":"1.2.3"},"last_success_at_unix_ms":null,"published_version":null,)"
            R"("schema_version":1,"stale":true,"stale_after_ms":86400000})");
}

TEST(SoftwareStatusDocument, SucceededGolden) {
  SoftwareStatus status = fixed_identity();
  status.check_started_at_unix_ms = 1'700'000'000'000;
  status.checked_at_unix_ms = 1'700'000'001'500;
  status.last_success_at_unix_ms = 1'700'000'001'500;
  status.published_version = "1.3.0";
  status.stale = false;
  status.compatibility = Compatibility::Compatible;
  status.check_state = CheckState::Succeeded;
  status.application_relation = ApplicationRelation::Newer;
  status.check_outcome = CheckOutcome::ManifestReceived;
  EXPECT_EQ(common::dump_json_value(write_software_status(status)),
            R"({"application_relation":"newer","automatic_install":false,)"
            R"("check_outcome":"manifest_received","check_policy":"startup_once",)"
            R"("check_started_at_unix_ms":1700000000000,"check_state":"succeeded",)"
            R"("checked_at_unix_ms":1700000001500,"compatibility":"compatible",)"
            R"("installed":{"arch":"x86_64","platform":"linux","source_commit":"unknown",)"
            R"("version":"1.2.3"},"last_success_at_unix_ms":1700000001500,)"
            R"("published_version":"1.3.0","schema_version":1,"stale":false,)"
            R"("stale_after_ms":86400000})");
}

TEST(SoftwareStatusDocument, EveryWordOfTheCodes) {
  SoftwareStatus status = fixed_identity();
  const std::pair<CheckOutcome, std::string_view> outcomes[] = {
      {CheckOutcome::ManifestReceived, "manifest_received"},
      {CheckOutcome::NotPublished, "not_published"},
      {CheckOutcome::Unavailable, "unavailable"},
      {CheckOutcome::HttpError, "http_error"},
      {CheckOutcome::InvalidManifest, "invalid_manifest"},
      {CheckOutcome::Interrupted, "interrupted"},
      {CheckOutcome::TimedOut, "timed_out"},
  };
  for (const auto& [outcome, word] : outcomes) {
    status.check_outcome = outcome;
    EXPECT_EQ(write_software_status(status)["check_outcome"], word);
  }
  const std::pair<CheckState, std::string_view> states[] = {
      {CheckState::NeverChecked, "never_checked"},
      {CheckState::Checking, "checking"},
      {CheckState::Succeeded, "succeeded"},
      {CheckState::Failed, "failed"},
  };
  for (const auto& [state, word] : states) {
    status.check_state = state;
    EXPECT_EQ(write_software_status(status)["check_state"], word);
  }
  status.compatibility = Compatibility::Incompatible;
  status.application_relation = ApplicationRelation::Older;
  EXPECT_EQ(write_software_status(status)["compatibility"], "incompatible");
  EXPECT_EQ(write_software_status(status)["application_relation"], "older");
  status.application_relation = ApplicationRelation::Same;
  EXPECT_EQ(write_software_status(status)["application_relation"], "same");
}

TEST(SoftwareStatusDocument, ProcessStateBeforeAnyCheck) {
  UpdateCheckState state;
  const nlohmann::json document = software_status_document(state);
  EXPECT_EQ(document["check_state"], "never_checked");
  EXPECT_TRUE(document["check_outcome"].is_null());
  EXPECT_EQ(document["check_policy"], "startup_once");
  EXPECT_EQ(document["installed"]["version"], build_identity().version);
  EXPECT_EQ(document["installed"]["platform"], "linux");
}

}  // namespace
}  // namespace server
