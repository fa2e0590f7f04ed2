// Recurrence dates and the time-zone database. The calendar's bounds are fixed here, so that every
// resolver refuses the same instants with the same texts whatever the host's library allows.
#include "logger/time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>

namespace logger {
namespace {

constexpr std::string_view kObservationBeyondSchedule =
    "Unix observation exceeds supported scheduling bounds";
constexpr std::string_view kDateOverflow = "date overflow";
constexpr std::string_view kDateSearchBound = "timezone date search exceeds its proven bound";
constexpr std::string_view kTzdataPath = "/usr/share/zoneinfo/tzdata.zi";
constexpr std::string_view kTzdataUnreadable = "time-zone database release unreadable: ";
constexpr std::string_view kTzdataNoVersion = "time-zone database names no release";

constexpr std::uint64_t kYear10000UnixMs = 253'402'300'800'000;
constexpr std::size_t kCandidateDateBound = 5;
constexpr int kCalendarMaxYear = 9999;

date::year_month_day to_ymd(CivilDate d) {
  return date::year{d.year} / date::month{d.month} / date::day{d.day};
}

CivilDate from_ymd(const date::year_month_day& ymd) {
  return CivilDate{static_cast<std::int16_t>(static_cast<int>(ymd.year())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

}  // namespace

std::string calendar_range_error(std::int64_t seconds) {
  return fmt::format(
      "parameter 'unix-seconds' with value {} is not in the required range of {}..={}", seconds,
      kCalendarMinSeconds, kCalendarMaxSeconds);
}

std::expected<ScheduleTime, std::string> unix_ms_to_schedule_time(std::uint64_t ms) {
  if (ms >= kYear10000UnixMs) return std::unexpected(std::string(kObservationBeyondSchedule));
  const auto seconds = static_cast<std::int64_t>(ms / 1000);
  if (seconds > kCalendarMaxSeconds || (seconds == kCalendarMaxSeconds && ms % 1000 != 0))
    return std::unexpected(calendar_range_error(seconds));
  return ScheduleTime{seconds, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
}

std::expected<CivilDate, std::string> next_civil_day(CivilDate d) {
  if (d.year >= kCalendarMaxYear && d.month == 12 && d.day == 31)
    return std::unexpected(std::string(kDateOverflow));
  const date::year_month_day next{date::sys_days{to_ymd(d)} + date::days{1}};
  return from_ymd(next);
}

std::expected<std::vector<CivilDate>, std::string> candidate_dates(CivilDate first,
                                                                   CivilDate last) {
  std::vector<CivilDate> dates;
  if (first > last) return dates;
  dates.push_back(first);
  while (dates.back() != last) {
    auto next = next_civil_day(dates.back());
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next > last) break;
    if (dates.size() == kCandidateDateBound) return std::unexpected(std::string(kDateSearchBound));
    dates.push_back(*next);
  }
  return dates;
}

CivilDate utc_date_of_unix_ms(std::int64_t ms) {
  const auto instant = date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{ms}};
  return from_ymd(date::year_month_day{date::floor<date::days>(instant)});
}

unsigned iso_weekday(CivilDate d) {
  return date::weekday{date::sys_days{to_ymd(d)}}.iso_encoding();
}

std::string civil_date_text(CivilDate d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::expected<const date::time_zone*, std::string> locate_time_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> tzdb_release_of(std::string_view text) {
  constexpr std::string_view kPrefix = "# version ";
  const std::string_view line = text.substr(0, text.find('\n'));
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size())
    return std::unexpected(std::string(kTzdataNoVersion));
  return std::string(line.substr(kPrefix.size()));
}

std::expected<std::string, std::string> system_tzdb_release() {
  static const std::expected<std::string, std::string> release =
      []() -> std::expected<std::string, std::string> {
    std::ifstream in{std::string(kTzdataPath)};
    std::string first_line;
    if (!in || !std::getline(in, first_line))
      return std::unexpected(std::string(kTzdataUnreadable) + std::string(kTzdataPath));
    return tzdb_release_of(first_line);
  }();
  return release;
}

}  // namespace logger
