// The local control ledger: prepare's refusals in order, the sticky clock fault, submit's
// binding and busy rules with the permit released on every refusal, and settlement that
// answers once and frees the slot for the next operation id.
#include "rtc/local_controls.hpp"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace rtc::local_controls {
namespace local_controls_test {

constexpr std::string_view kLedgerIdentity = "0123456789abcdef0123456789abcdef";

EpisodeBinding ledger_episode(std::uint8_t tag) {
  EpisodeBinding e{};
  e.fill(tag);
  return e;
}

std::shared_ptr<LocalControlLedger> make_ledger() {
  auto ledger = std::make_shared<LocalControlLedger>();
  auto l = ledger->lock_even_if_poisoned();
  LedgerSource a;
  a.native_identity = std::string(kLedgerIdentity);
  a.binding = BindingTuple{{1, 2, 3, 4, 5, 6}};
  a.route = 77;
  a.authority = ControlAuthority{"auth", {1, 2}};
  a.control.bindings = BindingsState::Bound;
  a.control.control_revision = 3;
  a.control.alarm_definitions = {{"a:silence:1", true}, {"a:peak:1", true}};
  a.control.ack_episodes = {{"a:silence:1", ledger_episode(9)}};
  l->sources.emplace("a", a);
  l->lease = ParentLease{true, 0, 1'000'000'000'000};
  l->authority = a.authority;
  l->authority_start_ns = 1;
  l->deadline_ns = 900'000'000'000;
  l->second_deadline_ns = 800'000'000'000;
  return ledger;
}

TEST(LocalControlLedger, PrepareRefusalsTable) {
  struct Case {
    const char* name;
    void (*change)(LedgerState&);
    std::string_view alarm;
    bool mute;
    std::string_view expected;  // empty: prepared
  };
  const Case cases[] = {
      {"acknowledge", [](LedgerState&) {}, "a:silence:1", false, ""},
      {"mute without episode", [](LedgerState&) {}, "a:peak:1", true, ""},
      {"ack without episode", [](LedgerState&) {}, "a:peak:1", false, kAckEpisodeUnavailable},
      {"alarm not defined", [](LedgerState&) {}, "a:silence:9", false,
       kAlarmDefinitionUnavailable},
      {"bindings unavailable",
       [](LedgerState& l) { l.sources.at("a").control.bindings = BindingsState::Unavailable; },
       "a:silence:1", false, kBindingsUnavailable},
      {"unbound", [](LedgerState& l) { l.sources.at("a").control.bindings = BindingsState::Unbound; },
       "a:silence:1", false, kRevisionUnavailable},
      {"unknown source", [](LedgerState& l) { l.sources.clear(); }, "a:silence:1", false,
       kUnknownNativeSource},
      {"no lease", [](LedgerState& l) { l.lease.reset(); }, "a:silence:1", false,
       kLocalControlsUnavailable},
      {"authority moved", [](LedgerState& l) { l.authority.words[1] = 3; }, "a:silence:1", false,
       kAuthorityUnavailable},
      {"lease over", [](LedgerState& l) { l.lease->end_ns = 10; }, "a:silence:1", false,
       kAuthorityUnavailable},
  };
  for (const Case& c : cases) {
    auto ledger = make_ledger();
    c.change(*ledger->lock_even_if_poisoned());
    std::optional<MuteIntent> mute;
    if (c.mute) mute = MuteIntent{kLocalMuteLimitNs, std::nullopt};
    auto prepared = prepare_alarm_control(ledger, "a", c.alarm, mute, 100);
    if (c.expected.empty()) {
      EXPECT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error();
    } else {
      ASSERT_FALSE(prepared.has_value()) << c.name;
      EXPECT_EQ(prepared.error(), c.expected) << c.name;
    }
  }
  auto ledger = make_ledger();
  EXPECT_EQ(prepare_alarm_control(ledger, "a", "a:peak:1",
                                  MuteIntent{kLocalMuteLimitNs + 1, std::nullopt}, 100)
                .error(),
            kInvalidMuteIntent);
  EXPECT_EQ(prepare_alarm_control(ledger, "a", "a:peak:1",
                                  MuteIntent{1, std::string(129, 'u')}, 100)
                .error(),
            kInvalidMuteIntent);
}

TEST(LocalControlLedger, ClockZeroFaultsTheLedgerForGood) {
  auto ledger = make_ledger();
  EXPECT_EQ(prepare_alarm_control(ledger, "a", "a:silence:1", std::nullopt, 0).error(),
            kLedgerClockFailed);
  EXPECT_TRUE(ledger->lock_even_if_poisoned()->clock_fault);
  EXPECT_EQ(prepare_alarm_control(ledger, "a", "a:silence:1", std::nullopt, 100).error(),
            kLocalControlsUnavailable);

  auto regressed = make_ledger();
  ASSERT_TRUE(prepare_alarm_control(regressed, "a", "a:silence:1", std::nullopt, 100).has_value());
  EXPECT_EQ(prepare_alarm_control(regressed, "a", "a:silence:1", std::nullopt, 99).error(),
            kLedgerClockFailed);
}

TEST(LocalControlLedger, SubmitSettleAndBusy) {
  auto ledger = make_ledger();
  auto prepared = prepare_alarm_control(ledger, "a", "a:silence:1", std::nullopt, 100);
  ASSERT_TRUE(prepared.has_value());
  auto permit = std::make_shared<int>(1);
  std::weak_ptr<int> held = permit;
  auto admitted = submit_alarm_control(ledger, *prepared, std::move(permit), 101);
  ASSERT_TRUE(admitted.has_value()) << admitted.error();
  EXPECT_EQ(admitted->operation_id, 1u);
  EXPECT_FALSE(held.expired());  // the permit travels with the control
  LocalAlarmControl record = *ledger->lock_even_if_poisoned()->in_flight.control;
  EXPECT_EQ(record.deadline, 800'000'000'000u);  // the earlier authority deadline
  EXPECT_EQ(record.not_before, 1u);
  EXPECT_EQ(record.episode, ledger_episode(9));

  // A second control while one is in flight; its permit is let go at once.
  auto second_permit = std::make_shared<int>(2);
  std::weak_ptr<int> second_held = second_permit;
  EXPECT_EQ(submit_alarm_control(ledger, *prepared, std::move(second_permit), 102).error(),
            kLedgerBusy);
  EXPECT_TRUE(second_held.expired());

  // A foreign or stale outcome settles nothing; the control's own does, once.
  LocalAlarmControl other = record;
  other.operation_id = 9;
  EXPECT_FALSE(settle_in_flight_control(
      *ledger, new_alarm_outcome(other, kOutcomeRefused, std::nullopt, "x")));
  EXPECT_TRUE(settle_in_flight_control(*ledger, new_alarm_outcome(record, kOutcomePersisted, 4, "")));
  EXPECT_TRUE(held.expired());
  ASSERT_TRUE(admitted->receipt.ready());
  EXPECT_EQ(admitted->receipt.take(), make_receipt(1, ReceiptOutcome::Persisted, ""));

  auto next = submit_alarm_control(ledger, *prepared, nullptr, 103);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->operation_id, 2u);
}

TEST(LocalControlLedger, SubmitBindingChangedAndExhaustion) {
  struct Case {
    const char* name;
    void (*change)(LedgerState&);
    std::string_view expected;
  };
  const Case cases[] = {
      {"revision moved", [](LedgerState& l) { l.sources.at("a").control.control_revision = 4; },
       kBindingChanged},
      {"episode renewed",
       [](LedgerState& l) { l.sources.at("a").control.ack_episodes["a:silence:1"] = ledger_episode(8); },
       kBindingChanged},
      {"episode gone", [](LedgerState& l) { l.sources.at("a").control.ack_episodes.clear(); },
       kBindingChanged},
      {"alarm undefined", [](LedgerState& l) { l.sources.at("a").control.alarm_definitions.clear(); },
       kBindingChanged},
      {"unbound", [](LedgerState& l) { l.sources.at("a").control.bindings = BindingsState::Unbound; },
       kBindingChanged},
      {"bindings unavailable",
       [](LedgerState& l) { l.sources.at("a").control.bindings = BindingsState::Unavailable; },
       kBindingsUnavailable},
      {"ids exhausted",
       [](LedgerState& l) { l.last_operation_id = std::numeric_limits<std::uint64_t>::max(); },
       kOperationIdsExhausted},
      {"window empty", [](LedgerState& l) { l.authority_start_ns = l.second_deadline_ns; },
       kInvalidControlSchema},
  };
  for (const Case& c : cases) {
    auto ledger = make_ledger();
    auto prepared = prepare_alarm_control(ledger, "a", "a:silence:1", std::nullopt, 100);
    ASSERT_TRUE(prepared.has_value());
    c.change(*ledger->lock_even_if_poisoned());
    EXPECT_EQ(submit_alarm_control(ledger, *prepared, nullptr, 101).error(), c.expected) << c.name;
    EXPECT_EQ(ledger->lock_even_if_poisoned()->in_flight.state, InFlightState::None) << c.name;
  }
  auto ledger = make_ledger();
  auto prepared = prepare_alarm_control(ledger, "a", "a:silence:1", std::nullopt, 100);
  EXPECT_EQ(submit_alarm_control(make_ledger(), *prepared, nullptr, 101).error(),
            kForeignPreparedIntent);
}

}  // namespace local_controls_test
}  // namespace rtc::local_controls
