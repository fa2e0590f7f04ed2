// The PTP status view: ages and stale downgrades, the profile rules of each expected profile
// over a table of port datasets, malformed values, leap flags, and the golden text of the
// writer for a monitor without management data and for one with a port.
#include "clock_reference/assessment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace clock_reference {
namespace {

constexpr std::uint64_t kAssessMs = 1'000'000;
constexpr std::uint64_t kAssessNow = 100'000 * kAssessMs;

model::PtpPort assess_port(std::optional<std::int8_t> sync, std::optional<std::uint8_t> mechanism,
                           std::optional<std::int8_t> delay_req,
                           std::optional<std::int8_t> pdelay_req) {
  model::PtpPort p;
  p.identity = "a2cc91.fffe.a114d4-1";
  p.state = "SLAVE";
  p.log_announce_interval = 1;
  p.announce_receipt_timeout = 3;
  p.log_sync_interval = sync;
  p.delay_mechanism = mechanism;
  p.log_min_delay_req_interval = delay_req;
  p.log_min_pdelay_req_interval = pdelay_req;
  return p;
}

// An enabled monitor with a current sample (status "locking") taken at kAssessNow.
model::PtpHealthMonitor assess_monitor(config::PtpProfile profile,
                                       std::vector<model::PtpPort> ports) {
  config::PtpConfig settings;
  settings.enabled = true;
  settings.expected_profile = profile;
  settings.stale_ms = 10000;
  model::PtpHealthMonitor m = model::new_ptp_monitor(settings, 0, "/run/ptp4l");
  m.status = store::PtpStatus::Locking;
  m.last_success_at = kAssessNow;
  model::PtpManagementSample s;
  s.domain = 0;
  s.ports = std::move(ports);
  s.time_properties.leap61 = false;
  s.time_properties.leap59 = false;
  m.sample = std::move(s);
  return m;
}

const ProfileRule* find_assessed_rule(const PtpAssessment& v, std::string_view id) {
  for (const ProfileRule& r : v.profile_diagnostics.rules)
    if (r.id == id) return &r;
  return nullptr;
}

TEST(PtpAssessment, StaleDowngrades) {
  model::PtpHealthMonitor m =
      assess_monitor(config::PtpProfile::SmpteSt2059_2_2021, {assess_port(-3, 1, -3, 0)});
  PtpAssessment v = assess_ptp_profile(m, kAssessNow + 10000 * kAssessMs);
  EXPECT_EQ(v.status, store::PtpStatus::Stale);
  EXPECT_EQ(v.reason, "Management sample is stale");
  EXPECT_EQ(v.age_ms, 10000u);
  EXPECT_EQ(v.profile_diagnostics.evidence, "stale");
  EXPECT_EQ(v.profile_diagnostics.status, "not_assessed");
  for (const ProfileRule& r : v.profile_diagnostics.rules) {
    EXPECT_EQ(r.evidence, "stale") << r.id;
    EXPECT_EQ(r.status, "unknown") << r.id;  // not_applicable becomes unknown too
  }

  m.status = store::PtpStatus::Locked;
  m.ingress_advanced_at = kAssessNow - 10000 * kAssessMs;
  v = assess_ptp_profile(m, kAssessNow);
  EXPECT_EQ(v.status, store::PtpStatus::Stale);
  EXPECT_EQ(v.reason, "LinuxPTP sync ingress timestamp is not advancing");
  EXPECT_EQ(v.measurement_age_ms, 10000u);
  m.ingress_advanced_at = kAssessNow - 9999 * kAssessMs;
  EXPECT_EQ(assess_ptp_profile(m, kAssessNow).status, store::PtpStatus::Locked);
  // A sample time after now reads as age 0.
  EXPECT_EQ(assess_ptp_profile(m, kAssessNow - kAssessMs).age_ms, 0u);
}

TEST(PtpAssessment, St2059RelativeRules) {
  struct Case {
    const char* name;
    model::PtpPort port;
    std::string delay_status, delay_evidence, pdelay_status, pdelay_evidence;
    std::optional<std::int64_t> delay_min, delay_max;
  };
  const Case cases[] = {
      {"e2e in range", assess_port(-3, 1, 2, 0), "consistent", "current", "not_applicable",
       "not_observed", -3, 2},
      {"e2e above", assess_port(-3, 1, 3, 0), "mismatch", "current", "not_applicable",
       "not_observed", -3, 2},
      {"e2e below", assess_port(-3, 1, -4, 0), "mismatch", "current", "not_applicable",
       "not_observed", -3, 2},
      {"p2p", assess_port(-2, 2, 0, -2), "not_applicable", "not_observed", "consistent", "current",
       std::nullopt, std::nullopt},
      {"no mechanism", assess_port(-3, std::nullopt, 0, 0), "unknown", "not_observed", "unknown",
       "not_observed", std::nullopt, std::nullopt},
      {"no sync interval", assess_port(std::nullopt, 1, 0, 0), "unknown", "not_observed",
       "not_applicable", "not_observed", std::nullopt, std::nullopt},
      {"delay req missing", assess_port(-3, 1, std::nullopt, 0), "unknown", "missing",
       "not_applicable", "not_observed", -3, 2},
  };
  for (const Case& c : cases) {
    const PtpAssessment v = assess_ptp_profile(
        assess_monitor(config::PtpProfile::SmpteSt2059_2_2021, {c.port}), kAssessNow);
    const ProfileRule* delay = find_assessed_rule(v, "log_min_delay_req_interval");
    const ProfileRule* pdelay = find_assessed_rule(v, "log_min_pdelay_req_interval");
    ASSERT_TRUE(delay && pdelay) << c.name;
    EXPECT_EQ(delay->status, c.delay_status) << c.name;
    EXPECT_EQ(delay->evidence, c.delay_evidence) << c.name;
    EXPECT_EQ(delay->minimum, c.delay_min) << c.name;
    EXPECT_EQ(delay->maximum, c.delay_max) << c.name;
    EXPECT_EQ(pdelay->status, c.pdelay_status) << c.name;
    EXPECT_EQ(pdelay->evidence, c.pdelay_evidence) << c.name;
    EXPECT_EQ(delay->port, "a2cc91.fffe.a114d4-1") << c.name;
    EXPECT_EQ(v.profile_diagnostics.status, c.delay_status == "mismatch" ? "mismatch" : "partial")
        << c.name;
  }
}

TEST(PtpAssessment, RuleOrderPerProfile) {
  using P = config::PtpProfile;
  struct Case {
    P profile;
    bool with_port;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> tail{"leap_flags", "network_transport", "wire_transport_specific",
                                      "profile_identity"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {P::Unspecified, true, with_tail({"management_domain", "profile_selection"})},
      {P::Aes67Media, true, with_tail({"management_domain", "normative_profile_ranges"})},
      {P::Ieee1588_2008DefaultE2e, true,
       with_tail({"management_domain", "normative_profile_ranges", "announce_receipt_timeout",
                  "delay_mechanism"})},
      {P::Ieee1588_2008DefaultP2p, true,
       with_tail({"management_domain", "normative_profile_ranges", "delay_mechanism"})},
      {P::Ieee1588_2008DefaultP2p, false,
       with_tail({"management_domain", "normative_profile_ranges", "port_dataset"})},
      {P::SmpteSt2059_2_2021, true,
       with_tail({"management_domain", "domain", "log_announce_interval",
                  "announce_receipt_timeout", "log_sync_interval", "delay_mechanism",
                  "log_min_delay_req_interval", "log_min_pdelay_req_interval"})},
      {P::SmpteSt2059_2_2021, false, with_tail({"management_domain", "domain", "port_dataset"})},
  };
  for (const Case& c : cases) {
    std::vector<model::PtpPort> ports;
    if (c.with_port) ports.push_back(assess_port(-3, 1, -3, 0));
    const PtpAssessment v = assess_ptp_profile(assess_monitor(c.profile, ports), kAssessNow);
    std::vector<std::string> ids;
    for (const ProfileRule& r : v.profile_diagnostics.rules) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << common::enum_word(c.profile);
  }
  // The P2P expectation against an E2E port is a mismatch of the selection.
  const PtpAssessment p2p = assess_ptp_profile(
      assess_monitor(P::Ieee1588_2008DefaultP2p, {assess_port(-3, 1, -3, 0)}), kAssessNow);
  EXPECT_EQ(find_assessed_rule(p2p, "delay_mechanism")->status, "mismatch");
  EXPECT_EQ(find_assessed_rule(p2p, "delay_mechanism")->category, "selection_expectation");
  EXPECT_EQ(p2p.profile_diagnostics.status, "mismatch");
}

TEST(PtpAssessment, MalformedValuesAndLeapFlags) {
  model::PtpHealthMonitor m =
      assess_monitor(config::PtpProfile::SmpteSt2059_2_2021, {assess_port(-3, 1, 9, 0)});
  m.sample->field_issues.push_back({"log_min_delay_req_interval", "a2cc91.fffe.a114d4-1", "bad"});
  PtpAssessment v = assess_ptp_profile(m, kAssessNow);
  const ProfileRule* delay = find_assessed_rule(v, "log_min_delay_req_interval");
  EXPECT_EQ(delay->evidence, "malformed");
  EXPECT_EQ(delay->status, "unknown");
  EXPECT_EQ(delay->reason, "Malformed management value is not evidence of a profile violation");
  EXPECT_EQ(v.profile_diagnostics.status, "partial");

  m.sample->time_properties.leap61 = true;
  m.sample->time_properties.leap59 = true;
  v = assess_ptp_profile(m, kAssessNow);
  const ProfileRule* leap = find_assessed_rule(v, "leap_flags");
  EXPECT_EQ(leap->status, "inconsistent");
  EXPECT_EQ(leap->observed, 2);
  EXPECT_EQ(v.profile_diagnostics.status, "inconsistent");
  m.sample->time_properties.leap59.reset();
  v = assess_ptp_profile(m, kAssessNow);
  EXPECT_EQ(find_assessed_rule(v, "leap_flags")->evidence, "missing");
  EXPECT_EQ(find_assessed_rule(v, "leap_flags")->status, "unknown");

  // The management domain against the configured one.
  m.sample->domain = 3;
  v = assess_ptp_profile(m, kAssessNow);
  EXPECT_EQ(find_assessed_rule(v, "management_domain")->status, "mismatch");
  EXPECT_EQ(find_assessed_rule(v, "domain")->status, "consistent");
}

TEST(PtpAssessment, GoldenTextWithoutManagementData) {
  config::PtpConfig settings;
  const model::PtpHealthMonitor m = model::new_ptp_monitor(settings, 0, "/var/run/ptp4lro");
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write_ptp_assessment(w, assess_ptp_profile(m, kAssessNow));
  EXPECT_EQ(
      text,
      R"({"active_alarm":null,"status":"disabled","reason":"PTP observation disabled",)"
      R"("endpoint":"/var/run/ptp4lro","age_ms":null,"measurement_age_ms":null,)"
      R"("last_success_unix_ms":null,"threshold_ns":1000,"consecutive_good":0,"required_good":3,)"
      R"("profile_diagnostics":{"expected_profile":"unspecified","selection_basis":"operator )"
      R"(configuration","observation_origin":"linuxptp_management","observed_profile":)"
      R"("not_identified","status":"not_assessed","evidence":"unavailable","configured_domain":0,)"
      R"("configured_transport_specific":0,"rules":[)"
      R"({"id":"management_domain","port":null,"category":"observer_configuration","status":)"
      R"("unknown","evidence":"unavailable","observed":null,"minimum":0,"maximum":0,)"
      R"("default_value":null,"units":"domain number","reason":"Observed daemon domain versus )"
      R"(configured management request; not wire-domain discovery","source":)"
      R"("https://linuxptp.nwtime.org/documentation/pmc/","clause":"pmc -d and DEFAULT_DATA_SET"},)"
      R"({"id":"profile_selection","port":null,"category":"coverage","status":"unknown",)"
      R"("evidence":"unavailable","observed":null,"minimum":null,"maximum":null,)"
      R"("default_value":null,"units":"","reason":"No expected profile selected; domain, clock )"
      R"(quality, offset and intervals do not identify a profile","source":)"
      R"("https://linuxptp.nwtime.org/documentation/pmc/","clause":"observation limitation"},)"
      R"({"id":"leap_flags","port":null,"category":"dataset_consistency","status":"unknown",)"
      R"("evidence":"unavailable","observed":null,"minimum":null,"maximum":null,)"
      R"("default_value":null,"units":"asserted leap flags","reason":"Both opposite-direction )"
      R"(leap flags asserted is inconsistent local data, not a selected-profile violation",)"
      R"("source":"https://sourceforge.net/p/linuxptp/code/ci/master/tree/pmc.c","clause":)"
      R"("TIME_PROPERTIES_DATA_SET"},)"
      R"({"id":"network_transport","port":null,"category":"coverage","status":"unknown",)"
      R"("evidence":"unavailable","observed":null,"minimum":null,"maximum":null,)"
      R"("default_value":null,"units":"","reason":"Management over a Unix socket does not )"
      R"(observe UDP/IPv4, UDP/IPv6 or Ethernet transport","source":)"
      R"("https://doi.org/10.5594/SMPTE.ST2059-2.2021","clause":"6.9 (ST 2059-2 transport); not )"
      R"(observed"},)"
      R"({"id":"wire_transport_specific","port":null,"category":"coverage","status":"unknown",)"
      R"("evidence":"unavailable","observed":null,"minimum":null,"maximum":null,)"
      R"("default_value":null,"units":"","reason":"Configured pmc transportSpecific only )"
      R"(addresses management messages; it is not observed wire evidence","source":)"
      R"("https://linuxptp.nwtime.org/documentation/pmc/","clause":"pmc -t"},)"
      R"({"id":"profile_identity","port":null,"category":"coverage","status":"unknown",)"
      R"("evidence":"unavailable","observed":null,"minimum":null,"maximum":null,)"
      R"("default_value":null,"units":"","reason":"Matching dataset parameters cannot identify )"
      R"(the active profile or establish conformance","source":)"
      R"("https://doi.org/10.5594/SMPTE.ST2059-2.2021","clause":"6.1; profile identity not )"
      R"(observed"}],)"
      R"("scope":"Partial local management-dataset comparison only. No wire-profile detection, )"
      R"(network-wide conformance, hardware timestamp qualification, sender synchronization, )"
      R"(system CLOCK_TAI discipline or absolute RTP/PTP/UTC alignment is established."},)"
      R"("domain":null,"grandmaster_identity":null,"ports":[],"offset_ns":null,)"
      R"("mean_path_delay_ns":null,"clock_quality":{"clock_class":null,"clock_accuracy":null,)"
      R"("offset_scaled_log_variance":null},"gm_present":null,"local_clock_identity":null,)"
      R"("ingress_time_ns":null,"time_properties":{"current_utc_offset":null,)"
      R"("current_utc_offset_valid":null,"ptp_timescale":null,"time_traceable":null,)"
      R"("frequency_traceable":null,"leap61":null,"leap59":null,"time_source":null},)"
      R"("field_issues":[]})");
}

TEST(PtpAssessment, GoldenMeasurementWithAPort) {
  PtpAssessment v;
  v.domain = 0;
  v.grandmaster_identity = "a2cc91.fffe.a114d4";
  model::PtpPort p = assess_port(-3, 1, -3, 0);
  p.timestamping = "software";
  p.interface = "veth1";
  p.version_number = 2;
  v.ports = {p};
  v.offset_ns = -12.6;
  v.mean_path_delay_ns = 1500.0;
  v.clock_quality = {248, "0xfe", 65535};
  v.gm_present = true;
  v.local_clock_identity = "0e11f2.fffe.3344aa";
  v.ingress_time_ns = "1700000000123456789";
  v.time_properties.current_utc_offset = 37;
  v.time_properties.time_source = 160;
  v.field_issues = {{"PORT_PROPERTIES_NP", std::nullopt, "no answer"}};
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  write_ptp_measurement(w, v);
  w.end_object();
  EXPECT_EQ(
      text,
      R"({"domain":0,"grandmaster_identity":"a2cc91.fffe.a114d4","ports":[{"identity":)"
      R"("a2cc91.fffe.a114d4-1","state":"SLAVE","timestamping":"software","interface":"veth1",)"
      R"("log_announce_interval":1,"announce_receipt_timeout":3,"log_sync_interval":-3,)"
      R"("log_min_delay_req_interval":-3,"log_min_pdelay_req_interval":0,"delay_mechanism":1,)"
      R"("version_number":2}],"offset_ns":-13,"mean_path_delay_ns":1500,"clock_quality":)"
      R"({"clock_class":248,"clock_accuracy":"0xfe","offset_scaled_log_variance":65535},)"
      R"("gm_present":true,"local_clock_identity":"0e11f2.fffe.3344aa","ingress_time_ns":)"
      R"("1700000000123456789","time_properties":{"current_utc_offset":37,)"
      R"("current_utc_offset_valid":null,"ptp_timescale":null,"time_traceable":null,)"
      R"("frequency_traceable":null,"leap61":null,"leap59":null,"time_source":160},)"
      R"("field_issues":[{"field":"PORT_PROPERTIES_NP","port":null,"reason":"no answer"}]})");
  // The value-tree form carries the same members.
  EXPECT_EQ(ptp_assessment_value(v)["ports"][0]["interface"], "veth1");
}

}  // namespace
}  // namespace clock_reference
