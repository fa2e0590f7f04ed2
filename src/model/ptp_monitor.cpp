// PTP daemon health. A sample is good only when it is fresh (its Sync ingress time moved), its
// offset is within the threshold and exactly one port is SLAVE to a present grandmaster that is
// not this clock; "locked" needs required_good such samples in a row. An alarm waits until its
// condition has lasted alert_after_ms, and before the first lock the lost-sync alarm also waits
// for the daemon's own start-up (required_good polls beyond the alert delay).
#include "model/ptp_monitor.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "clock_reference/ptp.hpp"
#include "common/counters.hpp"
#include "model/system_events.hpp"

namespace model {
namespace {

constexpr std::string_view kReasonAwaitingSample = "Awaiting LinuxPTP management sample";
constexpr std::string_view kReasonDisabled = "PTP observation disabled";
constexpr std::string_view kReasonDomainDiffers =
    "PTP response domain differs from configured domain";
constexpr std::string_view kReasonAwaitingSlave =
    "Awaiting SLAVE port, grandmaster and supported offset/freshness data";
constexpr std::string_view kReasonIngressStalled =
    "LinuxPTP sync ingress timestamp is not advancing";
constexpr std::string_view kReasonOffsetExceeded = "Offset exceeds configured monitoring threshold";
constexpr std::string_view kReasonWaitingForGood =
    "Waiting for consecutive fresh in-threshold samples";
constexpr std::string_view kReasonLocked = "Fresh sampled offset within monitoring threshold";
constexpr std::string_view kGrandmasterChangedMessage =
    "Local LinuxPTP grandmaster changed and remained stable across observations";
constexpr std::string_view kRecoveredMessage = "Local LinuxPTP monitoring recovered";

constexpr std::array<std::string_view, 3> kPtpAlarmKindWords{"ptp_stale", "ptp_offset",
                                                             "ptp_lost_sync"};

constexpr std::uint64_t kNsPerMs = 1'000'000;

std::uint64_t ptp_saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::uint64_t ptp_saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// now minus the instant; 0 when the instant lies after now.
std::uint64_t ptp_elapsed_since(std::uint64_t instant, std::uint64_t now) {
  return now > instant ? now - instant : 0;
}

bool ptp_at_least_ms(std::optional<std::uint64_t> instant, std::uint64_t now, std::uint64_t ms) {
  return instant && ptp_elapsed_since(*instant, now) >= ptp_saturating_mul(ms, kNsPerMs);
}

struct PtpClassification {
  store::PtpStatus status = store::PtpStatus::Locking;
  std::string_view reason;
  std::optional<PtpAlarmKind> candidate;  // none: healthy
};

bool awaiting_lock(const PtpManagementSample& s) {
  std::size_t slaves = 0;
  for (const PtpPort& port : s.ports)
    if (port.state && *port.state == "SLAVE") ++slaves;
  if (slaves != 1) return true;
  if (s.gm_present != true || !s.grandmaster_identity) return true;
  if (s.local_clock_identity && *s.local_clock_identity == *s.grandmaster_identity) return true;
  // An offset that is not a number is no supported offset: it must never pass the threshold
  // test as healthy.
  if (!s.offset_ns || !std::isfinite(*s.offset_ns)) return true;
  return !s.ingress_time_ns;
}

// Steps 4.1 to 4.8 of a matching sample: grandmaster stability, resets, staleness, ingress
// advance and the success marks. Returns whether the ingress time advanced.
bool book_sample(PtpHealthMonitor& m, const PtpManagementSample& s, std::uint64_t now,
                 std::uint64_t unix_ms, std::vector<Event>& events) {
  const bool grandmaster_changed = m.previous_grandmaster && s.grandmaster_identity &&
                                   *m.previous_grandmaster != *s.grandmaster_identity;
  bool reset = false;
  if (m.previous_local_identity &&
      (!s.local_clock_identity || *s.local_clock_identity != *m.previous_local_identity)) {
    reset = true;
  } else if (grandmaster_changed) {
    reset = true;
  } else if (m.previous_ingress && s.ingress_time_ns &&
             decimal_text_regressed(*m.previous_ingress, *s.ingress_time_ns)) {
    reset = true;
  }

  if (!s.grandmaster_identity) {
    m.grandmaster_stable_count = 0;
  } else {
    if (grandmaster_changed)
      m.grandmaster_stable_count = 1;
    else if (m.grandmaster_stable_count < std::numeric_limits<std::uint32_t>::max())
      ++m.grandmaster_stable_count;
    if (m.grandmaster_stable_count >= m.settings.required_good) {
      if (m.reported_grandmaster && *m.reported_grandmaster != *s.grandmaster_identity)
        events.push_back(system_alarm_event(kPtpGrandmasterChangedKind, "notice", std::nullopt,
                                            kGrandmasterChangedMessage, now));
      m.reported_grandmaster = *s.grandmaster_identity;
    }
  }

  if (reset) {
    m.consecutive_good = 0;
    m.ingress_advanced_at.reset();
    m.previous_ingress.reset();
  }

  // Checked before the success mark is renewed: a gap in sampling breaks the run of good ones.
  if (ptp_at_least_ms(m.last_success_at, now, m.settings.stale_ms) ||
      ptp_at_least_ms(m.ingress_advanced_at, now, m.settings.stale_ms))
    m.consecutive_good = 0;

  const bool advanced =
      s.ingress_time_ns && (!m.previous_ingress || *m.previous_ingress != *s.ingress_time_ns);
  if (advanced) {
    m.ingress_advanced_at = now;
    m.previous_ingress = *s.ingress_time_ns;
  }

  m.previous_local_identity = s.local_clock_identity;
  if (s.grandmaster_identity) m.previous_grandmaster = *s.grandmaster_identity;
  m.last_success_at = now;
  m.last_success_unix_ms = unix_ms;
  return advanced;
}

PtpClassification classify_sample(PtpHealthMonitor& m, const PtpManagementSample& s, bool advanced,
                                  std::uint64_t now) {
  if (awaiting_lock(s))
    return {store::PtpStatus::Locking, kReasonAwaitingSlave, PtpAlarmKind::LostSync};
  if (!m.ingress_advanced_at || ptp_at_least_ms(m.ingress_advanced_at, now, m.settings.stale_ms))
    return {store::PtpStatus::Stale, kReasonIngressStalled, PtpAlarmKind::Stale};
  if (std::fabs(*s.offset_ns) > static_cast<double>(m.settings.offset_threshold_ns))
    return {store::PtpStatus::Degraded, kReasonOffsetExceeded, PtpAlarmKind::Offset};
  // A sample whose ingress time did not move is not counted.
  if (advanced && m.consecutive_good < m.settings.required_good) ++m.consecutive_good;
  if (m.consecutive_good < m.settings.required_good)
    return {store::PtpStatus::Locking, kReasonWaitingForGood, std::nullopt};
  return {store::PtpStatus::Locked, kReasonLocked, std::nullopt};
}

void handle_alarms(PtpHealthMonitor& m, std::optional<PtpAlarmKind> candidate, std::uint64_t now,
                   std::vector<Event>& events) {
  if (m.status == store::PtpStatus::Locked) {
    m.ever_locked = true;
    m.candidate_alarm.reset();
    m.candidate_since.reset();
    if (m.active_alarm) {
      const PtpAlarmKind recovered = *m.active_alarm;
      m.active_alarm.reset();
      events.push_back(system_alarm_event(ptp_alarm_kind_word(recovered), "inactive", "active",
                                          kRecoveredMessage, now));
    }
    return;
  }
  if (!candidate) {  // healthy, still counting good samples: an active alarm stays
    m.candidate_alarm.reset();
    m.candidate_since.reset();
    return;
  }
  if (m.candidate_alarm != candidate) {
    m.candidate_alarm = candidate;
    m.candidate_since = now;
  }
  if (m.status == store::PtpStatus::Locking && !m.ever_locked) {
    // The daemon needs required_good polls of its own to lock after start.
    const std::uint64_t grace_ms = ptp_saturating_add(
        m.settings.alert_after_ms,
        ptp_saturating_mul(m.settings.required_good,
                           ptp_saturating_add(m.settings.poll_ms, m.settings.timeout_ms)));
    if (!ptp_at_least_ms(m.started_at, now, grace_ms)) return;
  }
  if (ptp_at_least_ms(m.candidate_since, now, m.settings.alert_after_ms) &&
      ptp_at_least_ms(m.started_at, now, m.settings.alert_after_ms) && !m.active_alarm) {
    events.push_back(
        system_alarm_event(ptp_alarm_kind_word(*candidate), "active", "inactive", m.reason, now));
    m.active_alarm = candidate;
  }
}

}  // namespace

std::string_view ptp_alarm_kind_word(PtpAlarmKind kind) {
  return kPtpAlarmKindWords[static_cast<std::size_t>(kind)];
}

PtpHealthMonitor new_ptp_monitor(const config::PtpConfig& settings, std::uint64_t now) {
  return new_ptp_monitor(settings, now, clock_reference::resolve_ptp_endpoint(settings));
}

PtpHealthMonitor new_ptp_monitor(const config::PtpConfig& settings, std::uint64_t now,
                                 std::string endpoint) {
  PtpHealthMonitor m;
  m.status = settings.enabled ? store::PtpStatus::Unavailable : store::PtpStatus::Disabled;
  m.reason = std::string(settings.enabled ? kReasonAwaitingSample : kReasonDisabled);
  m.endpoint = std::move(endpoint);
  m.threshold_ns = settings.offset_threshold_ns;
  m.required_good = settings.required_good;
  m.started_at = now;
  m.settings = settings;
  return m;
}

std::vector<Event> update_ptp_monitor(PtpHealthMonitor& m, PtpReading reading, std::uint64_t now,
                                      std::uint64_t unix_ms) {
  std::vector<Event> events;
  if (!m.settings.enabled) return events;

  // A foreign or missing domain is no evidence about the configured one.
  if (reading && (!reading->domain || *reading->domain != m.settings.domain))
    reading = std::unexpected(std::string(kReasonDomainDiffers));

  std::optional<PtpAlarmKind> candidate;
  if (!reading) {
    m.status = m.last_success_at ? store::PtpStatus::Stale : store::PtpStatus::Unavailable;
    m.reason = std::move(reading.error());
    m.consecutive_good = 0;
    candidate = PtpAlarmKind::Stale;
  } else {
    const bool advanced = book_sample(m, *reading, now, unix_ms, events);
    const PtpClassification c = classify_sample(m, *reading, advanced, now);
    if (c.candidate) m.consecutive_good = 0;
    m.status = c.status;
    m.reason = std::string(c.reason);
    candidate = c.candidate;
    m.sample = std::move(*reading);
  }
  handle_alarms(m, candidate, now, events);
  return events;
}

bool decimal_text_regressed(std::string_view previous, std::string_view current) {
  const auto before = common::parse_u64_decimal(previous);
  if (!before) return false;
  const std::uint64_t after = common::parse_u64_decimal(current).value_or(0);
  return after < *before;
}

}  // namespace model
