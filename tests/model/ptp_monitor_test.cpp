#include "model/ptp_monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model {
namespace {

constexpr std::uint64_t kPtpBaseNs = 1'000'000'000'000;
constexpr std::string_view kPtpLocalClock = "aabbcc.fffe.000001";
constexpr std::string_view kPtpGrandmaster = "001dc1.fffe.123456";

config::PtpConfig ptp_settings(bool enabled = true) {
  config::PtpConfig s;  // poll 5000, timeout 2500, stale 20000, threshold 1000, good 3, alert 15000
  s.enabled = enabled;
  s.endpoint = "/run/test/ptp4lro";
  return s;
}

PtpManagementSample ptp_sample(std::string ingress, double offset = 120.0,
                               std::string_view grandmaster = kPtpGrandmaster) {
  PtpManagementSample s;
  s.domain = 0;
  s.gm_present = true;
  s.grandmaster_identity = std::string(grandmaster);
  s.local_clock_identity = std::string(kPtpLocalClock);
  s.offset_ns = offset;
  s.ingress_time_ns = std::move(ingress);
  s.ports = {PtpPort{.identity = std::string(kPtpLocalClock) + "-1", .state = "SLAVE"}};
  return s;
}

PtpReading ptp_failure(std::string message) {
  return std::unexpected(std::move(message));
}

// One poll of a timeline: when (ms after the monitor was built), what came in, and what the
// monitor then says. Events are written "kind:state".
struct PtpStep {
  std::uint64_t at_ms;
  PtpReading reading;
  store::PtpStatus status;
  std::uint32_t good;
  std::vector<std::string> events;
};

void run_ptp_timeline(PtpHealthMonitor& m, const std::vector<PtpStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PtpStep& step = steps[i];
    const auto events =
        update_ptp_monitor(m, step.reading, kPtpBaseNs + step.at_ms * 1'000'000, 1'700'000'000'000);
    EXPECT_EQ(m.status, step.status) << "step " << i << " at " << step.at_ms << " ms: " << m.reason;
    EXPECT_EQ(m.consecutive_good, step.good) << "step " << i;
    std::vector<std::string> seen;
    for (const Event& e : events) seen.push_back(e.kind + ":" + e.state);
    EXPECT_EQ(seen, step.events) << "step " << i;
  }
}

TEST(PtpMonitor, InitialStateAndDisabledMonitor) {
  PtpHealthMonitor enabled = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  EXPECT_EQ(enabled.status, store::PtpStatus::Unavailable);
  EXPECT_EQ(enabled.reason, "Awaiting LinuxPTP management sample");
  EXPECT_EQ(enabled.endpoint, "/run/test/ptp4lro");
  EXPECT_EQ(enabled.threshold_ns, 1000u);
  EXPECT_EQ(enabled.required_good, 3u);
  EXPECT_EQ(enabled.started_at, kPtpBaseNs);

  PtpHealthMonitor disabled = new_ptp_monitor(ptp_settings(false), kPtpBaseNs);
  EXPECT_EQ(disabled.status, store::PtpStatus::Disabled);
  EXPECT_EQ(disabled.reason, "PTP observation disabled");
  run_ptp_timeline(disabled,
                   {{0, ptp_sample("100"), store::PtpStatus::Disabled, 0, {}},
                    {60'000, ptp_failure("socket gone"), store::PtpStatus::Disabled, 0, {}},
                    {120'000, ptp_sample("200", 1e9), store::PtpStatus::Disabled, 0, {}}});
  EXPECT_FALSE(disabled.sample);
  EXPECT_FALSE(disabled.last_success_at);
  EXPECT_EQ(disabled.reason, "PTP observation disabled");
}

TEST(PtpMonitor, FailuresAndForeignDomains) {
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  PtpManagementSample foreign = ptp_sample("300");
  foreign.domain = 1;
  PtpManagementSample no_domain = ptp_sample("300");
  no_domain.domain.reset();
  run_ptp_timeline(
      m,
      {{0, ptp_failure("connect: No such file or directory"), store::PtpStatus::Unavailable, 0, {}},
       {5000, foreign, store::PtpStatus::Unavailable, 0, {}},
       {10000, ptp_sample("100"), store::PtpStatus::Locking, 1, {}},
       {15000, foreign, store::PtpStatus::Stale, 0, {}},
       {20000, no_domain, store::PtpStatus::Stale, 0, {}},
       {25000, ptp_failure("timed out"), store::PtpStatus::Stale, 0, {}}});
  EXPECT_EQ(m.reason, "timed out");
  // The last matching sample stays stored, with its time.
  ASSERT_TRUE(m.sample);
  EXPECT_EQ(m.sample->ingress_time_ns, "100");
  EXPECT_EQ(m.last_success_at, kPtpBaseNs + 10'000'000'000);
  EXPECT_EQ(m.last_success_unix_ms, 1'700'000'000'000u);

  PtpHealthMonitor d = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  update_ptp_monitor(d, foreign, kPtpBaseNs, 0);
  EXPECT_EQ(d.reason, "PTP response domain differs from configured domain");
  EXPECT_FALSE(d.sample);
}

TEST(PtpMonitor, SamplesThatCannotLock) {
  PtpManagementSample two_slaves = ptp_sample("1");
  two_slaves.ports.push_back(PtpPort{.identity = "aabbcc.fffe.000001-2", .state = "SLAVE"});
  PtpManagementSample own_grandmaster = ptp_sample("1", 10, kPtpLocalClock);
  PtpManagementSample no_gm_present = ptp_sample("1");
  no_gm_present.gm_present = false;
  PtpManagementSample no_offset = ptp_sample("1");
  no_offset.offset_ns.reset();
  PtpManagementSample nan_offset = ptp_sample("1", std::nan(""));
  PtpManagementSample no_ingress = ptp_sample("1");
  no_ingress.ingress_time_ns.reset();
  PtpManagementSample master_port = ptp_sample("1");
  master_port.ports[0].state = "MASTER";
  for (const PtpManagementSample& s : {two_slaves, own_grandmaster, no_gm_present, no_offset,
                                       nan_offset, no_ingress, master_port}) {
    PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
    m.consecutive_good = 2;
    EXPECT_TRUE(update_ptp_monitor(m, s, kPtpBaseNs, 0).empty());
    EXPECT_EQ(m.status, store::PtpStatus::Locking);
    EXPECT_EQ(m.reason, "Awaiting SLAVE port, grandmaster and supported offset/freshness data");
    EXPECT_EQ(m.consecutive_good, 0u);
    EXPECT_EQ(m.candidate_alarm, PtpAlarmKind::LostSync);
    EXPECT_TRUE(m.sample);
  }
}

TEST(PtpMonitor, ConsecutiveGoodSamplesLock) {
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  run_ptp_timeline(
      m, {{0, ptp_sample("1000"), store::PtpStatus::Locking, 1, {}},
          {5000, ptp_sample("2000"), store::PtpStatus::Locking, 2, {}},
          {10000, ptp_sample("2000"), store::PtpStatus::Locking, 2, {}},  // ingress did not move
          {15000, ptp_sample("3000"), store::PtpStatus::Locked, 3, {}},
          {20000, ptp_sample("4000"), store::PtpStatus::Locked, 3, {}}});
  EXPECT_EQ(m.reason, "Fresh sampled offset within monitoring threshold");
  EXPECT_TRUE(m.ever_locked);
}

TEST(PtpMonitor, IngressRegressionAndStalls) {
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  run_ptp_timeline(
      m,
      {{0, ptp_sample("1000"), store::PtpStatus::Locking, 1, {}},
       {5000, ptp_sample("2000"), store::PtpStatus::Locking, 2, {}},
       {10000, ptp_sample("999"), store::PtpStatus::Locking, 1, {}},  // backwards: reset, then
                                                                      // fresh
       {15000, ptp_sample("+1500"), store::PtpStatus::Locking, 2, {}},
       {20000, ptp_sample("+1500"), store::PtpStatus::Locking, 2, {}},
       {35000, ptp_sample("+1500"), store::PtpStatus::Stale, 0, {}}});  // 20 s without an advance
  EXPECT_EQ(m.reason, "LinuxPTP sync ingress timestamp is not advancing");

  // A gap of stale_ms between two good samples breaks the run.
  PtpHealthMonitor gap = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  run_ptp_timeline(gap, {{0, ptp_sample("1"), store::PtpStatus::Locking, 1, {}},
                         {5000, ptp_sample("2"), store::PtpStatus::Locking, 2, {}},
                         {25000, ptp_sample("3"), store::PtpStatus::Locking, 1, {}}});
}

TEST(PtpMonitor, DecimalTextRegression) {
  struct Case {
    std::string_view previous, current;
    bool regressed;
  };
  const Case cases[] = {{"10", "9", true},
                        {"10", "10", false},
                        {"10", "11", false},
                        {"+10", "9", true},
                        {"10", "+9", true},
                        {"10", "x", true},
                        {"10", "", true},
                        {"0", "x", false},
                        {"", "0", false},
                        {"x", "0", false},
                        {"-1", "0", false},
                        {"++1", "0", false},
                        {"18446744073709551615", "18446744073709551614", true},
                        {"18446744073709551616", "0", false}};
  for (const Case& c : cases)
    EXPECT_EQ(decimal_text_regressed(c.previous, c.current), c.regressed)
        << c.previous << " -> " << c.current;
}

TEST(PtpMonitor, GrandmasterNoticeAfterStableChange) {
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  const std::string other = "001dc1.fffe.654321";
  run_ptp_timeline(
      m,
      {{0, ptp_sample("1"), store::PtpStatus::Locking, 1, {}},
       {5000, ptp_sample("2"), store::PtpStatus::Locking, 2, {}},
       {10000, ptp_sample("3"), store::PtpStatus::Locked, 3, {}}});  // first grandmaster: no notice
  EXPECT_EQ(m.reported_grandmaster, std::string(kPtpGrandmaster));
  run_ptp_timeline(m, {{15000, ptp_sample("4", 10, other), store::PtpStatus::Locking, 1, {}},
                       {20000, ptp_sample("5", 10, other), store::PtpStatus::Locking, 2, {}},
                       {25000,
                        ptp_sample("6", 10, other),
                        store::PtpStatus::Locked,
                        3,
                        {"ptp_grandmaster_changed:notice"}},
                       {30000, ptp_sample("7", 10, other), store::PtpStatus::Locked, 3, {}}});
  EXPECT_EQ(m.grandmaster_stable_count, 4u);
  EXPECT_EQ(m.reported_grandmaster, other);

  PtpHealthMonitor n = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  update_ptp_monitor(n, ptp_sample("1"), kPtpBaseNs, 0);
  update_ptp_monitor(n, ptp_sample("2"), kPtpBaseNs + 5'000'000'000, 0);
  update_ptp_monitor(n, ptp_sample("3"), kPtpBaseNs + 10'000'000'000, 0);
  update_ptp_monitor(n, ptp_sample("4", 10, other), kPtpBaseNs + 15'000'000'000, 0);
  update_ptp_monitor(n, ptp_sample("5", 10, other), kPtpBaseNs + 20'000'000'000, 0);
  const auto events =
      update_ptp_monitor(n, ptp_sample("6", 10, other), kPtpBaseNs + 25'000'000'000, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source_id, "system");
  EXPECT_EQ(events[0].alarm_id, "ptp_grandmaster_changed");
  EXPECT_FALSE(events[0].previous_state);
  EXPECT_EQ(events[0].message,
            "Local LinuxPTP grandmaster changed and remained stable across observations");
  EXPECT_EQ(events[0].monotonic_ns, kPtpBaseNs + 25'000'000'000);
}

TEST(PtpMonitor, OffsetThresholdEdge) {
  for (double offset : {1000.0, -1000.0}) {
    PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
    update_ptp_monitor(m, ptp_sample("1", offset), kPtpBaseNs, 0);
    EXPECT_EQ(m.status, store::PtpStatus::Locking) << offset;
    EXPECT_EQ(m.consecutive_good, 1u);
  }
  for (double offset : {1001.0, -1001.0}) {
    PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
    update_ptp_monitor(m, ptp_sample("1", offset), kPtpBaseNs, 0);
    EXPECT_EQ(m.status, store::PtpStatus::Degraded) << offset;
    EXPECT_EQ(m.reason, "Offset exceeds configured monitoring threshold");
    EXPECT_EQ(m.consecutive_good, 0u);
    EXPECT_EQ(m.candidate_alarm, PtpAlarmKind::Offset);
  }
}

// Before the first lock, lost sync waits for 15000 + 3 x (5000 + 2500) = 37500 ms after start.
TEST(PtpMonitor, StartUpGraceOfLostSync) {
  PtpManagementSample listening = ptp_sample("1");
  listening.ports[0].state = "LISTENING";
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  std::vector<PtpStep> steps;
  for (std::uint64_t at = 0; at < 37500; at += 5000)
    steps.push_back({at, listening, store::PtpStatus::Locking, 0, {}});
  steps.push_back({37499, listening, store::PtpStatus::Locking, 0, {}});
  steps.push_back({37500, listening, store::PtpStatus::Locking, 0, {"ptp_lost_sync:active"}});
  steps.push_back({42500, listening, store::PtpStatus::Locking, 0, {}});
  run_ptp_timeline(m, steps);
  EXPECT_EQ(m.active_alarm, PtpAlarmKind::LostSync);
}

// Sampling failures are not in the grace: stale is raised alert_after_ms after they began.
TEST(PtpMonitor, StaleRaisedAfterAlertDelay) {
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  run_ptp_timeline(
      m, {{0, ptp_failure("no daemon"), store::PtpStatus::Unavailable, 0, {}},
          {14999, ptp_failure("no daemon"), store::PtpStatus::Unavailable, 0, {}},
          {15000, ptp_failure("no daemon"), store::PtpStatus::Unavailable, 0, {"ptp_stale:active"}},
          {20000, ptp_failure("no daemon"), store::PtpStatus::Unavailable, 0, {}}});
  PtpHealthMonitor raised = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  update_ptp_monitor(raised, ptp_failure("no daemon"), kPtpBaseNs, 0);
  const auto events =
      update_ptp_monitor(raised, ptp_failure("no daemon"), kPtpBaseNs + 15'000'000'000, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "no daemon");
  EXPECT_EQ(events[0].previous_state, "inactive");
}

// One alarm at a time: another unhealthy kind raises nothing, and the next lock recovers the
// alarm that was raised, once.
TEST(PtpMonitor, OneAlarmRaisedAndRecovered) {
  PtpHealthMonitor m = new_ptp_monitor(ptp_settings(), kPtpBaseNs);
  std::vector<PtpStep> steps = {
      {0, ptp_sample("1"), store::PtpStatus::Locking, 1, {}},
      {5000, ptp_sample("2"), store::PtpStatus::Locking, 2, {}},
      {10000, ptp_sample("3"), store::PtpStatus::Locked, 3, {}},
      {15000, ptp_sample("4", 5000), store::PtpStatus::Degraded, 0, {}},
      {20000, ptp_sample("5", 5000), store::PtpStatus::Degraded, 0, {}},
      {30000, ptp_sample("6", 5000), store::PtpStatus::Degraded, 0, {"ptp_offset:active"}},
      {35000, ptp_failure("gone"), store::PtpStatus::Stale, 0, {}},
      {55000, ptp_failure("gone"), store::PtpStatus::Stale, 0, {}},
      {60000, ptp_sample("7"), store::PtpStatus::Locking, 1, {}},
      {65000, ptp_sample("8"), store::PtpStatus::Locking, 2, {}},
      {70000, ptp_sample("9"), store::PtpStatus::Locked, 3, {"ptp_offset:inactive"}},
      {75000, ptp_sample("10"), store::PtpStatus::Locked, 3, {}}};
  run_ptp_timeline(m, steps);
  EXPECT_FALSE(m.active_alarm);
  EXPECT_FALSE(m.candidate_alarm);
}

}  // namespace
}  // namespace model
