// The PTP status view and its profile rules. The rules only compare what the daemon reports
// about itself with the selected profile's published ranges: they never claim wire conformance,
// and a value the sampler could not read is "malformed", never a mismatch.
#include "clock_reference/assessment.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "clock_reference/links.hpp"
#include "common/record.hpp"

namespace clock_reference {
namespace {

constexpr std::string_view kStaleSample = "Management sample is stale";
constexpr std::string_view kStaleIngress = "LinuxPTP sync ingress timestamp is not advancing";
constexpr std::string_view kMalformedReason =
    "Malformed management value is not evidence of a profile violation";
constexpr std::string_view kSelectionBasis = "operator configuration";
constexpr std::string_view kObservationOrigin = "linuxptp_management";
constexpr std::string_view kNotIdentified = "not_identified";

constexpr std::string_view kUnitsDomain = "domain number";
constexpr std::string_view kUnitsLog2 = "log2 seconds";
constexpr std::string_view kUnitsAnnounce = "announce intervals";
constexpr std::string_view kUnitsMechanism = "1=E2E; 2=P2P";
constexpr std::string_view kProfileRule = "profile_rule";
constexpr std::string_view kReasonIntervalAttribute =
    "Daemon-reported interval attribute, not measured packet rate";
constexpr std::string_view kReasonPermittedRange =
    "Permitted range; the default is not mandatory equality";
constexpr std::string_view kReasonRelative =
    "Relative to the same port's observed logSyncInterval; default/initial value equals sync";
constexpr std::string_view kReasonOtherMechanism = "Rule belongs to the other delay mechanism";
constexpr std::string_view kReasonRelativeUnknown =
    "Applicable mechanism and same-port sync interval are required for relative bounds";
constexpr std::string_view kReasonSelectionExpectation =
    "Compare the explicitly selected E2E/P2P mechanism only; no default-profile conformance "
    "verdict";

constexpr std::uint64_t kAssessNsPerMs = 1'000'000;

std::optional<std::uint64_t> age_ms(std::optional<std::uint64_t> at, std::uint64_t now) {
  if (!at) return std::nullopt;
  return now > *at ? (now - *at) / kAssessNsPerMs : 0;
}

template <class T>
std::optional<std::int64_t> widen(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// The management field a rule rests on.
std::string_view field_of_rule(std::string_view id) {
  if (id == "management_domain") return "domain";
  return id;
}

bool has_issue(const PtpAssessment& view, std::string_view field,
               const std::optional<std::string>& port) {
  for (const model::PtpFieldIssue& issue : view.field_issues)
    if (issue.field == field && issue.port == port) return true;
  return false;
}

void push_port_rules(ProfileDiagnostics& d, const PtpAssessment& view, const model::PtpPort& p) {
  const std::optional<std::string> port = p.identity;
  const auto profile = d.expected_profile;
  if (profile == config::PtpProfile::SmpteSt2059_2_2021) {
    push_range_rule(d, view, "log_announce_interval", port, widen(p.log_announce_interval), -3, 1,
                    0, kUnitsLog2, kProfileRule, kReasonIntervalAttribute, kSt2059_2Link,
                    "6.5.2 (2021 edition)");
    push_range_rule(d, view, "announce_receipt_timeout", port, widen(p.announce_receipt_timeout), 2,
                    10, 3, kUnitsAnnounce, kProfileRule, kReasonPermittedRange, kSt2059_2Link,
                    "6.5.2");
    push_range_rule(d, view, "log_sync_interval", port, widen(p.log_sync_interval), -7, -1, -3,
                    kUnitsLog2, kProfileRule, kReasonIntervalAttribute, kSt2059_2Link, "6.5.2");
    push_range_rule(d, view, "delay_mechanism", port, widen(p.delay_mechanism), 1, 2, 1,
                    kUnitsMechanism, kProfileRule,
                    "E2E is default; P2P is permitted, not categorically a mismatch", kSt2059_2Link,
                    "6.4");
    struct Relative {
      std::string_view id;
      std::optional<std::int8_t> observed;
      std::uint8_t mechanism;
      std::string_view clause;
    };
    const Relative relatives[] = {
        {"log_min_delay_req_interval", p.log_min_delay_req_interval, 1, "6.5.3"},
        {"log_min_pdelay_req_interval", p.log_min_pdelay_req_interval, 2, "6.5.2"}};
    for (const Relative& r : relatives) {
      if (p.delay_mechanism == r.mechanism && p.log_sync_interval) {
        const std::int64_t s = *p.log_sync_interval;
        push_range_rule(d, view, r.id, port, widen(r.observed), s, s + 5, s, kUnitsLog2,
                        kProfileRule, kReasonRelative, kSt2059_2Link, r.clause);
      } else if (p.delay_mechanism == 3 - r.mechanism) {
        push_coverage_rule(d, port, r.id, "not_applicable", widen(r.observed),
                           kReasonOtherMechanism, kSt2059_2Link, r.clause);
      } else {
        push_coverage_rule(d, port, r.id, "unknown", widen(r.observed), kReasonRelativeUnknown,
                           kSt2059_2Link, r.clause);
      }
    }
    return;
  }
  if (profile == config::PtpProfile::Ieee1588_2008DefaultE2e) {
    push_range_rule(d, view, "announce_receipt_timeout", port, widen(p.announce_receipt_timeout), 2,
                    10, 3, kUnitsAnnounce, kProfileRule,
                    "ST 2059-2 explicitly confirms these values are identical to IEEE 1588-2008 "
                    "default E2E profile",
                    kSt2059_2Link,
                    "6.5.2, pp. 8\u20139, cross-reference to IEEE 1588-2008 Annex J.3");
    push_range_rule(d, view, "delay_mechanism", port, widen(p.delay_mechanism), 1, 1, std::nullopt,
                    kUnitsMechanism, "selection_expectation", kReasonSelectionExpectation,
                    kPmcDocumentationLink, "PORT_DATA_SET; configured expectation");
    return;
  }
  if (profile == config::PtpProfile::Ieee1588_2008DefaultP2p) {
    push_range_rule(d, view, "delay_mechanism", port, widen(p.delay_mechanism), 2, 2, std::nullopt,
                    kUnitsMechanism, "selection_expectation", kReasonSelectionExpectation,
                    kPmcDocumentationLink, "PORT_DATA_SET; configured expectation");
  }
}

void push_leap_rule(ProfileDiagnostics& d, const PtpAssessment& view) {
  const auto& t = view.time_properties;
  ProfileRule rule;
  rule.id = "leap_flags";
  rule.category = "dataset_consistency";
  rule.units = "asserted leap flags";
  rule.reason =
      "Both opposite-direction leap flags asserted is inconsistent local data, not a "
      "selected-profile violation";
  rule.source = std::string(kPmcSourceLink);
  rule.clause = "TIME_PROPERTIES_DATA_SET";
  const bool known = t.leap61.has_value() && t.leap59.has_value();
  if (known) rule.observed = static_cast<std::int64_t>(*t.leap61) + (*t.leap59 ? 1 : 0);
  if (d.evidence == "current") {
    if (has_issue(view, "leap61", std::nullopt) || has_issue(view, "leap59", std::nullopt))
      rule.evidence = "malformed";
    else if (!known)
      rule.evidence = "missing";
    else
      rule.evidence = "current";
    if (known && *t.leap61 && *t.leap59)
      rule.status = "inconsistent";
    else if (known)
      rule.status = "consistent";
    else
      rule.status = "unknown";
  } else {
    rule.status = "unknown";
    rule.evidence = d.evidence;
  }
  d.rules.push_back(std::move(rule));
}

ProfileDiagnostics build_diagnostics(const PtpAssessment& view, const config::PtpConfig& settings,
                                     std::string evidence) {
  ProfileDiagnostics d;
  d.expected_profile = settings.expected_profile;
  d.selection_basis = std::string(kSelectionBasis);
  d.observation_origin = std::string(kObservationOrigin);
  d.observed_profile = std::string(kNotIdentified);
  d.evidence = std::move(evidence);
  d.configured_domain = settings.domain;
  d.configured_transport_specific = settings.transport_specific;
  d.scope = std::string(kProfileScope);

  push_range_rule(d, view, "management_domain", std::nullopt, widen(view.domain), settings.domain,
                  settings.domain, std::nullopt, kUnitsDomain, "observer_configuration",
                  "Observed daemon domain versus configured management request; not wire-domain "
                  "discovery",
                  kPmcDocumentationLink, "pmc -d and DEFAULT_DATA_SET");

  bool per_port = false;
  switch (settings.expected_profile) {
    case config::PtpProfile::Unspecified:
      push_coverage_rule(d, std::nullopt, "profile_selection", "unknown", std::nullopt,
                         "No expected profile selected; domain, clock quality, offset and "
                         "intervals do not identify a profile",
                         kPmcDocumentationLink, "observation limitation");
      break;
    case config::PtpProfile::Aes67Media:
      push_coverage_rule(d, std::nullopt, "normative_profile_ranges", "unsupported", std::nullopt,
                         "AES67 media-profile normative interval/domain ranges are not verified "
                         "in this build; do not substitute IEEE default-profile or vendor presets",
                         kAesR16Link, "AES-R16-2021 scope; numeric rules unavailable");
      break;
    case config::PtpProfile::Ieee1588_2008DefaultE2e:
    case config::PtpProfile::Ieee1588_2008DefaultP2p:
      push_coverage_rule(d, std::nullopt, "normative_profile_ranges", "unsupported", std::nullopt,
                         "IEEE 1588-2008 default-profile normative ranges are not verified in "
                         "this build; only explicitly selected delay-mechanism expectations are "
                         "compared",
                         kIeeePtpProfileCatalogueLink,
                         "profile catalogue; not a normative numeric rule");
      per_port = true;
      break;
    case config::PtpProfile::SmpteSt2059_2_2021:
      push_range_rule(d, view, "domain", std::nullopt, widen(view.domain), 0, 127, 127,
                      kUnitsDomain, kProfileRule, kReasonPermittedRange, kSt2059_2Link, "6.5.2");
      per_port = true;
      break;
  }
  if (per_port) {
    if (view.ports.empty()) {
      push_coverage_rule(d, std::nullopt, "port_dataset", "unknown", std::nullopt,
                         "No port dataset; no per-port rule can be established",
                         kPmcDocumentationLink, "PORT_DATA_SET");
    } else {
      for (const model::PtpPort& port : view.ports) push_port_rules(d, view, port);
    }
  }
  push_leap_rule(d, view);
  push_coverage_rule(d, std::nullopt, "network_transport", "unknown", std::nullopt,
                     "Management over a Unix socket does not observe UDP/IPv4, UDP/IPv6 or "
                     "Ethernet transport",
                     kSt2059_2Link, "6.9 (ST 2059-2 transport); not observed");
  push_coverage_rule(d, std::nullopt, "wire_transport_specific", "unknown", std::nullopt,
                     "Configured pmc transportSpecific only addresses management messages; it is "
                     "not observed wire evidence",
                     kPmcDocumentationLink, "pmc -t");
  push_coverage_rule(d, std::nullopt, "profile_identity", "unknown", std::nullopt,
                     "Matching dataset parameters cannot identify the active profile or "
                     "establish conformance",
                     kSt2059_2Link, "6.1; profile identity not observed");

  bool inconsistent = false;
  bool mismatch = false;
  for (const ProfileRule& rule : d.rules) {
    inconsistent = inconsistent || rule.status == "inconsistent";
    mismatch = mismatch || rule.status == "mismatch";
  }
  d.status = inconsistent              ? "inconsistent"
             : mismatch                ? "mismatch"
             : d.evidence == "current" ? "partial"
                                       : "not_assessed";
  return d;
}

void optional_u64(common::JsonWriter& w, std::string_view key, std::optional<std::uint64_t> v) {
  w.key(key);
  v ? w.u64(*v) : w.null();
}

void optional_i64(common::JsonWriter& w, std::string_view key, std::optional<std::int64_t> v) {
  w.key(key);
  v ? w.i64(*v) : w.null();
}

void optional_text(common::JsonWriter& w, std::string_view key,
                   const std::optional<std::string>& v) {
  w.key(key);
  v ? w.string(*v) : w.null();
}

void optional_bool(common::JsonWriter& w, std::string_view key, std::optional<bool> v) {
  w.key(key);
  v ? w.boolean(*v) : w.null();
}

// An offset as a signed integer; a value that is not a finite number is written as null.
void optional_offset(common::JsonWriter& w, std::string_view key, std::optional<double> v) {
  w.key(key);
  if (!v || !std::isfinite(*v) || std::fabs(*v) >= 9.2e18) {
    w.null();
    return;
  }
  w.i64(std::llround(*v));
}

void write_port(common::JsonWriter& w, const model::PtpPort& p) {
  w.begin_object();
  w.key("identity").string(p.identity);
  optional_text(w, "state", p.state);
  optional_text(w, "timestamping", p.timestamping);
  optional_text(w, "interface", p.interface);
  optional_i64(w, "log_announce_interval", widen(p.log_announce_interval));
  optional_i64(w, "announce_receipt_timeout", widen(p.announce_receipt_timeout));
  optional_i64(w, "log_sync_interval", widen(p.log_sync_interval));
  optional_i64(w, "log_min_delay_req_interval", widen(p.log_min_delay_req_interval));
  optional_i64(w, "log_min_pdelay_req_interval", widen(p.log_min_pdelay_req_interval));
  optional_i64(w, "delay_mechanism", widen(p.delay_mechanism));
  optional_i64(w, "version_number", widen(p.version_number));
  w.end_object();
}

void write_rule(common::JsonWriter& w, const ProfileRule& r) {
  w.begin_object();
  w.key("id").string(r.id);
  optional_text(w, "port", r.port);
  w.key("category").string(r.category);
  w.key("status").string(r.status);
  w.key("evidence").string(r.evidence);
  optional_i64(w, "observed", r.observed);
  optional_i64(w, "minimum", r.minimum);
  optional_i64(w, "maximum", r.maximum);
  optional_i64(w, "default_value", r.default_value);
  w.key("units").string(r.units);
  w.key("reason").string(r.reason);
  w.key("source").string(r.source);
  w.key("clause").string(r.clause);
  w.end_object();
}

}  // namespace

void push_range_rule(ProfileDiagnostics& d, const PtpAssessment& view, std::string_view id,
                     const std::optional<std::string>& port, std::optional<std::int64_t> observed,
                     std::int64_t minimum, std::int64_t maximum,
                     std::optional<std::int64_t> default_value, std::string_view units,
                     std::string_view category, std::string_view reason, std::string_view source,
                     std::string_view clause) {
  ProfileRule rule;
  rule.id = std::string(id);
  rule.port = port;
  rule.category = std::string(category);
  rule.observed = observed;
  rule.minimum = minimum;
  rule.maximum = maximum;
  rule.default_value = default_value;
  rule.units = std::string(units);
  rule.reason = std::string(reason);
  rule.source = std::string(source);
  rule.clause = std::string(clause);
  if (d.evidence == "current") {
    if (has_issue(view, field_of_rule(id), port)) {
      rule.evidence = "malformed";
      rule.reason = std::string(kMalformedReason);
    } else {
      rule.evidence = observed ? "current" : "missing";
    }
  } else {
    rule.evidence = d.evidence;
  }
  if (rule.evidence == "current" && observed)
    rule.status = (*observed < minimum || *observed > maximum) ? "mismatch" : "consistent";
  else
    rule.status = "unknown";
  d.rules.push_back(std::move(rule));
}

void push_coverage_rule(ProfileDiagnostics& d, const std::optional<std::string>& port,
                        std::string_view id, std::string_view status,
                        std::optional<std::int64_t> observed, std::string_view reason,
                        std::string_view source, std::string_view clause) {
  ProfileRule rule;
  rule.id = std::string(id);
  rule.port = port;
  rule.category = "coverage";
  rule.status = std::string(status);
  rule.observed = observed;
  rule.reason = std::string(reason);
  rule.source = std::string(source);
  rule.clause = std::string(clause);
  if (d.evidence == "current") {
    rule.evidence = "not_observed";
  } else {
    rule.evidence = d.evidence;
    if (rule.status == "not_applicable") rule.status = "unknown";
  }
  d.rules.push_back(std::move(rule));
}

PtpAssessment assess_ptp_profile(const model::PtpHealthMonitor& m, std::uint64_t now) {
  PtpAssessment v;
  const config::PtpConfig& settings = m.settings;
  v.status = m.status;
  v.reason = m.reason;
  v.age_ms = age_ms(m.last_success_at, now);
  v.measurement_age_ms = age_ms(m.ingress_advanced_at, now);
  v.last_success_unix_ms = m.last_success_unix_ms;
  if (m.sample) {
    const model::PtpManagementSample& s = *m.sample;
    v.domain = s.domain;
    v.grandmaster_identity = s.grandmaster_identity;
    v.gm_present = s.gm_present;
    v.local_clock_identity = s.local_clock_identity;
    v.ingress_time_ns = s.ingress_time_ns;
    v.ports = s.ports;
    if (v.ports.size() > 256) v.ports.resize(256);
    v.offset_ns = s.offset_ns;
    v.mean_path_delay_ns = s.mean_path_delay_ns;
    v.clock_quality = s.clock_quality;
    v.time_properties = s.time_properties;
    v.field_issues = s.field_issues;
    if (v.field_issues.size() > 1024) v.field_issues.resize(1024);
  }
  v.active_alarm = m.active_alarm;
  v.threshold_ns = m.threshold_ns;
  v.consecutive_good = m.consecutive_good;
  v.required_good = m.required_good;
  v.endpoint = m.endpoint;

  const bool sample_stale = v.age_ms && *v.age_ms >= settings.stale_ms;
  if (settings.enabled && sample_stale) {
    v.status = store::PtpStatus::Stale;
    v.reason = std::string(kStaleSample);
  } else if (v.status == store::PtpStatus::Locked && v.measurement_age_ms &&
             *v.measurement_age_ms >= settings.stale_ms) {
    v.status = store::PtpStatus::Stale;
    v.reason = std::string(kStaleIngress);
  }
  std::string evidence;
  if (v.status == store::PtpStatus::Stale || sample_stale)
    evidence = "stale";
  else if (settings.enabled && m.last_success_at && v.status != store::PtpStatus::Unavailable &&
           v.status != store::PtpStatus::Disabled)
    evidence = "current";
  else
    evidence = "unavailable";
  v.profile_diagnostics = build_diagnostics(v, settings, std::move(evidence));
  return v;
}

void write_clock_quality(common::JsonWriter& w, const model::PtpClockQuality& q) {
  w.key("clock_quality").begin_object();
  optional_i64(w, "clock_class", widen(q.clock_class));
  optional_text(w, "clock_accuracy", q.clock_accuracy);
  optional_i64(w, "offset_scaled_log_variance", widen(q.offset_scaled_log_variance));
  w.end_object();
}

void write_time_properties(common::JsonWriter& w, const model::PtpTimeProperties& t) {
  w.key("time_properties").begin_object();
  optional_i64(w, "current_utc_offset", widen(t.current_utc_offset));
  optional_bool(w, "current_utc_offset_valid", t.current_utc_offset_valid);
  optional_bool(w, "ptp_timescale", t.ptp_timescale);
  optional_bool(w, "time_traceable", t.time_traceable);
  optional_bool(w, "frequency_traceable", t.frequency_traceable);
  optional_bool(w, "leap61", t.leap61);
  optional_bool(w, "leap59", t.leap59);
  optional_i64(w, "time_source", widen(t.time_source));
  w.end_object();
}

void write_field_issues(common::JsonWriter& w, const std::vector<model::PtpFieldIssue>& issues) {
  w.key("field_issues").begin_array();
  for (const model::PtpFieldIssue& issue : issues) {
    w.begin_object();
    w.key("field").string(issue.field);
    optional_text(w, "port", issue.port);
    w.key("reason").string(issue.reason);
    w.end_object();
  }
  w.end_array();
}

void write_profile_diagnostics(common::JsonWriter& w, const ProfileDiagnostics& d) {
  w.begin_object();
  w.key("expected_profile").string(common::enum_word(d.expected_profile));
  w.key("selection_basis").string(d.selection_basis);
  w.key("observation_origin").string(d.observation_origin);
  w.key("observed_profile").string(d.observed_profile);
  w.key("status").string(d.status);
  w.key("evidence").string(d.evidence);
  w.key("configured_domain").u64(d.configured_domain);
  w.key("configured_transport_specific").u64(d.configured_transport_specific);
  w.key("rules").begin_array();
  for (const ProfileRule& rule : d.rules) write_rule(w, rule);
  w.end_array();
  w.key("scope").string(d.scope);
  w.end_object();
}

void write_ptp_measurement(common::JsonWriter& w, const PtpAssessment& v) {
  optional_i64(w, "domain", widen(v.domain));
  optional_text(w, "grandmaster_identity", v.grandmaster_identity);
  w.key("ports").begin_array();
  for (const model::PtpPort& port : v.ports) write_port(w, port);
  w.end_array();
  optional_offset(w, "offset_ns", v.offset_ns);
  optional_offset(w, "mean_path_delay_ns", v.mean_path_delay_ns);
  write_clock_quality(w, v.clock_quality);
  optional_bool(w, "gm_present", v.gm_present);
  optional_text(w, "local_clock_identity", v.local_clock_identity);
  optional_text(w, "ingress_time_ns", v.ingress_time_ns);
  write_time_properties(w, v.time_properties);
  write_field_issues(w, v.field_issues);
}

void write_ptp_assessment(common::JsonWriter& w, const PtpAssessment& v) {
  w.begin_object();
  w.key("active_alarm");
  v.active_alarm ? w.string(model::ptp_alarm_kind_word(*v.active_alarm)) : w.null();
  w.key("status").string(common::enum_word(v.status));
  w.key("reason").string(v.reason);
  w.key("endpoint").string(v.endpoint);
  optional_u64(w, "age_ms", v.age_ms);
  optional_u64(w, "measurement_age_ms", v.measurement_age_ms);
  optional_u64(w, "last_success_unix_ms", v.last_success_unix_ms);
  w.key("threshold_ns").u64(v.threshold_ns);
  w.key("consecutive_good").u64(v.consecutive_good);
  w.key("required_good").u64(v.required_good);
  w.key("profile_diagnostics");
  write_profile_diagnostics(w, v.profile_diagnostics);
  write_ptp_measurement(w, v);
  w.end_object();
}

nlohmann::json ptp_assessment_value(const PtpAssessment& view) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter writer(sink);
  write_ptp_assessment(writer, view);
  return nlohmann::json::parse(text);
}

}  // namespace clock_reference
