// Schedule history validation: one valid history, then one broken rule at a time with the verdict
// it must give (14 for a broken rule, 3 for the attempt's clock, the occurrence clock's own code);
// the input keys of floors and of a selection; and the pinned zone database release, compared
// with the "# version" line that python3 reads from tzdata.zi.
#include "rtc/schedule_history.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "recording_fixtures.hpp"
#include "support/run_program.hpp"

namespace rtc {
namespace {

using namespace rtc_fixtures;

TEST(ScheduleHistory, FixtureIsValid) {
  EXPECT_EQ(validate_schedule_history(history()), 255);
  ScheduleHistory bare = history();
  bare.attempt.reset();
  bare.active.clear();
  EXPECT_EQ(validate_schedule_history(bare), 255);
}

TEST(ScheduleHistory, Verdicts) {
  struct Case {
    const char* name;
    std::function<void(ScheduleHistory&)> change;
    std::uint8_t verdict;
  };
  const Case cases[] = {
      {"version 2", [](ScheduleHistory& h) { h.version = 2; }, 14},
      {"history id upper case", [](ScheduleHistory& h) { h.history_id = std::string(32, 'E'); },
       14},
      {"release off by its last character",
       [](ScheduleHistory& h) {
         h.tzdb_release.back() = h.tzdb_release.back() == 'z' ? 'y' : h.tzdb_release.back() + 1;
       },
       14},
      {"revision 0", [](ScheduleHistory& h) { h.revision = 0; }, 14},
      {"accepted high at the last millisecond",
       [](ScheduleHistory& h) {
         h.accepted_utc_high_ms = 253'402'300'799'999;
         h.active.clear();
       },
       255},
      {"accepted high one past it",
       [](ScheduleHistory& h) {
         h.accepted_utc_high_ms = 253'402'300'800'000;
         h.active.clear();
       },
       14},
      {"one-shot reservation at the bound",
       [](ScheduleHistory& h) { h.one_shot_reserved_through_ms = 253'402'300'800'000; }, 14},
      {"17 rule versions",
       [](ScheduleHistory& h) {
         h.last_rule_revision = 17;
         h.rule_versions.clear();
         for (int i = 1; i <= 17; ++i)
           h.rule_versions.push_back(RuleVersion{"r" + std::to_string(i),
                                                 static_cast<std::uint64_t>(i), hex64('8'), 1,
                                                 std::nullopt});
       },
       14},
      {"a repeated rule revision",
       [](ScheduleHistory& h) { h.rule_versions[1].revision = h.rule_versions[0].revision; }, 14},
      {"a repeated rule id", [](ScheduleHistory& h) { h.rule_versions[1].rule_id = "r1"; }, 14},
      {"a rule revision above the last",
       [](ScheduleHistory& h) { h.rule_versions[1].revision = 3; }, 14},
      {"an invalid rule id", [](ScheduleHistory& h) { h.rule_versions[0].rule_id = "r 1"; }, 14},
      {"settings generation 0", [](ScheduleHistory& h) { h.binding.settings_generation = 0; }, 14},
      {"a short quota digest", [](ScheduleHistory& h) { h.binding.quota_stops_sha256.pop_back(); },
       14},
      {"an occurrence twice", [](ScheduleHistory& h) { h.active.push_back(h.active[0]); }, 14},
      {"an occurrence of another release",
       [](ScheduleHistory& h) { h.active[0].occurrence.tzdb_release = "2001a"; }, 14},
      {"an occurrence clock deadline one nanosecond off",
       [](ScheduleHistory& h) { h.active[0].clock.evidence.not_after_boottime_ns += 1; }, 2},
      {"an occurrence clock without its process",
       [](ScheduleHistory& h) { h.active[0].clock.current_process.pid = 0; }, 14},
      {"an occurrence anchor outside its window",
       [](ScheduleHistory& h) {
         h.active[0].clock.evidence.anchor.realtime_ns = kEndMs * 1'000'000;
       },
       13},
      {"a writer session id of 31 digits",
       [](ScheduleHistory& h) { h.attempt->pcm_writer_session_id.pop_back(); }, 14},
      {"1025 inputs in all",
       [](ScheduleHistory& h) {
         h.attempt->floors.clear();
         for (int i = 0; i < 1025; ++i)
           h.attempt->floors.push_back(pcm_floor("s" + std::to_string(i)));
       },
       14},
      {"1024 inputs in all",
       [](ScheduleHistory& h) {
         h.attempt->floors.clear();
         for (int i = 0; i < 1024; ++i)
           h.attempt->floors.push_back(pcm_floor("s" + std::to_string(i)));
       },
       255},
      {"a key twice", [](ScheduleHistory& h) { h.attempt->floors.push_back(pcm_floor("s1")); }, 14},
      {"a software source with a PCM floor",
       [](ScheduleHistory& h) { h.attempt->software_floors = {software_floor("s1")}; }, 14},
      {"a software floor of its own",
       [](ScheduleHistory& h) { h.attempt->software_floors = {software_floor("s2")}; }, 255},
      {"a raw floor that is no writer entry",
       [](ScheduleHistory& h) {
         RtcRawFloor raw = raw_floor("s2", RawFloorPhase::PreparedAttach);
         raw.boundary_operation_id = raw.attach_operation_id;
         h.attempt->rtc_raw_floors = {raw};
       },
       14},
      {"a prior attempt equal to the attempt",
       [](ScheduleHistory& h) { h.attempt->prior_attempt_id = h.attempt->attempt_id; }, 14},
      {"brackets of exactly 2,000,000 ns",
       [](ScheduleHistory& h) {
         ClockRead& c = h.attempt->opening;
         c.monotonic_after_ns = c.monotonic_before_ns + 2'000'000;
         c.boottime_after_ns = c.boottime_before_ns + 2'000'000;
       },
       255},
      {"an uptime bracket of 2,000,001 ns",
       [](ScheduleHistory& h) {
         ClockRead& c = h.attempt->opening;
         c.monotonic_after_ns = c.monotonic_before_ns + 2'000'001;
       },
       3},
      {"a boot clock behind the uptime clock",
       [](ScheduleHistory& h) {
         h.attempt->opening.boottime_before_ns = h.attempt->opening.monotonic_before_ns - 1;
       },
       3},
      {"a PCM input without its writer identity",
       [](ScheduleHistory& h) { std::get<RtcGraph>(h.attempt->floors[0].graph).receiver.pid = 0; },
       14},
      {"an output id of 129 bytes",
       [](ScheduleHistory& h) { h.attempt->floors[0].output_id = std::string(129, 'o'); }, 14},
      {"an outcome ending before it starts",
       [](ScheduleHistory& h) {
         h.recent_outcomes = {
             RecentOutcome{hex64('c'), std::nullopt, std::nullopt, "gap", 20, 10, 0}};
       },
       14},
      {"an outcome kind of 65 bytes",
       [](ScheduleHistory& h) {
         h.recent_outcomes = {RecentOutcome{hex64('c'), std::nullopt, std::nullopt,
                                            std::string(65, 'k'), 10, 20, 0}};
       },
       14},
      {"an invalidation to an older generation",
       [](ScheduleHistory& h) {
         h.invalidation =
             model::Invalidation{3, 3, hex64('a'), model::InvalidationReason::RestartStateMismatch};
       },
       14},
      {"an invalidation to a newer generation",
       [](ScheduleHistory& h) {
         h.invalidation =
             model::Invalidation{3, 4, hex64('a'), model::InvalidationReason::RestartStateMismatch};
       },
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleHistory h = history();
    c.change(h);
    EXPECT_EQ(validate_schedule_history(h), c.verdict);
  }
}

TEST(ScheduleHistory, InputKeys) {
  const InputFloor pcm = pcm_floor("b");
  const RtcRawFloor raw = raw_floor("a", RawFloorPhase::SealedClose);
  PacketSgFloor sg;
  sg.scope.source_id = "c";
  sg.scope.output_id = "programme:p1";
  auto keys = build_input_keys(std::span(&pcm, 1), std::span(&raw, 1), {}, std::span(&sg, 1));
  ASSERT_TRUE(keys);
  const InputKeySet expected{{"a", "raw"}, {"b", "pcm"}, {"c", "programme:p1"}};
  EXPECT_EQ(*keys, expected);

  // A software source may have no other input.
  const SoftwareFloor software = software_floor("a");
  EXPECT_FALSE(build_input_keys({}, std::span(&raw, 1), std::span(&software, 1), {}));

  RecordingInputSelection selection;
  selection.pcm_inputs = {{"b", "pcm"}, {"a", "pcm"}, {"a", "pcm"}};
  selection.raw_inputs = {"a"};
  selection.programme_inputs = {{"a", "p1"}};
  const InputKeySet selected{{"a", "pcm"}, {"a", "programme:p1"}, {"a", "raw"}, {"b", "pcm"}};
  EXPECT_EQ(build_selection_keys(selection), selected);
  EXPECT_TRUE(build_selection_keys({}).empty());
}

// The pinned release is the system database's: the same text python3 finds on the first line of
// tzdata.zi, and a history evaluated with it validates while one made under another does not.
TEST(ScheduleHistory, PinnedReleaseIsTheSystemDatabase) {
  auto ours = logger::system_tzdb_release();
  ASSERT_TRUE(ours) << ours.error();
  auto peer =
      test_support::run_program({"python3", "-c",
                                 "import sys\n"
                                 "line = open('/usr/share/zoneinfo/tzdata.zi').readline().split()\n"
                                 "assert line[:2] == ['#', 'version']\n"
                                 "sys.stdout.write(line[2])\n"});
  if (peer.status == -1) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(peer.status, 0);
  EXPECT_EQ(*ours, peer.out);
  ScheduleHistory other = history();
  other.tzdb_release = "2026e" == *ours ? "2026d" : "2026e";
  EXPECT_EQ(validate_schedule_history(other), 14);
  EXPECT_EQ(validate_schedule_history(history(), *ours), 255);
}

}  // namespace
}  // namespace rtc
