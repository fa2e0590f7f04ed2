// The node monitoring report. The rules are checked in their fixed order and the first broken one
// decides, so a sender and a controller that disagree about a payload disagree about one rule.
// Counting is linear in the lists (at most 16 sources and 32 alarms).
#include "server/monitoring_report.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "common/json.hpp"

namespace server {

namespace {

constexpr std::string_view kMaxU64Text = "18446744073709551615";
constexpr std::size_t kReferenceDigits = 64;
constexpr std::uint16_t kMaxAlarmChannel = 64;

// 1 to 20 digits, no leading zero unless the text is "0", within the u64 range.
bool is_canonical_decimal(std::string_view text) {
  if (text.empty() || text.size() > kMaxU64Text.size()) return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return text.size() < kMaxU64Text.size() || text <= kMaxU64Text;
}

bool is_reference(std::string_view text) {
  return text.size() == kReferenceDigits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool age_ok(const std::optional<std::uint64_t>& age) {
  return !age || *age <= kMaxReportAgeMs;
}

bool revisions_ok(const common::Configuration& c) {
  for (const auto* revision : {&c.desired_revision, &c.model_revision, &c.applied_revision})
    if (*revision && !is_canonical_decimal(**revision)) return false;
  return true;
}

common::RevisionRelation expected_relation(const common::Configuration& c) {
  if (!c.desired_revision) return common::RevisionRelation::Unknown;
  if (c.model_revision && c.applied_revision && *c.desired_revision == *c.model_revision &&
      *c.desired_revision == *c.applied_revision)
    return common::RevisionRelation::Aligned;
  return common::RevisionRelation::Pending;
}

bool unavailable_form_ok(const MonitoringPayload& p) {
  const Coverage& c = p.coverage;
  const common::Configuration& cfg = p.configuration;
  const store::Storage& s = p.storage;
  return !p.totals && !c.sources_total && !c.alarms_total && p.sources.empty() &&
         p.alarms.empty() && !c.truncated && !cfg.desired_revision && !cfg.model_revision &&
         !cfg.applied_revision && cfg.revision_relation == common::RevisionRelation::Unknown &&
         !cfg.apply_failed && p.ptp.status == store::PtpStatus::Unknown && !p.ptp.age_ms &&
         !p.ptp.measurement_age_ms && !s.active && !s.observation_valid_at_sample &&
         !s.root_cause_confirmed &&
         s.observation_state == store::StorageObservationState::Unknown &&
         s.condition == store::StorageCondition::Unknown;
}

bool coverage_and_totals_ok(const MonitoringPayload& p) {
  const Coverage& c = p.coverage;
  if (!c.sources_total || *c.sources_total < c.sources_included) return false;
  if (!c.alarms_total || *c.alarms_total < c.alarms_included) return false;
  if (*c.sources_total > c.sources_included) {
    if (!c.truncated) return false;
  } else if (c.truncated != (*c.alarms_total > c.alarms_included)) {
    return false;
  }
  if (!p.totals) return false;
  const store::Totals& t = *p.totals;
  // Sums in 64 bits: two 32-bit counts never overflow them.
  if (std::uint64_t{t.native_sources} + t.software_sources != *c.sources_total) return false;
  if (t.native_enabled > t.native_sources) return false;
  for (std::uint32_t part :
       {t.native_pcm_eligible, t.native_lost, t.native_degraded, t.no_current_packet_observation})
    if (part > t.native_enabled) return false;
  if (std::uint64_t{t.native_lost} + t.native_degraded > t.native_enabled) return false;
  if (t.no_current_pcm_observation > t.native_pcm_eligible) return false;
  if (t.software_unobserved > t.software_sources) return false;
  if (t.unacknowledged_active_alarms > t.active_alarms) return false;
  if (t.unobserved_active_alarms > t.active_alarms) return false;
  return t.active_alarms <= *c.alarms_total;
}

bool sources_ok(const MonitoringPayload& p) {
  std::set<std::string_view> refs;
  for (const store::Source& source : p.sources) {
    if (const auto* s = std::get_if<store::SoftwareAudioSource>(&source.variant)) {
      if (!is_reference(s->source_ref) || !refs.insert(s->source_ref).second) return false;
      if (!age_ok(s->observation_age_ms)) return false;
      if (s->context_ref && !is_reference(*s->context_ref)) return false;
      if (s->observation_valid_at_sample && (!s->context_ref || !s->observation_age_ms))
        return false;
    } else {
      const auto& n = std::get<store::NativeRtpSource>(source.variant);
      if (!is_reference(n.source_ref) || !refs.insert(n.source_ref).second) return false;
      if (!age_ok(n.telemetry_age_ms) || !age_ok(n.packet_age_ms) || !age_ok(n.pcm_age_ms))
        return false;
      if (n.packet_valid_at_sample && (!n.telemetry_age_ms || !n.packet_age_ms)) return false;
      if (n.pcm_valid_at_sample && (!n.telemetry_age_ms || !n.pcm_age_ms)) return false;
    }
  }
  return true;
}

std::string_view source_ref(const store::Source& source) {
  return std::visit([](const auto& s) -> std::string_view { return s.source_ref; }, source.variant);
}

bool alarms_ok(const MonitoringPayload& p) {
  std::set<std::string_view> listed;
  for (const store::Source& source : p.sources) listed.insert(source_ref(source));
  std::set<std::string_view> refs;
  for (const store::Alarm& a : p.alarms) {
    if (!is_reference(a.source_ref) || !is_reference(a.alarm_ref)) return false;
    if (!refs.insert(a.alarm_ref).second) return false;
    if (a.programme_ref && !is_reference(*a.programme_ref)) return false;
    if (a.channel && (*a.channel < 1 || *a.channel > kMaxAlarmChannel)) return false;
    const bool active_state =
        a.state == store::AlarmState::Active || a.state == store::AlarmState::PendingClear;
    if (a.active != active_state) return false;
    if (!a.active && a.acknowledged) return false;
    if (!listed.contains(a.source_ref)) return false;
  }
  return true;
}

// A count over a list against its total: equal when nothing was left out, else not above it.
bool count_fits(std::uint64_t counted, std::uint32_t total, bool complete) {
  return complete ? counted == total : counted <= total;
}

bool lists_agree_with_totals(const MonitoringPayload& p) {
  const store::Totals& t = *p.totals;
  std::uint64_t native = 0, software = 0, enabled = 0, lost = 0, degraded = 0, no_packet = 0,
                software_unobserved = 0;
  for (const store::Source& source : p.sources) {
    if (const auto* s = std::get_if<store::SoftwareAudioSource>(&source.variant)) {
      ++software;
      if (!s->observation_valid_at_sample) ++software_unobserved;
      continue;
    }
    const auto& n = std::get<store::NativeRtpSource>(source.variant);
    ++native;
    if (n.enabled) ++enabled;
    if (n.state == store::NativeState::Lost) ++lost;
    if (n.state == store::NativeState::Degraded) ++degraded;
    if (n.enabled && !n.packet_valid_at_sample) ++no_packet;
  }
  const bool all_sources = *p.coverage.sources_total == p.coverage.sources_included;
  if (!count_fits(native, t.native_sources, all_sources) ||
      !count_fits(software, t.software_sources, all_sources) ||
      !count_fits(enabled, t.native_enabled, all_sources) ||
      !count_fits(lost, t.native_lost, all_sources) ||
      !count_fits(degraded, t.native_degraded, all_sources) ||
      !count_fits(no_packet, t.no_current_packet_observation, all_sources) ||
      !count_fits(software_unobserved, t.software_unobserved, all_sources))
    return false;
  std::uint64_t active = 0, unacknowledged = 0, unobserved = 0;
  for (const store::Alarm& a : p.alarms) {
    if (!a.active) continue;
    ++active;
    if (!a.acknowledged) ++unacknowledged;
    if (!a.observation_valid_at_sample) ++unobserved;
  }
  const bool all_alarms = *p.coverage.alarms_total == p.coverage.alarms_included;
  return count_fits(active, t.active_alarms, all_alarms) &&
         count_fits(unacknowledged, t.unacknowledged_active_alarms, all_alarms) &&
         count_fits(unobserved, t.unobserved_active_alarms, all_alarms);
}

}  // namespace

common::IoResult<void> write_monitoring_payload(const MonitoringPayload& payload,
                                                std::string& out) {
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  common::write_record(w, payload);
  return w.status();
}

std::optional<unsigned> first_broken_monitoring_rule(const MonitoringPayload& p) {
  if (p.schema_version != kMonitoringSchemaVersion) return 1;
  if (!is_canonical_decimal(p.capture_sequence) || p.capture_sequence == "0") return 2;
  if (p.sample_age_ms > kMaxReportAgeMs) return 3;
  if (p.sources.size() > kMaxReportSources || p.alarms.size() > kMaxReportAlarms ||
      p.coverage.sources_included != p.sources.size() ||
      p.coverage.alarms_included != p.alarms.size())
    return 4;
  if (!revisions_ok(p.configuration)) return 5;
  if (p.configuration.revision_relation != expected_relation(p.configuration)) return 6;
  if (!age_ok(p.ptp.age_ms) || !age_ok(p.ptp.measurement_age_ms)) return 7;
  const bool captured = p.availability == Availability::Captured;
  if (!captured && !unavailable_form_ok(p)) return 8;
  if (captured && !coverage_and_totals_ok(p)) return 9;
  if (!sources_ok(p)) return 10;
  if (!alarms_ok(p)) return 11;
  if (captured && !lists_agree_with_totals(p)) return 12;
  std::string text;
  if (!write_monitoring_payload(p, text) || text.size() > kMaxMonitoringPayloadBytes) return 13;
  return std::nullopt;
}

bool monitoring_snapshot_out_of_bounds(const MonitoringPayload& payload) {
  return first_broken_monitoring_rule(payload).has_value();
}

std::optional<MonitoringPayload> empty_monitoring_snapshot(std::uint64_t sequence) {
  MonitoringPayload payload;
  payload.capture_sequence = std::to_string(sequence);
  payload.availability = Availability::Unavailable;
  if (monitoring_snapshot_out_of_bounds(payload)) return std::nullopt;
  return payload;
}

}  // namespace server
