// The recorder's clock evidence checks. Every arithmetic step on nanoseconds is checked: a
// window or deadline that does not fit 64 bits is refused with its own reason, never wrapped.
#include "logger/clock_read.hpp"

#include <array>

#include "common/ids.hpp"
#include "model/invalidation.hpp"

namespace logger {

namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::string_view kClockDomainNamespacePrefix = "time:[";

// The words of the stored invalidation reasons are the same names in the same order; code 10 is
// unused, so the codes from 11 on sit one place lower in that list.
std::optional<std::size_t> reason_word_index(std::uint8_t code) {
  if (code < 10) return code;
  if (code >= 11 && code <= 17) return static_cast<std::size_t>(code - 1);
  return std::nullopt;
}

bool is_lower_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_lower_hex_64_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "time:[" digits "]", 8 to 64 bytes in all.
bool is_time_namespace_text(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  if (!text.starts_with(kClockDomainNamespacePrefix) || text.back() != ']') return false;
  std::string_view digits = text.substr(kClockDomainNamespacePrefix.size());
  digits.remove_suffix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> checked_ms_to_ns(std::uint64_t ms) {
  if (ms > UINT64_MAX / kNsPerMs) return std::nullopt;
  return ms * kNsPerMs;
}

}  // namespace

std::optional<std::string_view> restart_reason_name(std::uint8_t code) {
  auto index = reason_word_index(code);
  if (!index) return std::nullopt;
  return common::EnumWords<model::InvalidationReason>::words[*index];
}

bool is_valid_clock_bracket(const ClockRead& r) {
  if (r.monotonic_before_ns == 0 || r.boottime_before_ns == 0 || r.realtime_ns == 0) return false;
  if (r.monotonic_after_ns < r.monotonic_before_ns ||
      r.monotonic_after_ns - r.monotonic_before_ns > kClockBracketSpanNs)
    return false;
  if (r.boottime_after_ns < r.boottime_before_ns ||
      r.boottime_after_ns - r.boottime_before_ns > kClockBracketSpanNs)
    return false;
  if (r.boottime_before_ns < r.monotonic_before_ns) return false;
  // The after readings may cross by at most one span; within the first 2 ms of uptime the bound
  // is zero.
  const std::uint64_t floor =
      r.monotonic_after_ns > kClockBracketSpanNs ? r.monotonic_after_ns - kClockBracketSpanNs : 0;
  return r.boottime_after_ns >= floor;
}

std::uint8_t check_clock_read_bracket(const ClockRead& read, std::uint64_t start_ms,
                                      std::uint64_t end_ms, std::uint64_t floor_ms) {
  if (!is_valid_clock_bracket(read)) return kReasonClockUnqualified;
  if (!(start_ms > 0 && start_ms < end_ms && end_ms <= kLatestScheduleUnixMs &&
        floor_ms <= kLatestScheduleUnixMs))
    return kReasonScheduleHistoryInvalid;
  const std::uint64_t utc_ms = read.realtime_ns / kNsPerMs;
  if (utc_ms < floor_ms) return kReasonClockRollback;
  if (start_ms <= utc_ms && utc_ms < end_ms) return kReasonNone;
  return kReasonOccurrenceExpired;
}

std::uint8_t check_clock_domain(const ClockDomain& d) {
  if (!is_lower_uuid_text(d.boot_id)) return kReasonClockUnqualified;
  switch (d.profile) {
    case ClockDomainProfile::FixedEnvironmentSameLauncher: {
      if (!d.launcher || d.time_namespace) return kReasonClockUnqualified;
      const ClockLauncher& l = *d.launcher;
      if (l.pid == 0 || l.process_start_ticks == 0 || l.inherited_handle_inode == 0)
        return kReasonClockUnqualified;
      if (!is_lower_hex_64_text(l.executable_sha256) || !is_lower_hex_64_text(l.recipe_sha256))
        return kReasonClockUnqualified;
      return kReasonNone;
    }
    case ClockDomainProfile::ObservedKernelClockDomain:
      if (!d.time_namespace || d.launcher) return kReasonClockUnqualified;
      // The original platform's fixed namespace word stays accepted: stored records carry it.
      if (*d.time_namespace == "darwin:uptime_raw:v1" || is_time_namespace_text(*d.time_namespace))
        return kReasonNone;
      return kReasonClockUnqualified;
  }
  return kReasonClockUnqualified;
}

std::uint8_t check_occurrence_clock(const OccurrenceClock& clock, std::uint64_t start_ms,
                                    std::uint64_t end_ms) {
  if (clock.current_process.pid == 0 || clock.current_process.start_ticks == 0)
    return kReasonScheduleHistoryInvalid;
  const DeadlineEvidence& e = clock.evidence;
  if (e.kind == DeadlineEvidenceKind::RestartQualified) {
    if (!e.domain) return kReasonScheduleHistoryInvalid;
    if (auto reason = check_clock_domain(*e.domain); reason != kReasonNone) return reason;
  }
  if (!is_valid_clock_bracket(e.anchor)) return kReasonClockUnqualified;
  auto start_ns = checked_ms_to_ns(start_ms);
  auto end_ns = checked_ms_to_ns(end_ms);
  if (!start_ns || !end_ns || e.anchor.realtime_ns < *start_ns || e.anchor.realtime_ns >= *end_ns)
    return kReasonOccurrenceExpired;
  const std::uint64_t remaining = *end_ns - e.anchor.realtime_ns;
  if (e.anchor.boottime_before_ns > UINT64_MAX - remaining) return kReasonClockUnqualified;
  if (e.not_after_boottime_ns != e.anchor.boottime_before_ns + remaining)
    return kReasonStateMismatch;
  return kReasonNone;
}

}  // namespace logger
