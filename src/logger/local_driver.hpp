// Recurring recording rules turned into occurrences. A rule is resolved on one local date of the
// schedule's time zone into an occurrence with a stable identity, a start skipped by a
// daylight-saving gap, or nothing; evaluate_recurrence answers, at one observed instant, which
// occurrences run, which comes next and which starts were skipped. Pure computations over the
// schedule context and the instant: no clock, file or shared state is read, and every evaluation
// is bounded (16 rules, 4 + 14 dates per rule, 256 resolved candidates, 64 active occurrences).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logger/time.hpp"

namespace logger {

// One recurring rule as saved: every selected ISO weekday from local_start for duration_seconds
// of elapsed time, from from_date through until_date (inclusive) when there is one.
struct Rule {
  std::string id;
  std::vector<std::uint8_t> weekdays;  // 1 Monday .. 7 Sunday, ascending
  std::string local_start;             // "HH:MM"
  std::uint32_t duration_seconds = 0;  // 1..86400
  std::string from_date;               // "YYYY-MM-DD"
  std::optional<std::string> until_date;
  bool operator==(const Rule&) const = default;
};

// The revision of a rule in the schedule history. An occurrence of the revision counts only when
// it starts strictly after effective_after_unix_ms.
struct RuleVersion {
  std::string rule_id;
  std::uint64_t revision = 0;
  std::string definition_sha256;
  std::uint64_t effective_after_unix_ms = 0;
  std::optional<std::string> resolved_through_local_date;
  bool operator==(const RuleVersion&) const = default;
};

// A rule with its revision and its parsed start, dates and weekday set.
struct ResolvedRule {
  Rule rule;
  RuleVersion version;
  std::uint8_t start_hour = 0;
  std::uint8_t start_minute = 0;
  CivilDate from_date;
  std::optional<CivilDate> until_date;
  std::uint8_t weekday_set = 0;  // bit d for ISO weekday d
};

// What resolution reads of a checked schedule: the zone's name and loaded rules, the schedule
// history's identity, the release of the zone database in use, and the rules in id order.
struct ScheduleContext {
  std::string timezone;
  const date::time_zone* zone = nullptr;
  std::string history_id;
  std::string tzdb_release;
  std::vector<ResolvedRule> rules;
};

enum class FoldChoice : std::uint8_t { Unique, Earlier };
// "unique" or "earlier".
std::string_view fold_choice_word(FoldChoice choice);

// One placed occurrence of one rule on one local date.
struct Occurrence {
  std::string occurrence_id;  // 64 lower-case hexadecimal digits
  std::string rule_id;
  std::string local_date;   // "YYYY-MM-DD"
  std::string local_start;  // "YYYY-MM-DDTHH:MM:SS"
  std::string local_end;    // the same form, in the zone's offset at the end
  std::string timezone;
  std::string tzdb_release;
  std::uint64_t rule_revision = 0;
  std::uint64_t start_unix_ms = 0;
  std::uint64_t end_unix_ms = 0;  // start + duration
  std::int32_t start_offset_seconds = 0;
  std::int32_t end_offset_seconds = 0;
  FoldChoice fold_choice = FoldChoice::Unique;
  bool operator==(const Occurrence&) const = default;
};

inline constexpr std::string_view kSkippedGapReason = "dst_nonexistent_local_start";

// A rule and local date whose local start does not exist (the clocks jump over it).
struct SkippedOccurrence {
  std::string rule_id;
  std::uint64_t rule_revision = 0;
  std::string local_date;   // "YYYY-MM-DD"
  std::string local_start;  // the rule's "HH:MM"
  std::string reason;       // kSkippedGapReason
  bool operator==(const SkippedOccurrence&) const = default;
};

// Nothing (the rule does not run on that date), a skipped start, or an occurrence.
using CandidateResolution = std::variant<std::monostate, SkippedOccurrence, Occurrence>;

// Most candidates one evaluation may resolve.
inline constexpr std::uint64_t kMaxResolvedCandidates = 256;
// Most occurrences active at one instant.
inline constexpr std::size_t kMaxActiveOccurrences = 64;

// Resolves the rule on a local date. Outside its dates or weekdays: nothing, and the counter is
// left alone; otherwise the counter is raised ("candidate count overflow" at its largest value,
// "recurrence evaluation exceeds 256 resolved candidates" once it held 256). A local start in a
// gap is skipped; one that exists twice takes the earlier instant. Refusals: "recurrence UTC
// resolution failed: " and the calendar's text, "recurrence starts before Unix epoch",
// "recurrence end exceeds supported Unix bounds", and the calendar's text for an end it cannot
// represent.
std::expected<CandidateResolution, std::string> resolve_rule_candidate(
    const ScheduleContext& context, const ResolvedRule& rule, CivilDate local_date,
    std::uint64_t& candidates);

// The identity of an occurrence: SHA-256 of the compact JSON array ["recording-occurrence-v1",
// history id, rule id, revision, local date, "HH:MM", zone, release, fold, start ms, end ms].
std::string occurrence_identity(std::string_view history_id, std::string_view rule_id,
                                std::uint64_t revision, std::string_view local_date,
                                std::string_view local_start, std::string_view timezone,
                                std::string_view tzdb_release, FoldChoice fold,
                                std::uint64_t start_unix_ms, std::uint64_t end_unix_ms);

struct RecurrenceEvaluation {
  std::vector<Occurrence> active;          // start <= observation < end, by start, end, identity
  std::optional<Occurrence> next;          // the earliest start after the observation
  std::vector<SkippedOccurrence> skipped;  // one per (rule, date), in that key order
  std::uint64_t resolved_candidates = 0;
};

// The running, next and skipped occurrences at the observation (Unix milliseconds). Any
// refusal, of the observation or of one candidate, ends the evaluation with its text.
std::expected<RecurrenceEvaluation, std::string> evaluate_recurrence(const ScheduleContext& context,
                                                                     std::uint64_t observation_ms);

}  // namespace logger
