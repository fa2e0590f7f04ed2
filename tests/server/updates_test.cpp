// The update check's manifest judgement, its state machine and the settings route's claim.
#include "server/updates.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "server/software_status.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

nlohmann::json parse(std::string_view text) {
  auto value = common::parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nlohmann::json());
}

const BuildIdentity kBuild{"1.2.3", "unknown", "linux", "x86_64"};

TEST(UpdatesAdvertisedVersion, Table) {
  const std::string long97(97, '1');
  struct Case {
    std::string manifest;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"latest":"1.2.4"})", "1.2.4"},
      {R"({"latest":{"version":"2.0.0"},"version":"9.9.9"})", "2.0.0"},
      {R"({"version":"1.0.0"})", "1.0.0"},
      // The first string found is the only candidate.
      {R"({"latest":")" + long97 + R"(","version":"1.0.0"})", std::nullopt},
      {R"({"latest":"1.0 beta","version":"1.0.0"})", std::nullopt},
      {R"({"latest":{"version":"x/y"},"version":"1.0.0"})", std::nullopt},
      // No string in "latest": the top-level member is looked at.
      {R"({"latest":{"version":5},"version":"1.0.0"})", "1.0.0"},
      {R"({"latest":7,"version":"1.0.0"})", "1.0.0"},
      {R"({"latest":null})", std::nullopt},
      {R"({"latest":"a+b-c._~Z9"})", "a+b-c._~Z9"},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advertised_version(parse(c.manifest)), c.expected) << c.manifest;
  }
  std::string ninety_six = R"({"latest":")" + std::string(96, '1') + R"("})";
  EXPECT_EQ(advertised_version(parse(ninety_six)), std::string(96, '1'));
}

TEST(UpdatesCompareManifestEntry, Table) {
  using C = Compatibility;
  using R = ApplicationRelation;
  const std::string internal_123 = "1.2.3-internal.20240101120000.abcdef012345";
  const std::string internal_130 = "1.3.0-internal.20240101120000.abcdef012345";
  struct Case {
    std::string latest;  // the "latest" member's JSON
    std::optional<std::string> advertised;
    ManifestComparison expected;
  };
  const auto entry = [](std::string_view product, std::string_view platform, std::string_view arch,
                        std::string_view app, std::string_view scheme) {
    return fmt::format(R"({{"product":"{}","platform":"{}","arch":"{}",)"
                       R"("application_version":"{}","version_scheme":"{}"}})",
                       product, platform, arch, app, scheme);
  };
  const Case cases[] = {
      {"\"1.3.0\"", "1.3.0", {"1.3.0", C::Unknown, R::Unknown}},
      {"null", std::nullopt, {std::nullopt, C::Unknown, R::Unknown}},
      // Another platform of this product: incompatible whatever else is missing.
      {R"({"product":"tolvane-monitor","platform":"macos"})",
       "2.0.0",
       {"2.0.0", C::Incompatible, R::Unknown}},
      // Missing or malformed members give the default.
      {R"({"product":"tolvane-monitor","platform":"linux","application_version":"1.3.0"})",
       std::nullopt,
       {std::nullopt, C::Unknown, R::Unknown}},
      {entry("tolvane monitor", "linux", "x86_64", "1.3.0", "semver"),
       std::nullopt,
       {std::nullopt, C::Unknown, R::Unknown}},
      {entry("tolvane-monitor", "linux", std::string(49, 'a'), "1.3.0", "semver"),
       std::nullopt,
       {std::nullopt, C::Unknown, R::Unknown}},
      // The advertised version must be the entry's.
      {entry("tolvane-monitor", "linux", "x86_64", "1.3.0", "semver"),
       "1.3.1",
       {"1.3.1", C::Unknown, R::Unknown}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.3.0", "semver"),
       "1.3.0",
       {"1.3.0", C::Compatible, R::Newer}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.3.0", "semver"),
       std::nullopt,
       {"1.3.0", C::Compatible, R::Newer}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.2.2", "semver"),
       std::nullopt,
       {"1.2.2", C::Compatible, R::Older}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.2.3", "none"),
       std::nullopt,
       {"1.2.3", C::Compatible, R::Same}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.2.3+b.7", "semver"),
       std::nullopt,
       {"1.2.3+b.7", C::Compatible, R::Same}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.3.0", "calver"),
       std::nullopt,
       {"1.3.0", C::Compatible, R::Unknown}},
      {entry("tolvane-monitor", "linux", "x86_64", "1.3.0", "tolvane-internal-v1"),
       std::nullopt,
       {"1.3.0", C::Compatible, R::Unknown}},
      {entry("tolvane-monitor", "linux", "x86_64", internal_130, "tolvane-internal-v1"),
       std::nullopt,
       {internal_130, C::Compatible, R::Newer}},
      // Equal numbers are "same" only when both sides are release versions.
      {entry("tolvane-monitor", "linux", "x86_64", internal_123, "tolvane-internal-v1"),
       std::nullopt,
       {internal_123, C::Compatible, R::Unknown}},
      // Other architecture or product: incompatible, the relation still judged.
      {entry("tolvane-monitor", "linux", "aarch64", "1.3.0", "semver"),
       std::nullopt,
       {"1.3.0", C::Incompatible, R::Newer}},
      {entry("tolvane-monitor", "linux", "aarch64", "1.2.3", "semver"),
       std::nullopt,
       {"1.2.3", C::Incompatible, R::Same}},
      {entry("other-product", "macos", "arm64", "1.3.0", "semver"),
       std::nullopt,
       {"1.3.0", C::Incompatible, R::Newer}},
  };
  for (const Case& c : cases) {
    const nlohmann::json manifest = parse(R"({"latest":)" + c.latest + "}");
    EXPECT_EQ(compare_manifest_entry(manifest, c.advertised, kBuild), c.expected) << c.latest;
  }
  // No "latest" at all.
  EXPECT_EQ(compare_manifest_entry(parse(R"({"version":"1.3.0"})"), "1.3.0", kBuild),
            (ManifestComparison{"1.3.0", C::Unknown, R::Unknown}));
  // An internal build compares by its release numbers.
  const BuildIdentity internal_build{internal_123, "unknown", "linux", "x86_64"};
  EXPECT_EQ(compare_manifest_entry(
                parse(R"({"latest":)" +
                      entry("tolvane-monitor", "linux", "x86_64", "1.2.4", "semver") + "}"),
                std::nullopt, internal_build),
            (ManifestComparison{"1.2.4", C::Compatible, R::Newer}));
}

// Release versions under "semver" are ordered as npm's semver package orders them: numbers, not
// texts, and build metadata takes no part (tests/fixtures/semver_order.json, made by its .gen.js).
TEST(UpdatesCompareManifestEntry, SemverOrderAgreesWithNpmSemver) {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/semver_order.json");
  ASSERT_TRUE(in) << "semver_order.json missing";
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json fixture = nlohmann::json::parse(text.str());
  const auto& cases = fixture.at("cases");
  ASSERT_GT(cases.size(), 500u);
  const std::map<std::string, ApplicationRelation> orders{
      {"newer", ApplicationRelation::Newer},
      {"older", ApplicationRelation::Older},
      {"same", ApplicationRelation::Same},
      {"incomparable", ApplicationRelation::Unknown}};
  std::size_t checked = 0;
  for (const nlohmann::json& c : cases) {
    const std::string listed = c.at("listed");
    const std::string running = c.at("running");
    const BuildIdentity build{running, "unknown", "linux", "x86_64"};
    nlohmann::json manifest;
    manifest["latest"] = {{"product", "tolvane-monitor"},
                          {"platform", "linux"},
                          {"arch", "x86_64"},
                          {"application_version", listed},
                          {"version_scheme", "semver"}};
    const ManifestComparison got = compare_manifest_entry(manifest, std::nullopt, build);
    EXPECT_EQ(got.compatibility, Compatibility::Compatible) << listed;
    EXPECT_EQ(got.published_version, listed);
    EXPECT_EQ(got.application_relation, orders.at(c.at("order")))
        << listed << " against running " << running << " (npm semver: " << c.at("order") << ")";
    ++checked;
  }
  EXPECT_EQ(checked, cases.size());
}

TEST(UpdatesBuildIdentity, UserAgentAndIdentity) {
  const BuildIdentity& build = build_identity();
  EXPECT_TRUE(is_version_text(build.version));
  EXPECT_EQ(build.platform, "linux");
  EXPECT_TRUE(build.source_commit == "unknown" || build.source_commit.size() == 40);
  EXPECT_EQ(user_agent(kBuild, "manual"), "TolvaneMonitor/1.2.3 (linux; x86_64; manual)");
  EXPECT_EQ(user_agent(kBuild, "startup"), "TolvaneMonitor/1.2.3 (linux; x86_64; startup)");
}

// ---------------------------------------------------------------------------------------
// State machine, with the clocks given by the test.

class UpdateCheckStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<UpdateCheckState> state = std::make_shared<UpdateCheckState>();
  const Instant t0 = Instant{} + 1000h;
  static constexpr std::uint64_t kUnix0 = 1'700'000'000'000;

  std::optional<std::uint64_t> unix_at(std::chrono::milliseconds offset) const {
    return kUnix0 + static_cast<std::uint64_t>(offset.count());
  }
  UpdateCheckGuard begin_at(std::chrono::milliseconds offset) {
    auto guard = begin_check(state, t0 + offset, unix_at(offset));
    EXPECT_TRUE(guard.has_value());
    return std::move(*guard);
  }
  void finish_at(UpdateCheckGuard& guard, CheckOutcomeRecord outcome,
                 std::chrono::milliseconds offset) {
    record_check_result(guard, outcome, t0 + offset, unix_at(offset));
  }
  SoftwareStatus snapshot_at(std::chrono::milliseconds offset) {
    return software_status_snapshot(*state, t0 + offset, unix_at(offset));
  }
  static CheckOutcomeRecord received(std::string version, Compatibility c, ApplicationRelation r) {
    return CheckOutcomeRecord{CheckOutcome::ManifestReceived, ManifestComparison{version, c, r}};
  }
};

TEST_F(UpdateCheckStateTest, NeverCheckedSnapshot) {
  const SoftwareStatus s = snapshot_at(0ms);
  EXPECT_EQ(s.check_state, CheckState::NeverChecked);
  EXPECT_FALSE(s.check_outcome.has_value());
  EXPECT_FALSE(s.check_started_at_unix_ms || s.checked_at_unix_ms || s.last_success_at_unix_ms);
  EXPECT_FALSE(s.published_version.has_value());
  EXPECT_EQ(s.check_policy, "startup_once");
  EXPECT_EQ(s.stale_after_ms, 86'400'000u);
  EXPECT_TRUE(s.stale);
  EXPECT_FALSE(s.automatic_install);
  EXPECT_EQ(s.schema_version, 1u);
  EXPECT_EQ(s.version, build_identity().version);
}

TEST_F(UpdateCheckStateTest, SuccessThenStaleAfterADay) {
  auto guard = begin_at(0ms);
  EXPECT_EQ(snapshot_at(1ms).check_state, CheckState::Checking);
  EXPECT_FALSE(snapshot_at(1ms).check_outcome.has_value());
  EXPECT_EQ(snapshot_at(1ms).check_started_at_unix_ms, kUnix0);
  finish_at(guard, received("1.3.0", Compatibility::Compatible, ApplicationRelation::Newer), 2s);

  const SoftwareStatus fresh = snapshot_at(2s + 86'399'999ms);
  EXPECT_EQ(fresh.check_state, CheckState::Succeeded);
  EXPECT_EQ(fresh.check_outcome, CheckOutcome::ManifestReceived);
  EXPECT_FALSE(fresh.stale);
  EXPECT_EQ(fresh.compatibility, Compatibility::Compatible);
  EXPECT_EQ(fresh.application_relation, ApplicationRelation::Newer);
  EXPECT_EQ(fresh.published_version, "1.3.0");
  EXPECT_EQ(fresh.checked_at_unix_ms, kUnix0 + 2000);
  EXPECT_EQ(fresh.last_success_at_unix_ms, kUnix0 + 2000);

  const SoftwareStatus stale = snapshot_at(2s + 86'400s);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(stale.check_state, CheckState::Succeeded);
  EXPECT_EQ(stale.compatibility, Compatibility::Unknown);
  EXPECT_EQ(stale.application_relation, ApplicationRelation::Unknown);
  EXPECT_EQ(stale.published_version, "1.3.0");
  EXPECT_EQ(stale.last_success_at_unix_ms, kUnix0 + 2000);

  // A success instant in the future of the reading counts as stale.
  EXPECT_TRUE(snapshot_at(1s).stale);
}

TEST_F(UpdateCheckStateTest, FailuresAndLastSuccess) {
  auto first = begin_at(0ms);
  finish_at(first, received("1.3.0", Compatibility::Compatible, ApplicationRelation::Newer), 1s);

  // Another failure keeps the last success, but it is no longer current.
  auto second = begin_at(2s);
  finish_at(second, CheckOutcomeRecord{CheckOutcome::HttpError, std::nullopt}, 3s);
  SoftwareStatus s = snapshot_at(4s);
  EXPECT_EQ(s.check_state, CheckState::Failed);
  EXPECT_EQ(s.check_outcome, CheckOutcome::HttpError);
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.published_version, "1.3.0");
  EXPECT_EQ(s.compatibility, Compatibility::Unknown);
  EXPECT_EQ(s.check_started_at_unix_ms, kUnix0 + 2000);
  EXPECT_EQ(s.checked_at_unix_ms, kUnix0 + 3000);

  // "Not published" withdraws it.
  auto third = begin_at(5s);
  finish_at(third, CheckOutcomeRecord{CheckOutcome::NotPublished, std::nullopt}, 6s);
  s = snapshot_at(7s);
  EXPECT_EQ(s.check_state, CheckState::Failed);
  EXPECT_EQ(s.check_outcome, CheckOutcome::NotPublished);
  EXPECT_FALSE(s.published_version.has_value());
  EXPECT_FALSE(s.last_success_at_unix_ms.has_value());
}

TEST_F(UpdateCheckStateTest, InFlightRefusesUntilTenSeconds) {
  auto first = begin_at(0ms);
  EXPECT_FALSE(begin_check(state, t0 + 9999ms, unix_at(9999ms)).has_value());
  EXPECT_EQ(state->generation, 1u);

  // At 10 s the old check is timed out and a new one begins.
  auto second = begin_check(state, t0 + 10s, unix_at(10s));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->generation(), 2u);
  EXPECT_EQ(state->last_outcome, CheckOutcome::TimedOut);
  EXPECT_EQ(state->checked_at_unix_ms, kUnix0 + 10'000);

  // The first check's late result is ignored, and so is its drop.
  finish_at(first, received("9.9.9", Compatibility::Compatible, ApplicationRelation::Newer), 11s);
  EXPECT_TRUE(state->in_flight.has_value());
  EXPECT_FALSE(state->last_success.has_value());
  finish_at(*second, CheckOutcomeRecord{CheckOutcome::InvalidManifest, std::nullopt}, 12s);
  EXPECT_EQ(snapshot_at(12s).check_outcome, CheckOutcome::InvalidManifest);
}

TEST_F(UpdateCheckStateTest, SnapshotDeclaresTimeoutAndIgnoresLateResult) {
  auto guard = begin_at(0ms);
  EXPECT_EQ(snapshot_at(9999ms).check_state, CheckState::Checking);
  const SoftwareStatus s = snapshot_at(10s);
  EXPECT_EQ(s.check_state, CheckState::Failed);
  EXPECT_EQ(s.check_outcome, CheckOutcome::TimedOut);
  EXPECT_EQ(s.checked_at_unix_ms, kUnix0 + 10'000);
  finish_at(guard, received("1.3.0", Compatibility::Compatible, ApplicationRelation::Newer), 11s);
  EXPECT_EQ(snapshot_at(12s).check_outcome, CheckOutcome::TimedOut);
  EXPECT_FALSE(snapshot_at(12s).published_version.has_value());
}

TEST_F(UpdateCheckStateTest, FinishDeclaresTimeoutInsteadOfRecording) {
  auto guard = begin_at(0ms);
  finish_at(guard, received("1.3.0", Compatibility::Compatible, ApplicationRelation::Newer), 10s);
  EXPECT_EQ(state->last_outcome, CheckOutcome::TimedOut);
  EXPECT_FALSE(state->last_success.has_value());
  EXPECT_FALSE(state->in_flight.has_value());
}

TEST_F(UpdateCheckStateTest, DroppedGuardRecordsInterruptedOnlyForItsGeneration) {
  { auto guard = begin_at(0ms); }
  EXPECT_EQ(state->last_outcome, CheckOutcome::Interrupted);
  EXPECT_FALSE(state->in_flight.has_value());
  EXPECT_EQ(snapshot_at(1s).check_state, CheckState::Failed);

  // A finished guard records nothing when dropped.
  {
    auto guard = begin_at(2s);
    finish_at(guard, received("1.3.0", Compatibility::Compatible, ApplicationRelation::Newer), 3s);
  }
  EXPECT_EQ(state->last_outcome, CheckOutcome::ManifestReceived);

  // A moved-from guard records nothing; the moved-to one does.
  auto guard = begin_at(4s);
  UpdateCheckGuard moved = std::move(guard);
  EXPECT_TRUE(state->in_flight.has_value());
  { UpdateCheckGuard sink = std::move(moved); }
  EXPECT_EQ(state->last_outcome, CheckOutcome::Interrupted);
}

TEST_F(UpdateCheckStateTest, GenerationsUsedUpRefuse) {
  state->generation = std::numeric_limits<std::uint64_t>::max() - 1;
  auto last = begin_at(0ms);
  EXPECT_EQ(last.generation(), std::numeric_limits<std::uint64_t>::max());
  finish_at(last, CheckOutcomeRecord{CheckOutcome::HttpError, std::nullopt}, 1s);
  EXPECT_FALSE(begin_check(state, t0 + 2s, unix_at(2s)).has_value());
}

TEST_F(UpdateCheckStateTest, WallClockBefore1970LeavesTimesAbsent) {
  auto guard = begin_check(state, t0, std::nullopt);
  ASSERT_TRUE(guard.has_value());
  record_check_result(*guard,
                      received("1.3.0", Compatibility::Compatible, ApplicationRelation::Newer),
                      t0 + 1s, std::nullopt);
  const SoftwareStatus s = software_status_snapshot(*state, t0 + 2s, std::nullopt);
  EXPECT_EQ(s.check_state, CheckState::Succeeded);
  EXPECT_FALSE(s.check_started_at_unix_ms || s.checked_at_unix_ms || s.last_success_at_unix_ms);
  EXPECT_FALSE(s.stale);
}

TEST(UpdatesWallClock, ReadsUnixMilliseconds) {
  const auto ms = wall_clock_unix_ms();
  ASSERT_TRUE(ms.has_value());
  EXPECT_GT(*ms, 1'600'000'000'000u);
  EXPECT_LE(*ms, 9'007'199'254'740'991u);
}

// ---------------------------------------------------------------------------------------
// The settings route's claim

TEST(UpdatesManualClaim, SecondClaimRefusedAndDroppedClaimReleases) {
  auto state = std::make_shared<UpdateCheckState>();
  {
    auto claim = claim_check(state);
    ASSERT_TRUE(claim.has_value());
    auto second = claim_check(state);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().status, 409u);
    EXPECT_EQ(second.error().body, R"({"error":"an update check is already running"})");
  }
  // The claim was dropped without running: the flag is free and the check interrupted.
  EXPECT_EQ(state->last_outcome, CheckOutcome::Interrupted);
  EXPECT_TRUE(try_claim_manual_check());

  // With the flag free but a younger check in flight, begin refuses and the flag goes back.
  release_manual_check();
  auto held = begin_check(state);
  ASSERT_TRUE(held.has_value());
  auto refused = claim_check(state);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 409u);
  EXPECT_TRUE(try_claim_manual_check());
  release_manual_check();
}

TEST(UpdatesManualClaim, CheckReleasesFlagOnEveryWayOut) {
  ASSERT_TRUE(try_claim_manual_check());
  // An unreachable client still ends in a report, and the flag is given back.
  const ManualCheckResult result =
      check_manual(UpdateSettings{"https://127.0.0.1:1/manifest.json", "/nonexistent/bundle.pem"});
  EXPECT_EQ(result.outcome.outcome, CheckOutcome::Unavailable);
  EXPECT_EQ(result.report.message, "TLS trust bundle unavailable");
  EXPECT_TRUE(try_claim_manual_check());
  release_manual_check();
}

// ---------------------------------------------------------------------------------------
// Report

TEST(UpdatesReport, GoldenText) {
  UpdateCheckReport report;
  report.current =
      BuildIdentity{"1.2.3", "0123456789abcdef0123456789abcdef01234567", "linux", "x86_64"};
  report.checked_url = "https://updates.example/manifest.json";
  report.status = ReportStatus::VersionAvailable;
  report.http_status = 200;
  report.latest_version = "1.3.0";
  report.message = "A published version is listed. Review release details before updating.";
  report.user_agent = "TolvaneMonitor/1.2.3 (linux; x86_64; manual)";
  EXPECT_EQ(common::dump_json_value(write_update_check_report(report)),
            R"({"automatic_install":false,"checked_url":"https://updates.example/manifest.json",)"
            R"("current":{"arch":"x86_64","platform":"linux",)"
            R"("source_commit":"0123456789abcdef0123456789abcdef01234567","version":"1.2.3"},)"
            R"("http_status":200,"latest_version":"1.3.0",)"
            R"("message":"A published version is listed. Review release details before updating.",)"
            R"("status":"version_available",)"
            R"j("user_agent":"TolvaneMonitor/1.2.3 (linux; x86_64; manual)"})j");

  report.status = ReportStatus::Unavailable;
  report.http_status.reset();
  report.latest_version.reset();
  const nlohmann::json value = write_update_check_report(report);
  EXPECT_TRUE(value["http_status"].is_null());
  EXPECT_TRUE(value["latest_version"].is_null());
  EXPECT_EQ(value["status"], "unavailable");
}

}  // namespace
}  // namespace server
