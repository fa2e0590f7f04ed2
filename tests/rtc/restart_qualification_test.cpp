// Restart qualification: the fixture launch resumes the one current occurrence; each rule, changed
// on its own, answers its reason code, in the order the rules run.
#include "rtc/restart_qualification.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "recording_fixtures.hpp"

namespace rtc {
namespace {

using namespace rtc_fixtures;

std::expected<std::vector<std::string>, std::uint8_t> qualify(const ScheduleHistory& h,
                                                              const LaunchEvidence& l) {
  return qualify_restart(h, l, fixture_encoder());
}

TEST(RestartQualification, CleanRelaunchResumesTheCurrentOccurrence) {
  auto resumed = qualify(history(), launch());
  ASSERT_TRUE(resumed) << int(resumed.error());
  EXPECT_EQ(*resumed, std::vector<std::string>{hex64('1')});
}

TEST(RestartQualification, ReasonCodes) {
  struct Case {
    const char* name;
    std::function<void(ScheduleHistory&, LaunchEvidence&)> change;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"an invalid history", [](ScheduleHistory& h, LaunchEvidence&) { h.revision = 0; }, 14},
      {"recording disabled",
       [](ScheduleHistory&, LaunchEvidence& l) { l.recording_enabled = false; }, 16},
      {"an invalidation",
       [](ScheduleHistory& h, LaunchEvidence&) {
         h.invalidation =
             model::Invalidation{2, 3, hex64('a'), model::InvalidationReason::RestartRootChanged};
       },
       8},
      {"blocked for storage, before any stamp or binding comparison",
       [](ScheduleHistory& h, LaunchEvidence& l) {
         h.blocked_reason = 12;
         l.binding.root.inode += 1;
       },
       12},
      {"another history stamp",
       [](ScheduleHistory&, LaunchEvidence& l) { l.history_stamp.revision += 1; }, 2},
      {"only the settings digest changed",
       [](ScheduleHistory&, LaunchEvidence& l) { l.binding.settings_sha256 = hex64('0'); }, 4},
      {"the settings digest and the root inode changed",
       [](ScheduleHistory&, LaunchEvidence& l) {
         l.binding.settings_sha256 = hex64('0');
         l.binding.root.inode += 1;
       },
       11},
      {"the root's owner changed",
       [](ScheduleHistory&, LaunchEvidence& l) { l.binding.root.owner += 1; }, 11},
      {"the root remounted",
       [](ScheduleHistory&, LaunchEvidence& l) { l.binding.root.mount_id += 1; }, 11},
      {"a writer still active",
       [](ScheduleHistory&, LaunchEvidence& l) { l.no_active_writer = false; }, 9},
      {"persistence uncertain",
       [](ScheduleHistory&, LaunchEvidence& l) { l.persistence_certain = false; }, 7},
      {"quota accounting unavailable",
       [](ScheduleHistory&, LaunchEvidence& l) { l.quota_accounting_available = false; }, 6},
      {"a quota stop", [](ScheduleHistory&, LaunchEvidence& l) { l.no_quota_stop = false; }, 6},
      {"the stored attempt's own id",
       [](ScheduleHistory&, LaunchEvidence& l) { l.attempt_id = hex32('a'); }, 2},
      {"a launch attempt id in upper case",
       [](ScheduleHistory&, LaunchEvidence& l) { l.attempt_id = std::string(32, 'F'); }, 2},
      {"a reused PCM writer session",
       [](ScheduleHistory&, LaunchEvidence& l) { l.pcm_writer_session_id = hex32('b'); }, 2},
      {"a stored software input",
       [](ScheduleHistory& h, LaunchEvidence& l) {
         h.attempt->software_floors = {software_floor("h1")};
         l.history_stamp = stamp_of(h);
       },
       2},
      {"prior inputs not excluded",
       [](ScheduleHistory&, LaunchEvidence& l) { l.prior_inputs_excluded = false; }, 5},
      {"more launch floors than keys",
       [](ScheduleHistory&, LaunchEvidence& l) { l.pcm_floors.push_back(pcm_floor("s2", 2)); }, 5},
      {"a launch floor of the stored receiver run",
       [](ScheduleHistory&, LaunchEvidence& l) { l.pcm_floors[0].receiver_run_id = hex32('1'); },
       5},
      {"a launch floor sharing the stored graph's process",
       [](ScheduleHistory&, LaunchEvidence& l) {
         std::get<RtcGraph>(l.pcm_floors[0].graph).backend = graph(1).backend;
       },
       5},
      {"a launch floor past its first epoch without an epoch",
       [](ScheduleHistory&, LaunchEvidence& l) { l.pcm_floors[0].exclusive_sequence = 2; }, 5},
      {"a launch floor for another output of the source",
       [](ScheduleHistory&, LaunchEvidence& l) {
         l.pcm_floors[0].output_id = "programme:p1";
         l.keys = {InputKey{"s1", "programme:p1"}};
       },
       4},
      {"the launch clock one millisecond below the accepted high mark",
       [](ScheduleHistory& h, LaunchEvidence& l) {
         h.accepted_utc_high_ms = kNowMs + 1;
         l.history_stamp = stamp_of(h);
       },
       15},
      {"the launch clock bracket too wide",
       [](ScheduleHistory&, LaunchEvidence& l) {
         l.clock.monotonic_after_ns = l.clock.monotonic_before_ns + 2'000'001;
       },
       3},
      {"no occurrence current",
       [](ScheduleHistory& h, LaunchEvidence& l) {
         h.active = {active_occurrence('1', kEndMs, kEndMs + 60'000)};
         l.history_stamp = stamp_of(h);
       },
       13},
      {"the current occurrence recorded by another attempt",
       [](ScheduleHistory& h, LaunchEvidence& l) {
         h.active[0].attempt_id = hex32('9');
         l.history_stamp = stamp_of(h);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleHistory h = history();
    LaunchEvidence l = launch();
    c.change(h, l);
    auto answer = qualify(h, l);
    ASSERT_FALSE(answer);
    EXPECT_EQ(int(answer.error()), int(c.code));
  }
}

TEST(RestartQualification, EncoderFailureIsAnswered) {
  auto failing = [](const ScheduleHistory&,
                    std::uint8_t) -> std::expected<HistoryStamp, std::uint8_t> {
    return std::unexpected(std::uint8_t{12});
  };
  auto answer = qualify_restart(history(), launch(), failing);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), 12);
  // The restart path encodes with mark 1.
  std::uint8_t seen = 0;
  auto recording = [&](const ScheduleHistory& h,
                       std::uint8_t mark) -> std::expected<HistoryStamp, std::uint8_t> {
    seen = mark;
    return stamp_of(h, mark);
  };
  EXPECT_TRUE(qualify_restart(history(), launch(), recording));
  EXPECT_EQ(seen, 1);
}

TEST(RestartQualification, OnlyTheCurrentOccurrenceIsKept) {
  ScheduleHistory h = history();
  h.active = {active_occurrence('2', kEndMs, kEndMs + 60'000),
              active_occurrence('1', kStartMs, kEndMs)};
  LaunchEvidence l = launch();
  l.history_stamp = stamp_of(h);
  auto answer = qualify(h, l);
  ASSERT_TRUE(answer) << int(answer.error());
  EXPECT_EQ(*answer, std::vector<std::string>{hex64('1')});

  // Two current occurrences come back in byte order.
  h.active = {active_occurrence('9', kStartMs, kEndMs), active_occurrence('3', kStartMs, kEndMs)};
  l.history_stamp = stamp_of(h);
  answer = qualify(h, l);
  ASSERT_TRUE(answer) << int(answer.error());
  EXPECT_EQ(*answer, (std::vector<std::string>{hex64('3'), hex64('9')}));
}

// A stored PCM and raw floor against two launch PCM floors: the counts agree (2 = 2), but the
// second launch floor must still find its counterpart.
TEST(RestartQualification, FloorsMatchOneByOne) {
  ScheduleHistory h = history();
  h.attempt->rtc_raw_floors = {raw_floor("r1", RawFloorPhase::PreparedAttach, 3)};
  LaunchEvidence l = launch();
  l.history_stamp = stamp_of(h);
  InputFloor second = pcm_floor("r2", 4);
  l.pcm_floors.push_back(second);
  l.keys.insert({"r2", "pcm"});
  auto answer = qualify(h, l);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), 4);

  // A raw launch input of the stored raw source continues it.
  l.pcm_floors.pop_back();
  l.keys.erase({"r2", "pcm"});
  l.raw_floors = {raw_floor("r1", RawFloorPhase::PreparedAttach, 5)};
  l.keys.insert({"r1", "raw"});
  answer = qualify(h, l);
  ASSERT_TRUE(answer) << int(answer.error());
  // ...but not while it is sealed.
  l.raw_floors[0].phase = RawFloorPhase::SealedClose;
  answer = qualify(h, l);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), 5);
}

}  // namespace
}  // namespace rtc
