// The recorder's calendar for recurring schedules: civil dates, the schedule timestamp a Unix
// millisecond observation becomes, the bounded list of dates a search window touches, and the
// time-zone database of the system (its zones and its release). The calendar spans the years
// -9999 to 9999 and instants up to 9999-12-30 22:00:00 UTC, so that every local time of the year
// 9999 stays representable in every zone. Pure functions, except the two that read the database.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace logger {

// A proleptic Gregorian date, ordered by year, then month, then day.
struct CivilDate {
  std::int16_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};

// An instant: whole seconds since the Unix epoch and the nanoseconds within the second.
struct ScheduleTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const ScheduleTime&) const = default;
};

// The largest instant of the calendar (9999-12-30 22:00:00 UTC) and the last millisecond a
// schedule may name (9999-12-31 23:59:59.999 UTC).
inline constexpr std::int64_t kCalendarMaxSeconds = 253'402'207'200;
inline constexpr std::int64_t kCalendarMinSeconds = -377'705'023'201;
inline constexpr std::uint64_t kScheduleMaxUnixMs = 253'402'300'799'999;

// The observation as a schedule timestamp: "Unix observation exceeds supported scheduling
// bounds" from the year 10000 on, the calendar's range text above its largest instant.
std::expected<ScheduleTime, std::string> unix_ms_to_schedule_time(std::uint64_t ms);
// The calendar's refusal of an instant of `seconds` outside its range.
std::string calendar_range_error(std::int64_t seconds);

// Every date from first through last (at most five), none when last is before first; "date
// overflow" when the calendar ends inside the range, "timezone date search exceeds its proven
// bound" for a longer range.
std::expected<std::vector<CivilDate>, std::string> candidate_dates(CivilDate first, CivilDate last);

// The day after, or nothing after 9999-12-31.
std::expected<CivilDate, std::string> next_civil_day(CivilDate date);
// The UTC date of a Unix millisecond instant.
CivilDate utc_date_of_unix_ms(std::int64_t ms);
// 1 Monday .. 7 Sunday.
unsigned iso_weekday(CivilDate date);
// "YYYY-MM-DD".
std::string civil_date_text(CivilDate date);

// A zone of the system's time-zone database by its exact name, or the library's refusal.
std::expected<const date::time_zone*, std::string> locate_time_zone(std::string_view name);
// The release of the system's time-zone database: the "# version" line of tzdata.zi, read once.
std::expected<std::string, std::string> system_tzdb_release();
// The release named on the first line of a tzdata.zi text ("# version 2025b").
std::expected<std::string, std::string> tzdb_release_of(std::string_view tzdata_zi);

}  // namespace logger
