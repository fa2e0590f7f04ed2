// The recurrence date functions: the schedule timestamp of an observation and the bounded list of
// candidate dates; and the release of the system's zone database.
#include "logger/time.hpp"

#include <gtest/gtest.h>

namespace logger {
namespace {

CivilDate civil(int y, int m, int day) {
  return CivilDate{static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m),
                   static_cast<std::uint8_t>(day)};
}

std::string texts(const std::vector<CivilDate>& dates) {
  std::string out;
  for (CivilDate date : dates) out += (out.empty() ? "" : " ") + civil_date_text(date);
  return out;
}

TEST(RecurrenceDates, CandidateDates) {
  struct Case {
    CivilDate first, last;
    std::string expected;  // the dates, or the refusal
  };
  const Case cases[] = {
      {civil(2026, 3, 28), civil(2026, 3, 29), "2026-03-28 2026-03-29"},
      {civil(2026, 3, 29), civil(2026, 3, 28), ""},
      {civil(2026, 3, 29), civil(2026, 3, 29), "2026-03-29"},
      {civil(2026, 12, 30), civil(2027, 1, 3),
       "2026-12-30 2026-12-31 2027-01-01 2027-01-02 2027-01-03"},
      {civil(2026, 12, 30), civil(2027, 1, 4), "timezone date search exceeds its proven bound"},
      {civil(2024, 2, 28), civil(2024, 3, 1), "2024-02-28 2024-02-29 2024-03-01"},
      {civil(9999, 12, 31), civil(9999, 12, 31), "9999-12-31"},
      {civil(9999, 12, 30), civil(9999, 12, 31), "9999-12-30 9999-12-31"},
      {civil(1970, 1, 1), civil(1970, 1, 4), "1970-01-01 1970-01-02 1970-01-03 1970-01-04"},
  };
  for (const Case& c : cases) {
    auto dates = candidate_dates(c.first, c.last);
    EXPECT_EQ(dates ? texts(*dates) : dates.error(), c.expected)
        << civil_date_text(c.first) << ".." << civil_date_text(c.last);
  }
  EXPECT_EQ(next_civil_day(civil(9999, 12, 31)).error(), "date overflow");
  EXPECT_EQ(*next_civil_day(civil(2023, 12, 31)), civil(2024, 1, 1));
}

TEST(RecurrenceDates, ScheduleTimeOfAnObservation) {
  EXPECT_EQ(unix_ms_to_schedule_time(1'700'000'000'123),
            (ScheduleTime{1'700'000'000, 123'000'000}));
  EXPECT_EQ(unix_ms_to_schedule_time(0), (ScheduleTime{0, 0}));
  EXPECT_EQ(unix_ms_to_schedule_time(253'402'207'200'000),
            (ScheduleTime{253'402'207'200, 0}));  // the calendar's largest instant
  for (std::uint64_t ms : {253'402'207'200'001ull, 253'402'300'799'999ull}) {
    auto refused = unix_ms_to_schedule_time(ms);
    ASSERT_FALSE(refused) << ms;
    EXPECT_EQ(refused.error(), calendar_range_error(static_cast<std::int64_t>(ms / 1000)));
    EXPECT_NE(refused.error().find("253402207200"), std::string::npos);
  }
  for (std::uint64_t ms : {253'402'300'800'000ull, 18'446'744'073'709'551'615ull})
    EXPECT_EQ(unix_ms_to_schedule_time(ms).error(),
              "Unix observation exceeds supported scheduling bounds");
}

TEST(RecurrenceDates, CalendarHelpers) {
  EXPECT_EQ(utc_date_of_unix_ms(0), civil(1970, 1, 1));
  EXPECT_EQ(utc_date_of_unix_ms(-1), civil(1969, 12, 31));
  EXPECT_EQ(utc_date_of_unix_ms(253'402'300'799'999), civil(9999, 12, 31));
  EXPECT_EQ(iso_weekday(civil(2025, 3, 30)), 7u);  // a Sunday
  EXPECT_EQ(iso_weekday(civil(2025, 3, 31)), 1u);
  EXPECT_EQ(civil_date_text(civil(987, 6, 5)), "0987-06-05");
}

TEST(RecurrenceDates, ZoneDatabaseAndItsRelease) {
  EXPECT_EQ(*tzdb_release_of("# version 2025b\n# ddeps backzone\n"), "2025b");
  EXPECT_EQ(tzdb_release_of("# ddeps backzone\n").error(), "time-zone database names no release");
  EXPECT_FALSE(tzdb_release_of("# version \n"));

  auto release = system_tzdb_release();
  if (!release) GTEST_SKIP() << release.error();
  EXPECT_FALSE(release->empty());
  EXPECT_TRUE(locate_time_zone("Europe/Berlin").has_value());
  EXPECT_TRUE(locate_time_zone("UTC").has_value());
  EXPECT_FALSE(locate_time_zone("Europe/Nowhere").has_value());
}

}  // namespace
}  // namespace logger
