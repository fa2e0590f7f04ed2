// The control mailbox between HTTP tasks and the control thread: installation, submission
// refusals, the control carried to a stand-in owner lane and settled only once durable, result
// intake refusals, lane back-pressure, the clock rule that blocks the mailbox for good, and the
// quality query's bounds, binding and deadline.
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/local_app_controls.hpp"
#include "rtc/source_native_close.hpp"

namespace rtc {
namespace local_control_mailbox_test {

class MailboxClock final : public common::ClockSource {
 public:
  std::uint64_t uptime = 5'000'000'000;
  std::uint64_t monotonic = 7'000'000'000;
  int read(common::ClockId id, timespec* out) override {
    const std::uint64_t ns = id == common::ClockId::Uptime ? uptime : monotonic;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
};

constexpr std::string_view kMailboxIdentity = "00000000000000000000000000000abc";

struct MailboxRig {
  MailboxClock clock;
  std::optional<AppControlsHandle> installed;
  AppControlsHandle handle;
  ControlPassRuntime runtime;
  std::optional<MailboxSourceView> source;
  std::vector<OwnerCommand> sent;
  SubmitOutcome lane = SubmitOutcome::Sent;

  MailboxRig() {
    auto made = install_control_mailbox(installed, std::this_thread::get_id(),
                                        std::make_shared<ControlBacking>(),
                                        std::make_shared<RecorderControlBudget>(64'000'000));
    handle = made.value();
    MailboxSourceView view;
    view.owner = 1;
    view.native_identity = std::string(kMailboxIdentity);
    view.binding = BindingTuple{{1, 2, 3, 4, 5, 6}};
    view.origin_token = "run-a";
    view.durable_sequence = 4;
    source = view;
    runtime.clock = &clock;
    runtime.find_source = [this](std::string_view id) -> std::optional<MailboxSourceView> {
      if (id != "a") return std::nullopt;
      return source;
    };
    runtime.submit = [this](std::uint64_t, OwnerCommand command) {
      if (lane != SubmitOutcome::Sent) return SubmitResult(lane, command);
      sent.push_back(std::move(command));
      return SubmitResult(SubmitOutcome::Sent);
    };
  }
  std::expected<void, std::string> pass() {
    clock.monotonic += 1000;
    return run_control_pass(*handle.mailbox, runtime);
  }
  LocalAlarmControl control() const {
    LocalAlarmControl c;
    c.source_id = "a";
    c.native_identity = std::string(kMailboxIdentity);
    c.binding = BindingTuple{{1, 2, 3, 4, 5, 6}};
    c.alarm_id = "a:silence:1";
    c.mute = MuteIntent{1'000'000'000, std::nullopt};
    c.operation_id = 1;
    c.not_before = clock.monotonic;
    c.deadline = clock.monotonic + kControlCutoffNs;
    c.control_revision = 3;
    return c;
  }
  std::expected<SubmittedControl, std::string> submit() {
    auto prepared = prepare_mailbox_control(handle, control());
    if (!prepared) return std::unexpected(prepared.error());
    return submit_control(handle, std::move(*prepared), nullptr, clock);
  }
  const LocalAlarmControl& sent_control(std::size_t i) const {
    return std::dynamic_pointer_cast<AlarmControlPayload>(sent.at(i).payload)->control;
  }
};

TEST(LocalControlMailbox, InstallRules) {
  std::optional<AppControlsHandle> installed;
  auto backing = std::make_shared<ControlBacking>();
  auto budget = std::make_shared<RecorderControlBudget>(10'000);
  std::string moved;
  std::thread([&] {
    moved = install_control_mailbox(installed, std::thread::id(), backing, budget).error();
  }).join();
  EXPECT_EQ(moved, kCoordinatorMovedThreads);
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(install_control_mailbox(installed, me, nullptr, budget).error(),
            kRecorderControlsAbsent);
  ASSERT_TRUE(install_control_mailbox(installed, me, backing, budget).has_value());
  EXPECT_EQ(budget->used.load(), kControlMailboxBytes);
  EXPECT_EQ(install_control_mailbox(installed, me, backing, budget).error(),
            kControlHandleInstalled);
}

TEST(LocalControlMailbox, ControlSettledOnlyOnceDurable) {
  MailboxRig rig;
  EXPECT_EQ(rig.submit().error(), kMailboxBusy);  // nothing is accepted before the first pass
  ASSERT_TRUE(rig.pass().has_value());
  auto submitted = rig.submit();
  ASSERT_TRUE(submitted.has_value()) << submitted.error();
  EXPECT_EQ(submitted->id, 1u);
  EXPECT_EQ(rig.submit().error(), kMailboxBusy);

  // An outcome before the control was sent is unsolicited for its state.
  LocalAlarmControl expected = rig.control();
  expected.operation_id = 1;
  EXPECT_EQ(accept_control_result(*rig.handle.mailbox, 1,
                                  new_alarm_outcome(expected, kOutcomeRefused, std::nullopt, "x"))
                .error()
                .second,
            kForeignControlResult);

  ASSERT_TRUE(rig.pass().has_value());
  ASSERT_EQ(rig.sent.size(), 1u);
  const LocalAlarmControl carried = rig.sent_control(0);
  EXPECT_EQ(carried.operation_id, 1u);
  // An applied outcome must stand on a sequence beyond the durable one at sending.
  EXPECT_EQ(accept_control_result(*rig.handle.mailbox, 1,
                                  new_alarm_outcome(carried, kOutcomePersisted, 4, ""))
                .error()
                .second,
            kForeignControlResult);
  EXPECT_EQ(accept_control_result(*rig.handle.mailbox, 2,
                                  new_alarm_outcome(carried, kOutcomePersisted, 5, ""))
                .error()
                .second,
            kForeignControlResult);
  ASSERT_TRUE(accept_control_result(*rig.handle.mailbox, 1,
                                    new_alarm_outcome(carried, kOutcomePersisted, 5, ""))
                  .has_value());
  EXPECT_EQ(accept_control_result(*rig.handle.mailbox, 1,
                                  new_alarm_outcome(carried, kOutcomePersisted, 5, ""))
                .error()
                .second,
            kDuplicateControlResult);
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_FALSE(submitted->receipt.ready());  // durable sequence still 4
  rig.source->durable_sequence = 5;
  ASSERT_TRUE(rig.pass().has_value());
  ASSERT_TRUE(submitted->receipt.ready());
  EXPECT_EQ(submitted->receipt.take(), make_receipt(1, ReceiptOutcome::Persisted, ""));
  EXPECT_EQ(accept_control_result(*rig.handle.mailbox, 1,
                                  new_alarm_outcome(carried, kOutcomePersisted, 5, ""))
                .error()
                .second,
            kUnsolicitedControlResult);
  // The slot is free for the next control, which gets the next id.
  auto next = rig.submit();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->id, 2u);
}

TEST(LocalControlMailbox, RefusalsBeforeSendingAnswerRejected) {
  struct Case {
    const char* name;
    void (*change)(MailboxRig&);
    std::string_view text;
  };
  const Case cases[] = {
      {"source absent", [](MailboxRig& r) { r.source.reset(); }, kOriginalSourceAbsent},
      {"binding changed", [](MailboxRig& r) { r.source->binding.values[2] = 9; },
       kSourceLifecycleChanged},
      {"not bindable", [](MailboxRig& r) { r.source->bindable = false; }, kSourceLifecycleChanged},
      {"mutation in flight", [](MailboxRig& r) { r.runtime.source_mutation_in_flight = true; },
       kNeverSubmittedMutation},
      {"cutoff passed", [](MailboxRig& r) { r.clock.monotonic += kControlCutoffNs; },
       kNeverSubmittedCutoff},
  };
  for (const Case& c : cases) {
    MailboxRig rig;
    ASSERT_TRUE(rig.pass().has_value());
    auto submitted = rig.submit();
    ASSERT_TRUE(submitted.has_value());
    c.change(rig);
    ASSERT_TRUE(rig.pass().has_value()) << c.name;
    ASSERT_TRUE(submitted->receipt.ready()) << c.name;
    const auto receipt = submitted->receipt.take();
    ASSERT_TRUE(receipt.has_value()) << c.name;
    EXPECT_EQ(receipt->outcome, ReceiptOutcome::Rejected) << c.name;
    EXPECT_EQ(receipt->reason, c.text) << c.name;
    EXPECT_TRUE(rig.sent.empty()) << c.name;
  }
}

TEST(LocalControlMailbox, FullLaneRetriesAndClosedLaneBlocks) {
  MailboxRig rig;
  ASSERT_TRUE(rig.pass().has_value());
  auto submitted = rig.submit();
  ASSERT_TRUE(submitted.has_value());
  rig.lane = SubmitOutcome::Full;
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_TRUE(rig.sent.empty());
  rig.lane = SubmitOutcome::Sent;
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_EQ(rig.sent.size(), 1u);

  MailboxRig closed;
  ASSERT_TRUE(closed.pass().has_value());
  auto lost = closed.submit();
  closed.lane = SubmitOutcome::Closed;
  EXPECT_EQ(closed.pass().error(), kOwnerLaneClosed);
  EXPECT_EQ(lost->receipt.take()->outcome, ReceiptOutcome::Unknown);
  EXPECT_EQ(closed.pass().error(), kMailboxUncertain);
  EXPECT_EQ(closed.submit().error(), kMailboxBusy);
}

TEST(LocalControlMailbox, ClockRegressionAndUncertainOutcomeBlockForGood) {
  MailboxRig rig;
  ASSERT_TRUE(rig.pass().has_value());
  auto submitted = rig.submit();
  rig.clock.monotonic -= 5000;
  EXPECT_EQ(run_control_pass(*rig.handle.mailbox, rig.runtime).error(), kOriginalClockRegressed);
  const auto receipt = submitted->receipt.take();
  EXPECT_EQ(receipt->reason, kOriginalClockRegressed);
  EXPECT_EQ(receipt->applied, std::nullopt);
  rig.clock.monotonic += 10'000;  // the clock is fine again, the mailbox stays blocked
  EXPECT_EQ(rig.pass().error(), kMailboxUncertain);

  MailboxRig other;
  ASSERT_TRUE(other.pass().has_value());
  auto second = other.submit();
  ASSERT_TRUE(other.pass().has_value());
  ASSERT_TRUE(accept_control_result(*other.handle.mailbox, 1,
                                    new_alarm_outcome(other.sent_control(0), kOutcomeUncertain,
                                                      std::nullopt, "audit refused"))
                  .has_value());
  EXPECT_EQ(second->receipt.take()->reason, kEffectIncomplete);
  EXPECT_EQ(other.pass().error(), kMailboxUncertain);
}

TEST(LocalControlMailbox, SubmissionRefusals) {
  MailboxRig rig;
  ASSERT_TRUE(rig.pass().has_value());
  auto prepared = prepare_mailbox_control(rig.handle, rig.control());
  ASSERT_TRUE(prepared.has_value());
  MailboxRig other;
  EXPECT_EQ(submit_control(other.handle, std::move(*prepared), nullptr, rig.clock).error(),
            kForeignPreparedControl);
  prepared = prepare_mailbox_control(rig.handle, rig.control());
  rig.clock.monotonic += kControlCutoffNs;  // the window has just closed
  bool called = false;
  EXPECT_EQ(submit_control(rig.handle, std::move(*prepared), [&] { called = true; }, rig.clock)
                .error(),
            kPreparedCutoffExpired);
  EXPECT_FALSE(called);
  LocalAlarmControl bad = rig.control();
  bad.alarm_id = std::string(1025, 'x');
  EXPECT_EQ(prepare_mailbox_control(rig.handle, bad).error(), kInvalidControlSchema);
  // Every refused preparation gave its bytes back: only the mailbox's remain.
  EXPECT_EQ(rig.handle.budget->used.load(), kControlMailboxBytes);
}

TEST(LocalControlMailbox, QualityQueryEdges) {
  MailboxRig rig;
  EXPECT_EQ(submit_quality_query(rig.handle, std::string(257, 's'), 0, rig.clock).error(),
            kQualitySourceBound);
  EXPECT_EQ(submit_quality_query(rig.handle, "", 0, rig.clock).error(), kQualitySourceBound);
  EXPECT_EQ(submit_quality_query(rig.handle, "a", 0, rig.clock).error(), kQualityMailboxBusy);
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_EQ(rig.handle.budget->used.load(), kControlMailboxBytes);

  // An unknown source is answered on the next pass.
  auto unknown = submit_quality_query(rig.handle, "zz", 0, rig.clock);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(submit_quality_query(rig.handle, "a", 0, rig.clock).error(), kQualityMailboxBusy);
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_EQ(unknown->take()->error(), kQualitySourceAbsent);
  EXPECT_EQ(rig.handle.budget->used.load(), kControlMailboxBytes);

  // A known source is bound and its capture read sent; a foreign response is refused.
  auto query = submit_quality_query(rig.handle, "a", 4, rig.clock);
  ASSERT_TRUE(query.has_value());
  ASSERT_TRUE(rig.pass().has_value());
  ASSERT_EQ(rig.sent.size(), 1u);
  auto request = std::dynamic_pointer_cast<QualityReadPayload>(rig.sent[0].payload);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->mode, QualityMode::Capture);
  EXPECT_EQ(request->query_kind, 4);
  auto forged = std::make_shared<QualityReadPayload>(*request);
  forged->mode = QualityMode::Read;
  auto response = std::make_shared<QualityReported>();
  response->request = forged;
  response->kind = QualityReportedKind::Accepted;
  EXPECT_EQ(accept_checker_quality_response(rig.handle.mailbox.get(), 1, response).error().second,
            kForeignQualityResponse);
  forged->mode = QualityMode::Capture;
  forged->cutoff_ns += 1;
  EXPECT_EQ(accept_checker_quality_response(rig.handle.mailbox.get(), 1, response).error().second,
            kForeignQualityResponse);
  EXPECT_EQ(accept_checker_quality_response(nullptr, 1, response).error().second,
            kUnsolicitedQualityResponse);

  // The owner's refusal of the read is the answer.
  response->request = request;
  ASSERT_TRUE(accept_checker_quality_response(rig.handle.mailbox.get(), 1, response).has_value());
  ASSERT_TRUE(rig.pass().has_value());
  ASSERT_EQ(rig.sent.size(), 2u);
  auto read = std::dynamic_pointer_cast<QualityReadPayload>(rig.sent[1].payload);
  EXPECT_EQ(read->mode, QualityMode::Read);
  auto refused = std::make_shared<QualityReported>();
  refused->request = read;
  refused->kind = QualityReportedKind::Refused;
  refused->text = quality_refusal_text({common::CheckerQualityReadError::Kind::NativeAudioUnavailable});
  ASSERT_TRUE(accept_checker_quality_response(rig.handle.mailbox.get(), 1, refused).has_value());
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_EQ(query->take()->error(),
            "checker quality read stale/unavailable (NativeAudioUnavailable)");

  // No answer within 2 s.
  auto late = submit_quality_query(rig.handle, "a", 0, rig.clock);
  ASSERT_TRUE(rig.pass().has_value());
  rig.clock.monotonic += kControlCutoffNs;
  ASSERT_TRUE(rig.pass().has_value());
  EXPECT_EQ(late->take()->error(), kQualityLifecycle);
}

}  // namespace local_control_mailbox_test
}  // namespace rtc
