// The request side of local alarm controls over a real ledger, status model and transaction
// permit: the answers of its table, a receipt settled by another thread, the 2 s wait cut short
// by a test-sized wait, and the permit and ledger refusals of a second control in flight.
#include "server/rtc_controls.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "model/detector.hpp"
#include "server/config_apply.hpp"
#include "support/model_fixtures.hpp"

namespace server {
namespace rtc_controls_test {

using rtc::local_controls::LedgerSource;
using rtc::local_controls::LocalControlLedger;

constexpr std::string_view kCoreIdentity = "0123456789abcdef0123456789abcdef";

struct CoreRig {
  model::StatusModel model = test_support::model_with({test_support::native_source("a")});
  AlarmControlCore core;
  AlarmControlServices services;
  std::shared_ptr<LocalControlLedger> ledger = std::make_shared<LocalControlLedger>();
  std::uint64_t now = 1000;

  CoreRig() {
    std::vector<model::Event> events;
    model::set_detector_state(model.native_sources.at("a").silence_detectors[0], "a",
                              model::DetectorState::Active, 1, "raised", events);
    config::EditableConfig config;
    config.version = 1;
    config.sources = {test_support::native_source("a")};
    auto applied = std::make_shared<const config::AppliedConfig>(config::AppliedConfig{config, 4, 0});
    {
      auto c = core.lock_even_if_poisoned();
      c->model = &model;
      c->system_alarms = {"ptp_packet_loss"};
      c->applied_config = applied;
      c->applied_revision = c->applied_revision_copy = 4;
      c->applied = true;
      c->running_native.emplace("a", test_support::native_source("a"));
      c->ledger = ledger;
    }
    auto l = ledger->lock_even_if_poisoned();
    LedgerSource a;
    a.native_identity = std::string(kCoreIdentity);
    a.binding = rtc::BindingTuple{{1, 2, 3, 4, 5, 6}};
    a.authority = {"auth", {1, 2}};
    a.control.bindings = rtc::local_controls::BindingsState::Bound;
    a.control.control_revision = 3;
    a.control.alarm_definitions = {{"a:silence:1", true}};
    a.control.ack_episodes = {{"a:silence:1", rtc::EpisodeBinding{{1}}}};
    l->sources.emplace("a", a);
    l->lease = rtc::local_controls::ParentLease{true, 0, ~std::uint64_t{0}};
    l->authority = a.authority;
    l->authority_start_ns = 1;
    l->deadline_ns = l->second_deadline_ns = 1'000'000'000'000;
    services.permit = std::make_shared<ActivationPermit>();
    services.monotonic_raw_ns = [this] { return ++now; };
    services.settlement_wait = std::chrono::milliseconds(200);
  }
  std::optional<AlarmControlAnswer> ack(std::string source = "a", std::string alarm = "a:silence:1",
                                   std::string role = "admin") {
    LocalAlarmRequest r;
    r.role = std::move(role);
    r.source_id = std::move(source);
    r.alarm_id = std::move(alarm);
    return try_local_alarm_control(core, services, r);
  }
  // Settles the control in flight from another thread once it appears.
  std::thread settle_with(std::uint8_t outcome_class) {
    return std::thread([this, outcome_class] {
      for (int i = 0; i < 2000; ++i) {
        std::optional<rtc::LocalAlarmControl> control;
        {
          auto l = ledger->lock_even_if_poisoned();
          control = l->in_flight.control;
        }
        if (control) {
          rtc::local_controls::settle_in_flight_control(
              *ledger, rtc::new_alarm_outcome(*control, outcome_class, 7,
                                  outcome_class == rtc::kOutcomePersisted ? "" : "refused here"));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
};

TEST(RtcLocalAlarmControl, PersistedAndRejectedReceipts) {
  CoreRig rig;
  rig.services.settlement_wait = std::chrono::seconds(30);  // the settling thread answers first
  std::thread settler = rig.settle_with(rtc::kOutcomePersisted);
  auto answer = rig.ack();
  settler.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, (nlohmann::json{{"ok", true},
                                          {"operation_id", 1},
                                          {"outcome", "persisted"},
                                          {"applied", true},
                                          {"persisted", true},
                                          {"reason", ""}}));

  settler = rig.settle_with(rtc::kOutcomeRefused);
  answer = rig.ack();
  settler.join();
  EXPECT_EQ(answer->status, 503u);
  EXPECT_EQ(answer->body["outcome"], "rejected");
  EXPECT_EQ(answer->body["applied"], false);
  EXPECT_EQ(answer->body["reason"], "refused here");
  EXPECT_EQ(answer->body["operation_id"], 2);
}

TEST(RtcLocalAlarmControl, PendingBusyAndSecondControl) {
  CoreRig rig;
  auto pending = rig.ack();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->status, 503u);
  EXPECT_EQ(pending->body, (nlohmann::json{{"error", std::string(kSettlementPending)},
                                           {"operation_id", 1},
                                           {"outcome", "unknown"},
                                           {"applied", nullptr},
                                           {"persisted", false}}));
  // The control stays in flight holding the transaction permit.
  EXPECT_EQ(rig.ack()->body["error"], std::string(kTransactionBusy));
  // With the permit free again, the ledger still refuses a second control in flight.
  rig.ledger->lock_even_if_poisoned()->in_flight.permit.reset();
  EXPECT_EQ(rig.ack()->body["error"], std::string(rtc::local_controls::kLedgerBusy));
}

TEST(RtcLocalAlarmControl, AnswersTable) {
  struct Case {
    const char* name;
    void (*change)(AlarmControlCoreState&);
    const char* source;
    const char* alarm;
    const char* role;
    std::optional<unsigned> status;  // none: not handled
    std::string error;
  };
  const Case cases[] = {
      {"listed system alarm", [](AlarmControlCoreState&) {}, "system", "ptp_packet_loss", "admin",
       std::nullopt, ""},
      {"source not native", [](AlarmControlCoreState&) {}, "http-1", "x", "admin", std::nullopt,
       ""},
      {"no ledger", [](AlarmControlCoreState& c) { c.ledger.reset(); }, "a", "a:silence:1",
       "admin", std::nullopt, ""},
      {"private, unknown source", [](AlarmControlCoreState& c) { c.private_local_audit = true; },
       "b", "b:silence:1", "admin", 503, std::string(kUnknownLocalNative)},
      {"private, running source", [](AlarmControlCoreState& c) { c.private_local_audit = true; },
       "a", "a:silence:1", "admin", 503, std::string(kControlOwnerUnavailable)},
      {"no configuration", [](AlarmControlCoreState& c) { c.applied_config.reset(); }, "a",
       "a:silence:1", "admin", 503, std::string(kConfigurationUnavailable)},
      {"viewer, unconfigured source",
       [](AlarmControlCoreState& c) {
         c.running_native.emplace("x", test_support::native_source("x"));
       },
       "x", "x:silence:1", "viewer", 403, "alarm source is not configured"},
      {"not applied", [](AlarmControlCoreState& c) { c.change_pending = true; }, "a",
       "a:silence:1", "admin", 503, std::string(kConfigurationNotApplied)},
      {"revision copies differ", [](AlarmControlCoreState& c) { c.applied_revision_copy = 3; },
       "a", "a:silence:1", "admin", 503, std::string(kConfigurationNotApplied)},
      {"declaration changed",
       [](AlarmControlCoreState& c) { c.running_native.at("a").port = 6000; }, "a",
       "a:silence:1", "admin", 503, std::string(kNativeDefinitionChanged)},
      {"alarm not in the model", [](AlarmControlCoreState&) {}, "a", "a:silence:7", "admin", 404,
       "alarm not found"},
  };
  for (const Case& c : cases) {
    CoreRig rig;
    c.change(*rig.core.lock_even_if_poisoned());
    auto answer = rig.ack(c.source, c.alarm, c.role);
    ASSERT_EQ(answer.has_value(), c.status.has_value()) << c.name;
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status) << c.name;
    EXPECT_EQ(answer->body["error"], c.error) << c.name;
    if (answer->status == 503) {
      EXPECT_EQ(answer->body["applied"], false) << c.name;
      EXPECT_EQ(answer->body["persisted"], false) << c.name;
    }
    // No answer leaves the permit held.
    EXPECT_TRUE(rig.services.permit->try_acquire().has_value()) << c.name;
  }
}

TEST(RtcLocalAlarmControl, MonotonicZeroRefusesAndFaultsTheLedger) {
  CoreRig rig;
  rig.services.monotonic_raw_ns = [] { return std::uint64_t{0}; };
  auto answer = rig.ack();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body["error"], std::string(rtc::local_controls::kLedgerClockFailed));
  rig.services.monotonic_raw_ns = [] { return std::uint64_t{5000}; };
  EXPECT_EQ(rig.ack()->body["error"], std::string(rtc::local_controls::kLocalControlsUnavailable));
}

}  // namespace rtc_controls_test
}  // namespace server
