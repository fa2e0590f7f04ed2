// Recurrence resolution and evaluation. A local start that exists twice takes the earlier
// instant, so a rule never records twice in a repeated hour; one that does not exist is reported
// as skipped rather than moved, so an operator sees the hole instead of a shifted recording.
#include "logger/local_driver.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "common/ids.hpp"
#include "common/json.hpp"

namespace logger {
namespace {

constexpr std::string_view kCandidateCountOverflow = "candidate count overflow";
constexpr std::string_view kCandidateBound =
    "recurrence evaluation exceeds 256 resolved candidates";
constexpr std::string_view kUtcResolutionFailed = "recurrence UTC resolution failed: ";
constexpr std::string_view kStartsBeforeEpoch = "recurrence starts before Unix epoch";
constexpr std::string_view kEndBeyondBounds = "recurrence end exceeds supported Unix bounds";
constexpr std::string_view kActiveBound = "recurrence active-occurrence bound exceeded";
constexpr std::string_view kOccurrenceDomain = "recording-occurrence-v1";

// The window of pass one reaches back 49 h 59 min 59 s and forward 25 h 59 min 59 s, so that
// every occurrence of at most a day running at the observation is found in any zone.
constexpr std::uint64_t kLookBackMs = 179'999'000;
constexpr std::uint64_t kLookAheadMs = 93'599'000;
constexpr int kNextSearchDays = 14;
constexpr CivilDate kEpochDate{1970, 1, 1};

using date::local_seconds;
using date::sys_seconds;

date::year_month_day ymd_of_date(CivilDate d) {
  return date::year{d.year} / date::month{d.month} / date::day{d.day};
}

CivilDate date_of_ymd(const date::year_month_day& ymd) {
  return CivilDate{static_cast<std::int16_t>(static_cast<int>(ymd.year())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

// "YYYY-MM-DDTHH:MM:SS" of a local time.
std::string local_time_text(local_seconds t) {
  const auto day = date::floor<date::days>(t);
  const date::hh_mm_ss<std::chrono::seconds> time{t - day};
  return fmt::format("{}T{:02}:{:02}:{:02}",
                     civil_date_text(date_of_ymd(date::year_month_day{day})), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::int32_t offset_at(const date::time_zone& zone, std::int64_t unix_seconds) {
  return static_cast<std::int32_t>(
      zone.get_info(sys_seconds{std::chrono::seconds{unix_seconds}}).offset.count());
}

bool runs_on(const ResolvedRule& rule, CivilDate d) {
  if (d < rule.from_date) return false;
  if (rule.until_date && d > *rule.until_date) return false;
  return (rule.weekday_set >> iso_weekday(d)) & 1u;
}

bool occurrence_before(const Occurrence& a, const Occurrence& b) {
  return std::tie(a.start_unix_ms, a.end_unix_ms, a.occurrence_id) <
         std::tie(b.start_unix_ms, b.end_unix_ms, b.occurrence_id);
}

}  // namespace

std::string_view fold_choice_word(FoldChoice choice) {
  return choice == FoldChoice::Earlier ? "earlier" : "unique";
}

std::string occurrence_identity(std::string_view history_id, std::string_view rule_id,
                                std::uint64_t revision, std::string_view local_date,
                                std::string_view local_start, std::string_view timezone,
                                std::string_view tzdb_release, FoldChoice fold,
                                std::uint64_t start_unix_ms, std::uint64_t end_unix_ms) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_array()
      .string(kOccurrenceDomain)
      .string(history_id)
      .string(rule_id)
      .u64(revision)
      .string(local_date)
      .string(local_start)
      .string(timezone)
      .string(tzdb_release)
      .string(fold_choice_word(fold))
      .u64(start_unix_ms)
      .u64(end_unix_ms)
      .end_array();
  return common::sha256_hex(text);
}

std::expected<CandidateResolution, std::string> resolve_rule_candidate(
    const ScheduleContext& context, const ResolvedRule& rule, CivilDate local_date,
    std::uint64_t& candidates) {
  if (!runs_on(rule, local_date)) return CandidateResolution{};
  if (candidates == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(kCandidateCountOverflow));
  if (candidates++ >= kMaxResolvedCandidates) return std::unexpected(std::string(kCandidateBound));

  const date::time_zone& zone = *context.zone;
  const local_seconds local = local_seconds{date::local_days{ymd_of_date(local_date)}} +
                              std::chrono::hours{rule.start_hour} +
                              std::chrono::minutes{rule.start_minute};
  const std::string date_text = civil_date_text(local_date);
  const date::local_info info = zone.get_info(local);
  if (info.result == date::local_info::nonexistent) {
    return SkippedOccurrence{rule.rule.id, rule.version.revision, date_text, rule.rule.local_start,
                             std::string(kSkippedGapReason)};
  }
  // For a repeated hour `first` is the offset before the change: the earlier instant.
  const FoldChoice fold =
      info.result == date::local_info::ambiguous ? FoldChoice::Earlier : FoldChoice::Unique;
  const std::int64_t start_seconds = local.time_since_epoch().count() - info.first.offset.count();
  if (start_seconds < kCalendarMinSeconds || start_seconds > kCalendarMaxSeconds)
    return std::unexpected(std::string(kUtcResolutionFailed) + calendar_range_error(start_seconds));
  if (start_seconds < 0) return std::unexpected(std::string(kStartsBeforeEpoch));

  const std::uint64_t start_ms = static_cast<std::uint64_t>(start_seconds) * 1000;
  const std::uint64_t end_ms = start_ms + std::uint64_t{rule.rule.duration_seconds} * 1000;
  if (end_ms > kScheduleMaxUnixMs) return std::unexpected(std::string(kEndBeyondBounds));
  if (auto end = unix_ms_to_schedule_time(end_ms); !end)
    return std::unexpected(std::move(end.error()));

  const auto end_seconds = static_cast<std::int64_t>(end_ms / 1000);
  Occurrence o;
  o.rule_id = rule.rule.id;
  o.local_date = date_text;
  o.local_start = local_time_text(local);
  o.start_offset_seconds = offset_at(zone, start_seconds);
  o.end_offset_seconds = offset_at(zone, end_seconds);
  o.local_end = local_time_text(local_seconds{std::chrono::seconds{end_seconds}} +
                                std::chrono::seconds{o.end_offset_seconds});
  o.timezone = context.timezone;
  o.tzdb_release = context.tzdb_release;
  o.rule_revision = rule.version.revision;
  o.start_unix_ms = start_ms;
  o.end_unix_ms = end_ms;
  o.fold_choice = fold;
  o.occurrence_id = occurrence_identity(context.history_id, o.rule_id, o.rule_revision, date_text,
                                        rule.rule.local_start, context.timezone,
                                        context.tzdb_release, fold, start_ms, end_ms);
  return o;
}

std::expected<RecurrenceEvaluation, std::string> evaluate_recurrence(const ScheduleContext& context,
                                                                     std::uint64_t observation) {
  if (auto checked = unix_ms_to_schedule_time(observation); !checked)
    return std::unexpected(std::move(checked.error()));

  const CivilDate first =
      observation >= kLookBackMs
          ? std::max(utc_date_of_unix_ms(static_cast<std::int64_t>(observation - kLookBackMs)),
                     kEpochDate)
          : kEpochDate;
  const CivilDate last = utc_date_of_unix_ms(
      static_cast<std::int64_t>(std::min(observation + kLookAheadMs, kScheduleMaxUnixMs)));

  std::uint64_t candidates = 0;
  std::map<std::string, Occurrence> active;
  std::map<std::pair<std::string, std::string>, SkippedOccurrence> skipped;
  std::vector<Occurrence> upcoming;
  const auto keep_skipped = [&](SkippedOccurrence&& s) {
    auto key = std::make_pair(s.rule_id, s.local_date);
    skipped.insert_or_assign(std::move(key), std::move(s));
  };

  // Pass one: what runs now, from the dates of the window.
  for (const ResolvedRule& rule : context.rules) {
    auto dates = candidate_dates(first, last);
    if (!dates) return std::unexpected(std::move(dates.error()));
    for (CivilDate d : *dates) {
      auto resolved = resolve_rule_candidate(context, rule, d, candidates);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (auto* s = std::get_if<SkippedOccurrence>(&*resolved)) {
        keep_skipped(std::move(*s));
      } else if (auto* o = std::get_if<Occurrence>(&*resolved)) {
        if (o->start_unix_ms <= observation && observation < o->end_unix_ms &&
            o->start_unix_ms > rule.version.effective_after_unix_ms) {
          std::string id = o->occurrence_id;
          active.insert_or_assign(std::move(id), std::move(*o));
        }
      }
    }
  }

  // Pass two: each rule's first start after the observation, within 14 local days.
  const auto observed_local = context.zone->to_local(
      date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{observation}});
  const CivilDate observed_date =
      date_of_ymd(date::year_month_day{date::floor<date::days>(observed_local)});
  for (const ResolvedRule& rule : context.rules) {
    CivilDate day = std::max({observed_date, rule.from_date, kEpochDate});
    for (int i = 0; i < kNextSearchDays; ++i) {
      if (i > 0) {
        auto next = next_civil_day(day);
        if (!next) break;
        day = *next;
      }
      if (rule.until_date && day > *rule.until_date) break;
      auto resolved = resolve_rule_candidate(context, rule, day, candidates);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (auto* s = std::get_if<SkippedOccurrence>(&*resolved)) {
        keep_skipped(std::move(*s));
      } else if (auto* o = std::get_if<Occurrence>(&*resolved)) {
        if (o->start_unix_ms > observation &&
            o->start_unix_ms > rule.version.effective_after_unix_ms) {
          upcoming.push_back(std::move(*o));
          break;
        }
      }
    }
  }

  RecurrenceEvaluation result;
  result.active.reserve(active.size());
  for (auto& [id, o] : active) result.active.push_back(std::move(o));
  std::sort(result.active.begin(), result.active.end(), occurrence_before);
  std::sort(upcoming.begin(), upcoming.end(), occurrence_before);
  if (result.active.size() > kMaxActiveOccurrences)
    return std::unexpected(std::string(kActiveBound));
  if (!upcoming.empty()) result.next = std::move(upcoming.front());
  result.skipped.reserve(skipped.size());
  for (auto& [key, s] : skipped) result.skipped.push_back(std::move(s));
  result.resolved_candidates = candidates;
  return result;
}

}  // namespace logger
