// The node monitoring report: its writer's member order, and its bounds check over a valid
// captured payload changed one rule at a time (a table of cases naming the rule each breaks),
// the unavailable form, truncation, and the size bound at 12,288 and 12,289 bytes.
#include "server/monitoring_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace server {
namespace {

std::string ref(char c) {
  return std::string(64, c);
}

store::NativeRtpSource native(char c, store::NativeState state) {
  store::NativeRtpSource s;
  s.source_ref = ref(c);
  s.enabled = true;
  s.state = state;
  s.telemetry_age_ms = 10;
  s.packet_age_ms = 10;
  s.packet_valid_at_sample = true;
  return s;
}

store::Alarm alarm(char source, char id, store::AlarmState state) {
  store::Alarm a;
  a.source_ref = ref(source);
  a.alarm_ref = ref(id);
  a.kind = store::AlarmKind::Silence;
  a.state = state;
  a.active = state == store::AlarmState::Active || state == store::AlarmState::PendingClear;
  a.observation_valid_at_sample = true;
  a.channel = 1;
  return a;
}

// Two native sources (one lost), one observed software source, one active and one inactive alarm.
MonitoringPayload captured() {
  MonitoringPayload p;
  p.capture_sequence = "7";
  p.availability = Availability::Captured;
  p.sources.push_back({native('a', store::NativeState::Receiving)});
  p.sources.push_back({native('b', store::NativeState::Lost)});
  store::SoftwareAudioSource software;
  software.source_ref = ref('c');
  software.observation_valid_at_sample = true;
  software.observation_age_ms = 5;
  software.context_ref = ref('d');
  p.sources.push_back({software});
  p.alarms = {alarm('a', '1', store::AlarmState::Active),
              alarm('b', '2', store::AlarmState::Inactive)};
  p.coverage = {3, 3, 2, 2, false};
  store::Totals t;
  t.native_sources = 2;
  t.software_sources = 1;
  t.native_enabled = 2;
  t.native_lost = 1;
  t.active_alarms = 1;
  t.unacknowledged_active_alarms = 1;
  p.totals = t;
  p.configuration = {"3", "3", "3", common::RevisionRelation::Aligned, false};
  p.ptp.status = store::PtpStatus::Locked;
  p.ptp.age_ms = 100;
  return p;
}

TEST(MonitoringReport, TheWriterKeepsTheDeclaredMemberOrder) {
  const auto empty = empty_monitoring_snapshot(12);
  ASSERT_TRUE(empty.has_value());
  std::string text;
  ASSERT_TRUE(write_monitoring_payload(*empty, text).has_value());
  EXPECT_EQ(text,
            R"({"schema_version":1,"capture_sequence":"12","sample_age_ms":0,)"
            R"("availability":"unavailable","coverage":{"sources_total":null,"sources_included":0,)"
            R"("alarms_total":null,"alarms_included":0,"truncated":false},"totals":null,)"
            R"("configuration":{"desired_revision":null,"model_revision":null,)"
            R"("applied_revision":null,"revision_relation":"unknown","apply_failed":false},)"
            R"("ptp":{"status":"unknown","age_ms":null,"measurement_age_ms":null},)"
            R"("storage":{"active":false,"observation_state":"unknown","condition":"unknown",)"
            R"("observation_valid_at_sample":false,"root_cause_confirmed":false},)"
            R"("sources":[],"alarms":[]})");
  EXPECT_FALSE(empty_monitoring_snapshot(0).has_value()) << "capture sequence 0";
  EXPECT_FALSE(monitoring_snapshot_out_of_bounds(captured()));
  std::string full;
  ASSERT_TRUE(write_monitoring_payload(captured(), full).has_value());
  EXPECT_TRUE(nlohmann::json::parse(full).is_object());
}

TEST(MonitoringReport, EachRuleRefusesItsOwnBreak) {
  using Change = std::function<void(MonitoringPayload&)>;
  struct Case {
    const char* what;
    Change change;
    std::optional<unsigned> rule;
  };
  const auto native_at = [](MonitoringPayload& p, std::size_t i) -> store::NativeRtpSource& {
    return std::get<store::NativeRtpSource>(p.sources[i].variant);
  };
  const Case cases[] = {
      {"schema 2", [](auto& p) { p.schema_version = 2; }, 1},
      {"sequence 0", [](auto& p) { p.capture_sequence = "0"; }, 2},
      {"sequence 01", [](auto& p) { p.capture_sequence = "01"; }, 2},
      {"sequence +1", [](auto& p) { p.capture_sequence = "+1"; }, 2},
      {"sequence max", [](auto& p) { p.capture_sequence = "18446744073709551615"; }, std::nullopt},
      {"sequence max+1", [](auto& p) { p.capture_sequence = "18446744073709551616"; }, 2},
      {"age at bound", [](auto& p) { p.sample_age_ms = kMaxReportAgeMs; }, std::nullopt},
      {"age over bound", [](auto& p) { p.sample_age_ms = kMaxReportAgeMs + 1; }, 3},
      {"included differs", [](auto& p) { p.coverage.sources_included = 2; }, 4},
      {"17 sources",
       [](auto& p) {
         p.sources.resize(17);
         p.coverage.truncated = true;
       },
       4},
      {"revision 03", [](auto& p) { p.configuration.model_revision = "03"; }, 5},
      {"revision 0",
       [](auto& p) {
         p.configuration = {"0", "0", "0", common::RevisionRelation::Aligned, false};
       },
       std::nullopt},
      {"relation pending",
       [](auto& p) { p.configuration.revision_relation = common::RevisionRelation::Pending; }, 6},
      {"relation without desired", [](auto& p) { p.configuration.desired_revision.reset(); }, 6},
      {"ptp age", [](auto& p) { p.ptp.measurement_age_ms = kMaxReportAgeMs + 1; }, 7},
      {"no sources total", [](auto& p) { p.coverage.sources_total.reset(); }, 9},
      {"left out without truncated",
       [](auto& p) {
         p.coverage.sources_total = 4;
         p.totals->software_sources = 2;
       },
       9},
      {"truncated with nothing left out", [](auto& p) { p.coverage.truncated = true; }, 9},
      {"totals sum", [](auto& p) { p.totals->software_sources = 2; }, 9},
      {"lost and degraded above enabled", [](auto& p) { p.totals->native_degraded = 2; }, 9},
      {"unacknowledged above active", [](auto& p) { p.totals->unacknowledged_active_alarms = 2; },
       9},
      {"no totals", [](auto& p) { p.totals.reset(); }, 9},
      {"duplicate source", [&](auto& p) { native_at(p, 1).source_ref = ref('a'); }, 10},
      {"upper-case reference", [&](auto& p) { native_at(p, 0).source_ref = std::string(64, 'A'); },
       10},
      {"packet valid without age", [&](auto& p) { native_at(p, 0).packet_age_ms.reset(); }, 10},
      {"pcm valid without age", [&](auto& p) { native_at(p, 0).pcm_valid_at_sample = true; }, 10},
      {"software valid without context",
       [](auto& p) {
         std::get<store::SoftwareAudioSource>(p.sources[2].variant).context_ref.reset();
       },
       10},
      {"duplicate alarm", [](auto& p) { p.alarms[1].alarm_ref = ref('1'); }, 11},
      {"two alarms of one source", [](auto& p) { p.alarms[1].source_ref = ref('a'); },
       std::nullopt},
      {"channel 65", [](auto& p) { p.alarms[0].channel = 65; }, 11},
      {"active flag against state",
       [](auto& p) { p.alarms[1].state = store::AlarmState::PendingClear; }, 11},
      {"inactive acknowledged", [](auto& p) { p.alarms[1].acknowledged = true; }, 11},
      {"alarm of an unlisted source", [](auto& p) { p.alarms[1].source_ref = ref('e'); }, 11},
      {"lost count differs", [](auto& p) { p.totals->native_lost = 0; }, 12},
      {"active count differs", [](auto& p) { p.alarms[0].acknowledged = true; }, 12},
  };
  for (const Case& c : cases) {
    MonitoringPayload p = captured();
    c.change(p);
    EXPECT_EQ(first_broken_monitoring_rule(p), c.rule) << c.what;
  }
}

TEST(MonitoringReport, TruncatedListsMayCountBelowTheirTotals) {
  MonitoringPayload p = captured();
  p.coverage.sources_total = 10;
  p.coverage.truncated = true;
  p.totals->native_sources = 8;
  p.totals->software_sources = 2;
  p.totals->native_enabled = 8;
  p.totals->native_lost = 3;
  EXPECT_EQ(first_broken_monitoring_rule(p), std::nullopt);
  p.totals->native_lost = 0;  // one lost source is listed
  EXPECT_EQ(first_broken_monitoring_rule(p), 12u);
}

TEST(MonitoringReport, TheUnavailableFormHoldsNothing) {
  const MonitoringPayload base = *empty_monitoring_snapshot(1);
  using Change = std::function<void(MonitoringPayload&)>;
  const Change breaks[] = {
      [](auto& p) { p.totals = store::Totals{}; },
      [](auto& p) { p.coverage.sources_total = 0; },
      [](auto& p) { p.coverage.truncated = true; },
      [](auto& p) { p.ptp.status = store::PtpStatus::Locked; },
      [](auto& p) { p.storage.active = true; },
      [](auto& p) { p.configuration.apply_failed = true; },
      [](auto& p) {
        p.sources.push_back({native('a', store::NativeState::Receiving)});
        p.coverage.sources_included = 1;
      },
  };
  for (const Change& change : breaks) {
    MonitoringPayload p = base;
    change(p);
    EXPECT_EQ(first_broken_monitoring_rule(p), 8u);
  }
}

TEST(MonitoringReport, ThePayloadIsAtMost12288Bytes) {
  // Sixteen software sources and 24 inactive alarms, made to land on the bound exactly: programme
  // references add 62 bytes each, channels turned to null 3 bytes each, the sample age's and the
  // capture sequence's digits one byte each.
  MonitoringPayload p;
  p.capture_sequence = "1";
  p.availability = Availability::Captured;
  for (int i = 0; i < 16; ++i) {
    store::SoftwareAudioSource s;
    s.source_ref = fmt::format("{:064x}", 0x100 + i);
    p.sources.push_back({s});
  }
  for (int i = 0; i < 24; ++i) {
    store::Alarm a;
    a.source_ref = fmt::format("{:064x}", 0x100 + i % 16);
    a.alarm_ref = fmt::format("{:064x}", 0x200 + i);
    a.state = store::AlarmState::Inactive;
    a.channel = 1;
    p.alarms.push_back(a);
  }
  p.coverage = {16, 16, 24, 24, false};
  p.totals = store::Totals{};
  p.totals->software_sources = 16;
  p.totals->software_unobserved = 16;
  const auto size = [&] {
    std::string t;
    EXPECT_TRUE(write_monitoring_payload(p, t).has_value());
    return t.size();
  };
  ASSERT_EQ(first_broken_monitoring_rule(p), std::nullopt);
  for (store::Alarm& a : p.alarms) {
    if (size() + 62 > kMaxMonitoringPayloadBytes) break;
    a.programme_ref = std::string(64, 'e');
  }
  for (store::Alarm& a : p.alarms) {
    if (size() + 3 > kMaxMonitoringPayloadBytes) break;
    a.channel.reset();
  }
  while (size() < kMaxMonitoringPayloadBytes) p.capture_sequence += "1";
  ASSERT_EQ(size(), kMaxMonitoringPayloadBytes);
  EXPECT_EQ(first_broken_monitoring_rule(p), std::nullopt);
  p.sample_age_ms = 10;  // one digit more
  ASSERT_EQ(size(), kMaxMonitoringPayloadBytes + 1);
  EXPECT_EQ(first_broken_monitoring_rule(p), 13u);
}

}  // namespace
}  // namespace server
