// Recurring rules resolved into occurrences and evaluated at an instant: the candidate step with
// its counter, gap, fold and bounds and the occurrence identity; the evaluation's running, next and
// skipped occurrences; and agreement with python3's zoneinfo and zdump on a committed table of
// zones and dates around daylight-saving changes (tests/fixtures/recurrence/make_oracle.py).
#include "logger/local_driver.hpp"

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace logger {
namespace {

constexpr std::string_view kHistory = "0123456789abcdef0123456789abcdef";
constexpr std::uint8_t kEveryDay = 0xfe;  // bits 1 to 7

CivilDate day_of(int y, int m, int day) {
  return CivilDate{static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m),
                   static_cast<std::uint8_t>(day)};
}

CivilDate parse_date(const std::string& text) {
  return day_of(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
                std::stoi(text.substr(8, 2)));
}

struct RuleSpec {
  std::string id = "daily";
  int hour = 0;
  int minute = 0;
  std::uint32_t duration = 3600;
  CivilDate from = day_of(2025, 1, 1);
  std::optional<CivilDate> until;
  std::uint8_t weekdays = kEveryDay;
  std::uint64_t effective_after = 1;
  std::uint64_t revision = 1;
};

ResolvedRule make_rule(const RuleSpec& s) {
  ResolvedRule r;
  r.rule.id = s.id;
  for (std::uint8_t w = 1; w <= 7; ++w)
    if ((s.weekdays >> w) & 1u) r.rule.weekdays.push_back(w);
  r.rule.local_start = fmt::format("{:02}:{:02}", s.hour, s.minute);
  r.rule.duration_seconds = s.duration;
  r.rule.from_date = civil_date_text(s.from);
  if (s.until) r.rule.until_date = civil_date_text(*s.until);
  r.version = RuleVersion{s.id, s.revision, std::string(64, 'a'), s.effective_after, std::nullopt};
  r.start_hour = static_cast<std::uint8_t>(s.hour);
  r.start_minute = static_cast<std::uint8_t>(s.minute);
  r.from_date = s.from;
  r.until_date = s.until;
  r.weekday_set = s.weekdays;
  return r;
}

ScheduleContext context(std::string zone, std::vector<RuleSpec> rules = {}) {
  ScheduleContext c;
  c.timezone = zone;
  auto located = locate_time_zone(zone);
  EXPECT_TRUE(located.has_value()) << zone;
  c.zone = located ? *located : nullptr;
  c.history_id = std::string(kHistory);
  c.tzdb_release = "2025b";
  for (const RuleSpec& r : rules) c.rules.push_back(make_rule(r));
  return c;
}

std::expected<CandidateResolution, std::string> resolve(const ScheduleContext& c, CivilDate date,
                                                        std::uint64_t& counter) {
  return resolve_rule_candidate(c, c.rules.at(0), date, counter);
}

// Unix milliseconds of a UTC date and time.
std::uint64_t utc_ms(int y, int m, int day, int hh = 0, int mm = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = day;
  t.tm_hour = hh;
  t.tm_min = mm;
  return static_cast<std::uint64_t>(timegm(&t)) * 1000;
}

// ---------------------------------------------------------------------------------------
// The candidate step

TEST(RecurrenceCandidate, DatesAndWeekdaysDecideWhetherTheRuleRuns) {
  RuleSpec weekdays;  // Monday to Friday, 2025-03-03 through 2025-03-09
  weekdays.weekdays = 0x3e;
  weekdays.from = day_of(2025, 3, 3);
  weekdays.until = day_of(2025, 3, 9);
  const ScheduleContext c = context("UTC", {weekdays});
  std::uint64_t counter = 0;
  for (CivilDate none :
       {day_of(2025, 3, 2), day_of(2025, 3, 8), day_of(2025, 3, 9), day_of(2025, 3, 10)}) {
    auto r = resolve(c, none, counter);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*r)) << civil_date_text(none);
  }
  EXPECT_EQ(counter, 0u);  // nothing was counted
  for (CivilDate day : {day_of(2025, 3, 3), day_of(2025, 3, 7)}) {
    auto r = resolve(c, day, counter);
    ASSERT_TRUE(r && std::holds_alternative<Occurrence>(*r)) << civil_date_text(day);
  }
  EXPECT_EQ(counter, 2u);
}

TEST(RecurrenceCandidate, CounterBounds) {
  const ScheduleContext c = context("UTC", {RuleSpec{}});
  std::uint64_t counter = 255;
  EXPECT_TRUE(resolve(c, day_of(2025, 6, 1), counter));
  EXPECT_EQ(counter, 256u);
  EXPECT_EQ(resolve(c, day_of(2025, 6, 1), counter).error(),
            "recurrence evaluation exceeds 256 resolved candidates");
  std::uint64_t full = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(resolve(c, day_of(2025, 6, 1), full).error(), "candidate count overflow");
}

TEST(RecurrenceCandidate, InstantBounds) {
  struct Case {
    const char* zone;
    CivilDate date;
    int hour, minute;
    std::uint32_t duration;
    std::string expected;
  };
  const Case cases[] = {
      {"Europe/Berlin", day_of(1970, 1, 1), 0, 30, 60, "recurrence starts before Unix epoch"},
      {"America/New_York", day_of(9999, 12, 31), 23, 0, 60,
       "recurrence UTC resolution failed: parameter 'unix-seconds' with value 253402315200 is "
       "not in the required range of -377705023201..=253402207200"},
      {"UTC", day_of(9999, 12, 31), 23, 0, 3600,
       "recurrence UTC resolution failed: parameter 'unix-seconds' with value 253402297200 is "
       "not in the required range of -377705023201..=253402207200"},
      // Only a duration longer than saved rules allow reaches past the last millisecond.
      {"UTC", day_of(9999, 12, 30), 22, 0, 100000, "recurrence end exceeds supported Unix bounds"},
      {"UTC", day_of(9999, 12, 30), 21, 30, 3600,
       "parameter 'unix-seconds' with value 253402209000 is not in the required range of "
       "-377705023201..=253402207200"},
  };
  for (const Case& c : cases) {
    RuleSpec spec;
    spec.hour = c.hour;
    spec.minute = c.minute;
    spec.duration = c.duration;
    spec.from = day_of(1970, 1, 1);
    const ScheduleContext ctx = context(c.zone, {spec});
    std::uint64_t counter = 0;
    auto r = resolve(ctx, c.date, counter);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
  // The last start the calendar holds, ending exactly at its largest instant.
  RuleSpec last;
  last.hour = 21;
  last.minute = 0;
  last.from = day_of(1970, 1, 1);
  std::uint64_t counter = 0;
  auto r = resolve(context("UTC", {last}), day_of(9999, 12, 30), counter);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<Occurrence>(*r).end_unix_ms, 253'402'207'200'000u);
}

TEST(RecurrenceCandidate, OccurrenceIdentityAndFields) {
  RuleSpec spec;
  spec.hour = 2;
  spec.minute = 30;
  spec.from = day_of(2025, 10, 1);
  const ScheduleContext c = context("Europe/Berlin", {spec});
  std::uint64_t counter = 0;
  auto r = resolve(c, day_of(2025, 10, 26), counter);
  ASSERT_TRUE(r) << r.error();
  const Occurrence& o = std::get<Occurrence>(*r);
  // sha256 of ["recording-occurrence-v1","0123456789abcdef0123456789abcdef","daily",1,
  // "2025-10-26","02:30","Europe/Berlin","2025b","earlier",1761438600000,1761442200000]
  EXPECT_EQ(o.occurrence_id, "3d11e6cd5954b0e132a64652a179a617a3915eb342ae0b248785ad13d94b78d2");
  EXPECT_EQ(o.rule_id, "daily");
  EXPECT_EQ(o.local_date, "2025-10-26");
  EXPECT_EQ(o.local_start, "2025-10-26T02:30:00");
  EXPECT_EQ(o.local_end, "2025-10-26T02:30:00");  // the hour repeats
  EXPECT_EQ(o.timezone, "Europe/Berlin");
  EXPECT_EQ(o.tzdb_release, "2025b");
  EXPECT_EQ(o.fold_choice, FoldChoice::Earlier);
  EXPECT_EQ(o.start_offset_seconds, 7200);
  EXPECT_EQ(o.end_offset_seconds, 3600);

  // Any element of the identity changes it.
  ScheduleContext other_history = c;
  other_history.history_id[0] = 'f';
  std::uint64_t n = 0;
  EXPECT_NE(std::get<Occurrence>(*resolve(other_history, day_of(2025, 10, 26), n)).occurrence_id,
            o.occurrence_id);
  ScheduleContext other_release = c;
  other_release.tzdb_release = "2026a";
  EXPECT_NE(std::get<Occurrence>(*resolve(other_release, day_of(2025, 10, 26), n)).occurrence_id,
            o.occurrence_id);
  // The same inputs always give the same identity.
  EXPECT_EQ(std::get<Occurrence>(*resolve(c, day_of(2025, 10, 26), n)).occurrence_id,
            o.occurrence_id);
}

// ---------------------------------------------------------------------------------------
// Evaluation at an instant

TEST(RecurrenceEvaluation, LooksBackOverThePreviousDates) {
  RuleSpec late;
  late.hour = 23;
  late.duration = 3 * 3600;
  const ScheduleContext c = context("Europe/Berlin", {late});
  // 2025-06-11 01:00 local is 2025-06-10 23:00 UTC.
  auto e = evaluate_recurrence(c, utc_ms(2025, 6, 10, 23));
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->active.size(), 1u);
  EXPECT_EQ(e->active[0].local_date, "2025-06-10");
  ASSERT_TRUE(e->next);
  EXPECT_EQ(e->next->local_date, "2025-06-11");
  EXPECT_TRUE(e->skipped.empty());
}

TEST(RecurrenceEvaluation, StartAndEndBoundaries) {
  RuleSpec noon;
  noon.hour = 12;
  const ScheduleContext c = context("UTC", {noon});
  const std::uint64_t start = utc_ms(2025, 6, 10, 12);
  const std::uint64_t end = start + 3'600'000;

  auto at_start = evaluate_recurrence(c, start);
  ASSERT_TRUE(at_start);
  ASSERT_EQ(at_start->active.size(), 1u);
  EXPECT_EQ(at_start->active[0].start_unix_ms, start);
  ASSERT_TRUE(at_start->next);
  EXPECT_EQ(at_start->next->start_unix_ms, start + 86'400'000);

  auto before = evaluate_recurrence(c, start - 1);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->active.empty());
  EXPECT_EQ(before->next->start_unix_ms, start);

  auto at_end = evaluate_recurrence(c, end);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->active.empty());
  auto last_ms = evaluate_recurrence(c, end - 1);
  EXPECT_EQ(last_ms->active.size(), 1u);
}

TEST(RecurrenceEvaluation, EffectiveBoundaryIsStrict) {
  const std::uint64_t start = utc_ms(2025, 6, 10, 12);
  for (std::uint64_t effective : {start, start + 1}) {
    RuleSpec noon;
    noon.hour = 12;
    noon.effective_after = effective;
    noon.until = day_of(2025, 6, 10);
    auto e = evaluate_recurrence(context("UTC", {noon}), start + 60'000);
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->active.empty()) << effective;
    EXPECT_FALSE(e->next) << effective;
  }
  RuleSpec noon;
  noon.hour = 12;
  noon.effective_after = start - 1;
  auto e = evaluate_recurrence(context("UTC", {noon}), start + 60'000);
  EXPECT_EQ(e->active.size(), 1u);
}

TEST(RecurrenceEvaluation, FirstDateAheadAndSearchesThatFindNothing) {
  RuleSpec later;
  later.id = "later";
  later.hour = 9;
  later.from = day_of(2025, 8, 1);
  RuleSpec mondays;  // Mondays only, but its last date has passed a week later
  mondays.id = "mondays";
  mondays.weekdays = 1u << 1;
  mondays.from = day_of(2025, 6, 1);
  mondays.until = day_of(2025, 6, 8);
  RuleSpec far_revision;  // its revision counts only from a date beyond the 14 searched days
  far_revision.id = "revised";
  far_revision.effective_after = utc_ms(2025, 7, 1);
  const ScheduleContext c = context("UTC", {later, mondays, far_revision});
  auto e = evaluate_recurrence(c, utc_ms(2025, 6, 10, 8));
  ASSERT_TRUE(e) << e.error();
  ASSERT_TRUE(e->next);
  EXPECT_EQ(e->next->rule_id, "later");
  EXPECT_EQ(e->next->local_start, "2025-08-01T09:00:00");
  EXPECT_TRUE(e->active.empty());
}

TEST(RecurrenceEvaluation, AGapIsSkippedOnceForBothPasses) {
  RuleSpec early;
  early.hour = 2;
  early.minute = 30;
  const ScheduleContext c = context("Europe/Berlin", {early});
  // 2025-03-29 12:00 UTC: the gap of 2025-03-30 is in the window of pass one and is pass two's
  // first day after the observation's own.
  auto e = evaluate_recurrence(c, utc_ms(2025, 3, 29, 12));
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->skipped.size(), 1u);
  EXPECT_EQ(e->skipped[0],
            (SkippedOccurrence{"daily", 1, "2025-03-30", "02:30", "dst_nonexistent_local_start"}));
  ASSERT_TRUE(e->next);
  EXPECT_EQ(e->next->local_date, "2025-03-31");
}

TEST(RecurrenceEvaluation, RunningOccurrencesAreOrderedByStartEndAndIdentity) {
  RuleSpec a{"a", 10, 0, 7200};
  RuleSpec b{"b", 9, 0, 7200};
  RuleSpec c{"c", 9, 0, 3 * 3600};
  RuleSpec same{"d", 9, 0, 3 * 3600};
  const ScheduleContext ctx = context("UTC", {a, b, c, same});
  auto e = evaluate_recurrence(ctx, utc_ms(2025, 6, 10, 10, 30));
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->active.size(), 4u);
  EXPECT_EQ(e->active[0].rule_id, "b");
  EXPECT_EQ(e->active[3].rule_id, "a");
  // c and d start and end together: their identities decide.
  EXPECT_LT(e->active[1].occurrence_id, e->active[2].occurrence_id);
  EXPECT_EQ(e->active[1].end_unix_ms, e->active[2].end_unix_ms);
}

TEST(RecurrenceEvaluation, BoundsOfOneEvaluation) {
  EXPECT_EQ(evaluate_recurrence(context("UTC", {RuleSpec{}}), 253'402'300'800'000).error(),
            "Unix observation exceeds supported scheduling bounds");
  EXPECT_NE(evaluate_recurrence(context("UTC", {RuleSpec{}}), 253'402'207'200'001)
                .error()
                .find("not in the required range"),
            std::string::npos);

  // Sixteen rules whose revisions count only far ahead: each searches all its dates.
  std::vector<RuleSpec> searching;
  for (int i = 0; i < 16; ++i) {
    RuleSpec r;
    r.id = fmt::format("r{:02}", i);
    r.effective_after = utc_ms(2030, 1, 1);
    searching.push_back(r);
  }
  // At noon the window of pass one holds four dates; at midnight it holds five.
  EXPECT_EQ(evaluate_recurrence(context("UTC", searching), utc_ms(2025, 6, 10, 12)).error(),
            "recurrence evaluation exceeds 256 resolved candidates");
  searching.resize(14);  // 14 x (4 + 14) = 252 candidates
  auto counted = evaluate_recurrence(context("UTC", searching), utc_ms(2025, 6, 10, 12));
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->resolved_candidates, 252u);
  searching.resize(1);  // 5 + 14 at midnight
  EXPECT_EQ(
      evaluate_recurrence(context("UTC", searching), utc_ms(2025, 6, 10))->resolved_candidates,
      19u);

  // More than 64 running at once (a context larger than saved settings allow): weekly rules on
  // Tuesdays resolve three candidates each.
  std::vector<RuleSpec> crowd;
  for (int i = 0; i < 65; ++i) {
    RuleSpec r;
    r.id = fmt::format("c{:02}", i);
    r.hour = 10;
    r.weekdays = 1u << 2;
    crowd.push_back(r);
  }
  const std::uint64_t tuesday = utc_ms(2025, 6, 10, 10, 30);
  EXPECT_EQ(evaluate_recurrence(context("UTC", crowd), tuesday).error(),
            "recurrence active-occurrence bound exceeded");
  crowd.pop_back();
  auto sixty_four = evaluate_recurrence(context("UTC", crowd), tuesday);
  ASSERT_TRUE(sixty_four) << sixty_four.error();
  EXPECT_EQ(sixty_four->active.size(), 64u);
  EXPECT_EQ(sixty_four->resolved_candidates, 192u);
}

TEST(RecurrenceEvaluation, EarlyObservationsStartTheWindowAtTheEpoch) {
  RuleSpec first_day;
  first_day.hour = 1;
  first_day.from = day_of(1970, 1, 1);
  auto e = evaluate_recurrence(context("UTC", {first_day}), 3'600'000);
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->active.size(), 1u);
  EXPECT_EQ(e->active[0].start_unix_ms, 3'600'000u);
}

// ---------------------------------------------------------------------------------------
// Agreement with python3's zoneinfo and zdump

TEST(RecurrenceOracle, DaylightSavingTable) {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/recurrence/oracle.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(text.str());
  ASSERT_GE(table["cases"].size(), 30u);
  auto release = system_tzdb_release();
  if (release && *release != table["tzdb_release"])
    GTEST_LOG_(INFO) << "table made with " << table["tzdb_release"] << ", system has " << *release;

  for (const nlohmann::json& k : table["cases"]) {
    const std::string zone = k["zone"];
    const std::string date = k["date"];
    const std::string start = k["start"];
    SCOPED_TRACE(zone + " " + date + " " + start);
    RuleSpec spec;
    spec.hour = std::stoi(start.substr(0, 2));
    spec.minute = std::stoi(start.substr(3, 2));
    spec.duration = k["duration"];
    spec.from = parse_date(date);
    const ScheduleContext c = context(zone, {spec});
    std::uint64_t counter = 0;
    auto r = resolve(c, spec.from, counter);
    ASSERT_TRUE(r) << r.error();

    if (k.contains("skipped")) {
      ASSERT_TRUE(std::holds_alternative<SkippedOccurrence>(*r));
      auto e = evaluate_recurrence(c, utc_ms(spec.from.year, spec.from.month, spec.from.day));
      ASSERT_TRUE(e) << e.error();
      ASSERT_FALSE(e->skipped.empty());
      EXPECT_EQ(e->skipped[0].local_date, date);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Occurrence>(*r));
    const Occurrence& o = std::get<Occurrence>(*r);
    EXPECT_EQ(o.start_unix_ms, k["start_unix_ms"].get<std::uint64_t>());
    EXPECT_EQ(o.end_unix_ms, k["end_unix_ms"].get<std::uint64_t>());
    EXPECT_EQ(o.start_offset_seconds, k["start_offset_seconds"].get<std::int32_t>());
    EXPECT_EQ(o.end_offset_seconds, k["end_offset_seconds"].get<std::int32_t>());
    EXPECT_EQ(fold_choice_word(o.fold_choice), k["fold_choice"].get<std::string>());
    EXPECT_EQ(o.local_end, k["local_end"].get<std::string>());
    EXPECT_EQ(o.local_start, date + "T" + start + ":00");

    auto at_start = evaluate_recurrence(c, o.start_unix_ms);
    ASSERT_TRUE(at_start) << at_start.error();
    ASSERT_EQ(at_start->active.size(), 1u);
    EXPECT_EQ(at_start->active[0], o);
    auto before = evaluate_recurrence(c, o.start_unix_ms - 1);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(before->next);
    EXPECT_EQ(*before->next, o);
  }
}

}  // namespace
}  // namespace logger
