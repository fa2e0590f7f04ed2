// The local alarm control on its socket owner: the record's validation edges, the claim that
// replays a control seen before, the deadline and clock refusals that fail the slot, the apply
// step against a real status model with a raised alarm, and the receipt each class becomes.
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/detector.hpp"
#include "model/native.hpp"
#include "rtc/local_app_controls.hpp"
#include "support/model_fixtures.hpp"

namespace rtc {
namespace local_alarm_control_test {

constexpr std::uint64_t kAlarmTestMax = std::numeric_limits<std::uint64_t>::max();

// Uptime and monotonic readings the test sets; `broken` fails every reading.
class AlarmControlClock final : public common::ClockSource {
 public:
  std::uint64_t uptime = 5'000'000'000;
  std::uint64_t monotonic = 7'000'000'000;
  bool broken = false;
  int read(common::ClockId id, timespec* out) override {
    if (broken) return -1;
    const std::uint64_t ns = id == common::ClockId::Uptime ? uptime : monotonic;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
};

constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

BindingTuple sample_binding() { return BindingTuple{{11, 22, 33, 44, 55, 66}}; }

struct OwnerRig {
  model::StatusModel model = test_support::model_with({test_support::native_source("a")});
  AlarmControlClock clock;
  AlarmControlOwner owner;
  int audits = 0;
  bool audit_accepts = true;

  OwnerRig() {
    owner.source_id = "a";
    owner.native_identity = std::string(kIdentity);
    owner.binding = sample_binding();
    owner.binding_fifth_copy = 55;
    owner.control_revision = 9;
    owner.model = &model;
    owner.clock = &clock;
    owner.positions_confirmed = [](std::uint64_t) { return true; };
    owner.audit = [this](const notifications::AlarmEvent&) -> std::optional<std::uint64_t> {
      if (!audit_accepts) return std::nullopt;
      ++audits;
      return owner.audit_sequence + 1;
    };
  }
  void raise() {
    std::vector<model::Event> events;
    auto& d = model.native_sources.at("a").silence_detectors[0];
    model::set_detector_state(d, "a", model::DetectorState::Active, 1, "raised", events);
  }
  bool acknowledged() const {
    return model.native_sources.at("a").silence_detectors[0].acknowledged;
  }
  AlarmControlCommand command() const { return {std::string(kIdentity), sample_binding()}; }
  LocalAlarmControl ack(std::uint64_t operation) const {
    LocalAlarmControl c;
    c.source_id = "a";
    c.native_identity = std::string(kIdentity);
    c.binding = sample_binding();
    c.alarm_id = "a:silence:1";
    c.operation_id = operation;
    c.not_before = 1'000'000'000;
    c.deadline = 9'000'000'000;
    c.control_revision = 9;
    c.episode = active_alarm_episode(model, "a", "a:silence:1");
    return c;
  }
};

LocalAlarmControl well_formed_mute() {
  LocalAlarmControl c;
  c.source_id = "a";
  c.native_identity = std::string(kIdentity);
  c.binding = sample_binding();
  c.alarm_id = "a:silence:1";
  c.mute = MuteIntent{kLocalMuteLimitNs, std::string(128, 'u')};
  c.operation_id = 1;
  c.not_before = 1;
  c.deadline = 2;
  c.control_revision = 1;
  return c;
}

TEST(LocalAlarmControlValidation, EdgesTable) {
  struct Case {
    const char* name;
    void (*change)(LocalAlarmControl&);
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"one day with a 128-byte until", [](LocalAlarmControl&) {}, std::nullopt},
      {"one day plus 1 ns", [](LocalAlarmControl& c) { c.mute->duration_ns += 1; },
       kInvalidMuteIntent},
      {"129-byte until", [](LocalAlarmControl& c) { c.mute->until = std::string(129, 'u'); },
       kInvalidMuteIntent},
      {"1024-byte alarm id", [](LocalAlarmControl& c) { c.alarm_id = std::string(1024, 'x'); },
       std::nullopt},
      {"1025-byte alarm id", [](LocalAlarmControl& c) { c.alarm_id = std::string(1025, 'x'); },
       kInvalidControlSchema},
      {"32 zeros", [](LocalAlarmControl& c) { c.native_identity = std::string(32, '0'); },
       kInvalidControlSchema},
      {"upper-case digit",
       [](LocalAlarmControl& c) { c.native_identity = "0123456789ABCDEF0123456789abcdef"; },
       kInvalidControlSchema},
      {"31 digits", [](LocalAlarmControl& c) { c.native_identity.pop_back(); },
       kInvalidControlSchema},
      {"wrong kind", [](LocalAlarmControl& c) { c.kind = "local_alarm_outcome"; },
       kInvalidControlSchema},
      {"operation 0", [](LocalAlarmControl& c) { c.operation_id = 0; }, kInvalidControlSchema},
      {"revision 0", [](LocalAlarmControl& c) { c.control_revision = 0; },
       kInvalidControlSchema},
      {"257-byte source", [](LocalAlarmControl& c) { c.source_id = std::string(257, 's'); },
       kInvalidControlSchema},
      {"empty alarm", [](LocalAlarmControl& c) { c.alarm_id.clear(); }, kInvalidControlSchema},
      {"window empty", [](LocalAlarmControl& c) { c.deadline = c.not_before; },
       kInvalidControlSchema},
      {"not_before 0", [](LocalAlarmControl& c) { c.not_before = 0; }, kInvalidControlSchema},
      {"value 1 zero", [](LocalAlarmControl& c) { c.binding.values[0] = 0; },
       kInvalidControlSchema},
      {"value 6 zero", [](LocalAlarmControl& c) { c.binding.values[5] = 0; },
       kInvalidControlSchema},
      {"values 2 and 3 zero",
       [](LocalAlarmControl& c) { c.binding.values[1] = c.binding.values[2] = 0; },
       kInvalidControlSchema},
      {"value 2 alone zero", [](LocalAlarmControl& c) { c.binding.values[1] = 0; }, std::nullopt},
      {"zero episode", [](LocalAlarmControl& c) { c.episode = EpisodeBinding{}; },
       kInvalidControlSchema},
      {"ack without episode", [](LocalAlarmControl& c) { c.mute.reset(); }, kAckRequiresBinding},
      {"ack with episode",
       [](LocalAlarmControl& c) {
         c.mute.reset();
         c.episode = EpisodeBinding{};
         c.episode->back() = 1;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    LocalAlarmControl control = well_formed_mute();
    c.change(control);
    EXPECT_EQ(validate_alarm_control(control), c.expected) << c.name;
  }
}

TEST(LocalAlarmControlOwner, DeliveredTwiceOneReceiptTwiceOneChange) {
  OwnerRig rig;
  rig.raise();
  const LocalAlarmControl control = rig.ack(1);
  const LocalAlarmOutcome first = execute_alarm_control(rig.owner, rig.command(), control);
  EXPECT_EQ(first.outcome_class, kOutcomePersisted) << first.reason;
  EXPECT_TRUE(first.applied);
  EXPECT_EQ(first.audit_ordinal, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(rig.acknowledged());
  EXPECT_EQ(rig.owner.control_revision, std::optional<std::uint64_t>(10));

  rig.clock.monotonic += 1;
  const LocalAlarmOutcome second = execute_alarm_control(rig.owner, rig.command(), control);
  EXPECT_EQ(second, first);
  EXPECT_EQ(rig.audits, 1);
  EXPECT_EQ(rig.owner.audit_sequence, 1u);
  EXPECT_TRUE(outcome_matches_control(first, control));
  EXPECT_EQ(receipt_of(first), make_receipt(1, ReceiptOutcome::Persisted, ""));
}

TEST(LocalAlarmControlOwner, PassedDeadlineIsRefusedAndReplayed) {
  OwnerRig rig;
  rig.raise();
  LocalAlarmControl control = rig.ack(3);
  control.deadline = rig.clock.monotonic;  // the window closes at the reading
  const LocalAlarmOutcome first = execute_alarm_control(rig.owner, rig.command(), control);
  EXPECT_EQ(first.outcome_class, kOutcomeRefused);
  EXPECT_EQ(first.reason, kControlDeadlineUnavailable);
  EXPECT_FALSE(rig.acknowledged());
  const LocalAlarmOutcome again = execute_alarm_control(rig.owner, rig.command(), control);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(rig.owner.slot.failed);
  // A fresh control with a higher operation id still runs.
  const LocalAlarmOutcome next = execute_alarm_control(rig.owner, rig.command(), rig.ack(4));
  EXPECT_EQ(next.outcome_class, kOutcomePersisted) << next.reason;
}

TEST(LocalAlarmControlOwner, ClaimFailuresAreStickyForTheSlot) {
  OwnerRig rig;
  rig.raise();
  OwnerControlSlot& slot = rig.owner.slot;
  const AlarmControlCommand cmd = rig.command();
  // A reading of 0 fails the slot for good.
  ClaimResult zero = claim_alarm_control(slot, rig.ack(1), "a", cmd, 0);
  EXPECT_EQ(zero.kind, ClaimKind::SlotFailed);
  EXPECT_EQ(zero.text, kControlClockRegressed);
  ClaimResult later = claim_alarm_control(slot, rig.ack(2), "a", cmd, 5'000'000'000);
  EXPECT_EQ(later.kind, ClaimKind::SlotFailed);
  EXPECT_EQ(later.text, kLocalControlFailed);

  OwnerControlSlot fresh;
  EXPECT_EQ(claim_alarm_control(fresh, rig.ack(5), "b", cmd, 5'000'000'000).text,
            kForeignControl);
  AlarmControlCommand other = cmd;
  other.binding.values[3] = 1;
  EXPECT_EQ(claim_alarm_control(fresh, rig.ack(5), "a", other, 5'000'000'000).kind,
            ClaimKind::Foreign);
  EXPECT_EQ(claim_alarm_control(fresh, rig.ack(5), "a", cmd, 5'000'000'000).kind,
            ClaimKind::Claimed);
  EXPECT_EQ(claim_alarm_control(fresh, rig.ack(6), "a", cmd, 5'000'000'001).text,
            kPriorApplicationUnknown);
  EXPECT_EQ(settle_alarm_control(fresh, new_alarm_outcome(rig.ack(7), 1, std::nullopt, "x")),
            std::optional<std::string_view>(kOutcomeIdentityMismatch));
  EXPECT_TRUE(fresh.failed);

  OwnerControlSlot ordered;
  EXPECT_EQ(claim_alarm_control(ordered, rig.ack(5), "a", cmd, 6'000'000'000).kind,
            ClaimKind::Claimed);
  EXPECT_FALSE(settle_alarm_control(ordered, new_alarm_outcome(rig.ack(5), 1, std::nullopt, "no")));
  EXPECT_EQ(claim_alarm_control(ordered, rig.ack(4), "a", cmd, 6'000'000'001).text,
            kOldOrConflicting);
  EXPECT_EQ(claim_alarm_control(ordered, rig.ack(8), "a", cmd, 5'000'000'000).text,
            kControlClockRegressed);
}

TEST(LocalAlarmControlOwner, ExecutionRefusalsTable) {
  struct Case {
    const char* name;
    void (*setup)(OwnerRig&, LocalAlarmControl&);
    std::uint8_t cls;
    std::string_view reason;
    bool fault_after;
  };
  const Case cases[] = {
      {"owner identity changed", [](OwnerRig& r, LocalAlarmControl&) { r.owner.binding_fifth_copy = 1; },
       kOutcomeFailed, kOwnerChanged, true},
      {"owner inactive", [](OwnerRig& r, LocalAlarmControl&) { r.owner.active = false; },
       kOutcomeFailed, kOwnerChanged, true},
      {"clock unreadable", [](OwnerRig& r, LocalAlarmControl&) { r.clock.broken = true; },
       kOutcomeFailed, kControlClockUnavailable, true},
      {"service failed",
       [](OwnerRig& r, LocalAlarmControl&) { r.owner.serve = [] { return false; }; },
       kOutcomeFailed, kOwnerServiceFailed, true},
      {"no position block",
       [](OwnerRig& r, LocalAlarmControl&) { r.owner.positions_confirmed = nullptr; },
       kOutcomeRefused, kControlAuthorityChanged, false},
      {"change latch", [](OwnerRig& r, LocalAlarmControl&) { r.owner.change_latch = true; },
       kOutcomeRefused, kControlAuthorityChanged, false},
      {"revision differs", [](OwnerRig& r, LocalAlarmControl&) { r.owner.control_revision = 8; },
       kOutcomeRefused, kControlAuthorityChanged, false},
      {"unknown alarm",
       [](OwnerRig&, LocalAlarmControl& c) {
         c.alarm_id = "a:silence:9";
       },
       kOutcomeRefused, kControlAuthorityChanged, false},
      {"episode changed",
       [](OwnerRig&, LocalAlarmControl& c) { c.episode->back() ^= 1; }, kOutcomeRefused,
       kActiveAlarmBindingChanged, false},
      {"audit sequence exhausted",
       [](OwnerRig& r, LocalAlarmControl&) { r.owner.audit_sequence = kAlarmTestMax; },
       kOutcomeRefused, kAuditSequenceUnavailable, false},
      {"audit refused", [](OwnerRig& r, LocalAlarmControl&) { r.audit_accepts = false; },
       kOutcomeUncertain, kAuditRefused, true},
      {"audit ordinal skipped",
       [](OwnerRig& r, LocalAlarmControl&) {
         r.owner.audit = [](const notifications::AlarmEvent&) {
           return std::optional<std::uint64_t>(5);
         };
       },
       kOutcomeUncertain, kAuditOrdinalUnknown, true},
  };
  for (const Case& c : cases) {
    OwnerRig rig;
    rig.raise();
    LocalAlarmControl control = rig.ack(1);
    c.setup(rig, control);
    const LocalAlarmOutcome out = execute_alarm_control(rig.owner, rig.command(), control);
    EXPECT_EQ(out.outcome_class, c.cls) << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_EQ(rig.owner.fault, c.fault_after) << c.name;
    EXPECT_EQ(out.applied, false) << c.name;
  }
}

TEST(LocalAlarmControlOwner, FaultRefusesEveryLaterControlAtApply) {
  OwnerRig rig;
  rig.raise();
  rig.audit_accepts = false;
  EXPECT_EQ(execute_alarm_control(rig.owner, rig.command(), rig.ack(1)).reason, kAuditRefused);
  rig.audit_accepts = true;
  OwnerControlSlot clean;
  rig.owner.slot = clean;  // even a fresh slot does not lift the owner's fault
  rig.clock.monotonic += 1;
  const auto out = execute_alarm_control(rig.owner, rig.command(), rig.ack(2));
  EXPECT_EQ(out.reason, kControlAuthorityChanged);
  EXPECT_EQ(out.outcome_class, kOutcomeRefused);
}

TEST(LocalAlarmControlOwner, MuteNeedsNoEpisodeAndKeepsTheDetector) {
  OwnerRig rig;
  LocalAlarmControl mute = rig.ack(1);
  mute.episode.reset();
  mute.mute = MuteIntent{900'000'000'000, std::string("2026-12-18T06:00:00Z")};
  const auto out = execute_alarm_control(rig.owner, rig.command(), mute);
  EXPECT_EQ(out.outcome_class, kOutcomePersisted) << out.reason;
  EXPECT_FALSE(rig.acknowledged());
}

TEST(LocalAlarmControlReceipt, ClassesAndCodes) {
  OwnerRig rig;
  const LocalAlarmControl control = rig.ack(4);
  struct Case {
    std::uint8_t cls;
    ReceiptOutcome outcome;
    bool ok;
    std::optional<bool> applied;
    std::pair<std::uint8_t, std::uint8_t> codes;
  };
  const Case cases[] = {
      {kOutcomePersisted, ReceiptOutcome::Persisted, true, true, {1, 0}},
      {kOutcomeRefused, ReceiptOutcome::Rejected, false, false, {0, 2}},
      {kOutcomeFailed, ReceiptOutcome::Unknown, false, std::nullopt, {2, 0}},
      {kOutcomeUncertain, ReceiptOutcome::Unknown, false, std::nullopt, {2, 0}},
  };
  for (const Case& c : cases) {
    const auto outcome = new_alarm_outcome(control, c.cls, 7, "why");
    const ControlReceipt r = receipt_of(outcome);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.operation_id, 4u);
    EXPECT_EQ(receipt_codes(r), c.codes);
    EXPECT_TRUE(outcome_matches_control(outcome, control));
  }
  // The reason is cut to 1024 characters, never inside a character.
  const std::string long_reason = std::string(1023, 'r') + "\xc3\xa9\xc3\xa9";
  EXPECT_EQ(new_alarm_outcome(control, 1, std::nullopt, long_reason).reason.size(), 1023u);
  EXPECT_EQ(make_receipt(1, ReceiptOutcome::Rejected, long_reason).reason.size(), 1025u);
  LocalAlarmOutcome forged = new_alarm_outcome(control, kOutcomePersisted, 0, "");
  EXPECT_FALSE(outcome_matches_control(forged, control));
  forged = new_alarm_outcome(control, kOutcomeRefused, std::nullopt, "");
  forged.binding.values[2] = 1;
  EXPECT_FALSE(outcome_matches_control(forged, control));
}

}  // namespace local_alarm_control_test
}  // namespace rtc
