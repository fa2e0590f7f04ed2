// The recorder's clock evidence and its checks: the bracketed reading of three host clocks
// (ClockRead), the clock domain a restart-qualified deadline was frozen in, the clock of a
// scheduled occurrence, and the one-byte reason codes the checks answer (255: no reason). Every
// decision that a recording may start, continue or resume at a time goes through these checks.
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logger/input_graph.hpp"

namespace logger {

// Reason codes of restarts and schedule checks; the wire names are restart_reason_name's.
inline constexpr std::uint8_t kReasonOtherBoot = 0;
inline constexpr std::uint8_t kReasonWitnessMissing = 1;
inline constexpr std::uint8_t kReasonStateMismatch = 2;
inline constexpr std::uint8_t kReasonClockUnqualified = 3;
inline constexpr std::uint8_t kReasonSourceIdentityChanged = 4;
inline constexpr std::uint8_t kReasonReceiverNotExcluded = 5;
inline constexpr std::uint8_t kReasonQuotaReview = 6;
inline constexpr std::uint8_t kReasonPersistenceUncertain = 7;
inline constexpr std::uint8_t kReasonInvalidationPending = 8;
inline constexpr std::uint8_t kReasonActiveWriter = 9;
inline constexpr std::uint8_t kReasonRootChanged = 11;
inline constexpr std::uint8_t kReasonStorageUnqualified = 12;
inline constexpr std::uint8_t kReasonOccurrenceExpired = 13;
inline constexpr std::uint8_t kReasonScheduleHistoryInvalid = 14;
inline constexpr std::uint8_t kReasonClockRollback = 15;
inline constexpr std::uint8_t kReasonOperatorDisabled = 16;
inline constexpr std::uint8_t kReasonOccurrencesCancelled = 17;
// The verdict of a check that found nothing wrong.
inline constexpr std::uint8_t kReasonNone = 255;

// The wire name of a reason code ("restart_state_mismatch" ...); nothing for 10, 255 and codes
// above 17.
std::optional<std::string_view> restart_reason_name(std::uint8_t code);

// The widest span of one bracket, and the last Unix millisecond a schedule may name.
inline constexpr std::uint64_t kClockBracketSpanNs = 2'000'000;
inline constexpr std::uint64_t kLatestScheduleUnixMs = 253'402'300'799'999;

// Three host clocks read in the order of the members: the uptime clock (stops in suspend), the
// boot clock (counts suspend), UTC, the boot clock again, the uptime clock again.
struct ClockRead {
  std::uint64_t monotonic_before_ns = 0;
  std::uint64_t boottime_before_ns = 0;
  std::uint64_t realtime_ns = 0;
  std::uint64_t boottime_after_ns = 0;
  std::uint64_t monotonic_after_ns = 0;
  bool operator==(const ClockRead&) const = default;
};

// True when the two before readings and UTC are nonzero, each after reading is at most 2 ms past
// its before reading and not below it, the boot clock is not behind the uptime clock before, and
// not more than 2 ms behind it after.
bool is_valid_clock_bracket(const ClockRead& read);

// A reading against an occurrence window [start_ms, end_ms) and the accepted UTC floor: 3 for an
// invalid bracket; 14 unless 0 < start < end <= kLatestScheduleUnixMs and floor <=
// kLatestScheduleUnixMs; 15 when UTC in whole milliseconds is below the floor; 255 inside the
// window; 13 outside it.
std::uint8_t check_clock_read_bracket(const ClockRead& read, std::uint64_t start_ms,
                                      std::uint64_t end_ms, std::uint64_t floor_ms);

// The launcher a fixed environment was started by.
struct ClockLauncher {
  std::uint32_t pid = 0;
  std::uint64_t process_start_ticks = 0;
  std::uint64_t inherited_handle_device = 0;
  std::uint64_t inherited_handle_inode = 0;
  std::string executable_sha256;
  std::string recipe_sha256;
  bool operator==(const ClockLauncher&) const = default;
};

enum class ClockDomainProfile : std::uint8_t {
  FixedEnvironmentSameLauncher,
  ObservedKernelClockDomain
};

// The clock domain a restart-qualified deadline was taken in: the boot and either the launcher
// (fixed environment) or the time namespace ("time:[N]") it was observed in.
struct ClockDomain {
  std::string boot_id;
  ClockDomainProfile profile = ClockDomainProfile::ObservedKernelClockDomain;
  std::optional<ClockLauncher> launcher;
  std::optional<std::string> time_namespace;
  bool operator==(const ClockDomain&) const = default;
};

// 255, or 3 when the boot id is not a lower-case UUID text or the profile's part is missing,
// doubled or unusable.
std::uint8_t check_clock_domain(const ClockDomain& domain);

enum class DeadlineEvidenceKind : std::uint8_t { CurrentProcessOnly, RestartQualified };

// The anchor reading of an occurrence and its deadline on the boot clock; restart-qualified
// evidence also names the domain both were taken in.
struct DeadlineEvidence {
  DeadlineEvidenceKind kind = DeadlineEvidenceKind::CurrentProcessOnly;
  std::optional<ClockDomain> domain;  // present exactly for RestartQualified
  ClockRead anchor;
  std::uint64_t not_after_boottime_ns = 0;
  bool operator==(const DeadlineEvidence&) const = default;
};

// The clock an occurrence was admitted under, and the process that took its anchor.
struct OccurrenceClock {
  ProcessIdentity current_process;
  DeadlineEvidence evidence;
  bool operator==(const OccurrenceClock&) const = default;
};

// The stored clock of an occurrence against its window: 14 for a zero process identity (or
// restart-qualified evidence without its domain), the domain's reason, 3 for an invalid anchor,
// 13 when the anchor's UTC is outside [start, end) or the window does not scale to
// nanoseconds, 3 when the derived deadline overflows, 2 when the stored deadline is not the
// derived one (anchor boot time + end - anchor UTC), else 255.
std::uint8_t check_occurrence_clock(const OccurrenceClock& clock, std::uint64_t start_ms,
                                    std::uint64_t end_ms);

}  // namespace logger
