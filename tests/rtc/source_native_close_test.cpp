// The owner command handler on an owner record built by hand: each small command's success and
// refusals, the alarm control reaching the source's control state, the source read with its
// clock rule, the quality read without a live analysis entry, and the terminal intake ticket.
#include "rtc/source_native_close.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/detector.hpp"
#include "rtc/native_source.hpp"
#include "rtc/owner_staging.hpp"
#include "support/model_fixtures.hpp"

namespace rtc {
namespace source_native_close_test {

class HandlerClock final : public common::ClockSource {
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

constexpr std::string_view kHandlerIdentity = "fedcba9876543210fedcba9876543210";

// One running owner (index 0 of `owners`) with the named sources, each with its callback owner.
struct HandlerRig {
  HandlerClock clock;
  std::vector<std::unique_ptr<CallbackOwner>> callbacks;
  IoOwner owner;

  explicit HandlerRig(std::vector<std::string> ids, std::uint64_t owners = 1) {
    owner.runtime = RuntimeTopology::make(owners, 1).value();
    owner.runtime->start_running();
    owner.thread = std::this_thread::get_id();
    owner.commands = std::make_shared<OwnerCommandState>();
    owner.commands->clock = &clock;
    for (const std::string& id : ids) {
      auto cb = std::make_unique<CallbackOwner>();
      cb->source_id = id;
      cb->instance_token = "run-" + id;
      OwnerSourceSlot slot;
      slot.state = std::make_unique<OwnerSourceState>();
      slot.state->owner = cb.get();
      slot.origin_word = 3;
      owner.sources.push_back(std::move(slot));
      callbacks.push_back(std::move(cb));
    }
  }
  OwnerReply run(const OwnerCommand& command) {
    auto reply = handle_owner_command(owner, command);
    EXPECT_TRUE(reply.has_value());
    return std::move(*reply);
  }
};

TEST(OwnerCommandHandler, UnknownKindIsUnavailableWithItsKind) {
  HandlerRig rig({"a"});
  OwnerCommand c;
  c.kind = 99;
  const OwnerReply reply = rig.run(c);
  EXPECT_EQ(reply.kind, kOwnerCommandUnavailableReply);
  EXPECT_EQ(reply.words[0], 99u);
}

TEST(OwnerCommandHandler, AlarmControlLookupOriginAndExecution) {
  model::StatusModel model = test_support::model_with({test_support::native_source("a")});
  std::vector<model::Event> events;
  model::set_detector_state(model.native_sources.at("a").silence_detectors[0], "a",
                            model::DetectorState::Active, 1, "raised", events);
  HandlerRig rig({"a"});
  LocalAlarmControl control;
  control.source_id = "a";
  control.native_identity = std::string(kHandlerIdentity);
  control.binding = BindingTuple{{1, 2, 3, 4, 5, 6}};
  control.alarm_id = "a:silence:1";
  control.operation_id = 1;
  control.not_before = 1;
  control.deadline = 10'000'000'000;
  control.control_revision = 2;
  control.episode = active_alarm_episode(model, "a", "a:silence:1");
  const AlarmControlCommand target{std::string(kHandlerIdentity), control.binding};

  // No control state for the source: its control origin is absent.
  auto absent = decode_alarm_control_outcome(rig.run(alarm_control_command(target, control)));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->outcome_class, kOutcomeFailed);
  EXPECT_EQ(absent->reason, kControlOriginAbsent);

  AlarmControlOwner& state = rig.owner.commands->alarm_controls["a"];
  state.source_id = "a";
  state.native_identity = std::string(kHandlerIdentity);
  state.binding = control.binding;
  state.binding_fifth_copy = 5;
  state.control_revision = 2;
  state.model = &model;
  state.clock = &rig.clock;
  state.positions_confirmed = [](std::uint64_t) { return true; };
  state.audit = [&state](const notifications::AlarmEvent&) {
    return std::optional<std::uint64_t>(state.audit_sequence + 1);
  };
  auto applied = decode_alarm_control_outcome(rig.run(alarm_control_command(target, control)));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->outcome_class, kOutcomePersisted) << applied->reason;
  EXPECT_TRUE(model.native_sources.at("a").silence_detectors[0].acknowledged);
}

TEST(OwnerCommandHandler, AlarmControlForAnotherOwnersSourceIsRefused) {
  // With two owners, find an identity placed on owner 1.
  HandlerRig rig({}, 2);
  std::string foreign;
  for (int i = 0; foreign.empty(); ++i) {
    const std::string id = "s" + std::to_string(i);
    if (fnv1a_64(kOwnerDomain, id) % 2 == 1) foreign = id;
  }
  LocalAlarmControl control;
  control.source_id = foreign;
  auto refused = decode_alarm_control_outcome(rig.run(alarm_control_command({}, control)));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->outcome_class, kOutcomeRefused);
  EXPECT_EQ(refused->reason, "source belongs to a different I/O owner");
  EXPECT_FALSE(refused->applied);
}

TEST(OwnerCommandHandler, PacketRowInstallsOnce) {
  HandlerRig rig({"a"});
  const auto install = [&](std::shared_ptr<RuntimeTopology> runtime, std::uint64_t index,
                           std::uint64_t row) {
    auto p = std::make_shared<PacketRowInstallPayload>();
    p->runtime = std::move(runtime);
    p->owner = index;
    p->row = std::make_shared<OwnerPacketRow>(OwnerPacketRow{row});
    OwnerCommand c;
    c.kind = kPacketRowInstallCommand;
    c.payload = p;
    auto reply = std::dynamic_pointer_cast<PacketRowInstalled>(rig.run(c).payload);
    EXPECT_NE(reply, nullptr);
    return reply;
  };
  auto other = RuntimeTopology::make(1, 1).value();
  auto foreign = install(other, 0, 1);
  EXPECT_EQ(foreign->result.error(), kPacketRowForeign);
  EXPECT_NE(foreign->request, nullptr);  // the request comes back
  EXPECT_EQ(install(rig.owner.runtime, 1, 1)->result.error(), kPacketRowForeign);
  auto first = install(rig.owner.runtime, 0, 1);
  ASSERT_TRUE(first->result.has_value());
  EXPECT_EQ(*first->result, rig.owner.runtime);
  EXPECT_EQ(install(rig.owner.runtime, 0, 2)->result.error(), kPacketRowInstalled);
  EXPECT_EQ(rig.owner.commands->packet_row->row, 1u);
  rig.owner.runtime->stop();
  EXPECT_EQ(install(rig.owner.runtime, 0, 3)->result.error(), kIoOwnerUnavailable);
}

TEST(OwnerCommandHandler, ReservationSealWithoutReservation) {
  HandlerRig rig({"a"});
  auto p = std::make_shared<ReservationSealPayload>();
  p->source_id = "a";
  OwnerCommand c;
  c.kind = kReservationSealCommand;
  c.payload = p;
  auto sealed = std::dynamic_pointer_cast<ReservationSealed>(rig.run(c).payload);
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed->result.error(), kSourceReservationAbsent);
  p->source_id = "b";
  sealed = std::dynamic_pointer_cast<ReservationSealed>(rig.run(c).payload);
  EXPECT_EQ(sealed->result.error(), kRecorderSourceAbsent);
}

TEST(OwnerCommandHandler, SourceReadRecordsAndClockRule) {
  HandlerRig rig({"a", "b"});
  const OwnerReply reply = rig.run(source_read_command());
  EXPECT_EQ(reply.kind, kLocalSnapshotReply);
  auto records = decode_sources_read(reply);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].source_id, "a");
  EXPECT_EQ((*records)[1].instance_token, "run-b");
  EXPECT_EQ((*records)[0].snapshot_count, 1u);
  EXPECT_FALSE((*records)[0].native_audio_live);  // no analysis kernel entry

  rig.clock.monotonic -= 1;
  EXPECT_EQ(decode_sources_read(rig.run(source_read_command())).error(), kSourceReadCaptureFailed);
  rig.clock.monotonic += 10;
  rig.callbacks[1]->instance_token.clear();
  EXPECT_EQ(decode_sources_read(rig.run(source_read_command())).error(), kSourceReadOriginMissing);
  OwnerReply wrong;
  wrong.kind = 5;
  EXPECT_EQ(decode_sources_read(wrong).error(), kSourcesReadUnexpected);
}

TEST(OwnerCommandHandler, QualityReadModes) {
  HandlerRig rig({"a"});
  const auto ask = [&](QualityMode mode, std::uint64_t request_id, std::string origin = "run-a") {
    auto r = std::make_shared<QualityReadPayload>();
    r->source_id = "a";
    r->origin_token = std::move(origin);
    r->request_id = request_id;
    r->query_id = request_id;
    r->cutoff_ns = rig.clock.monotonic + 2'000'000'000;
    r->mode = mode;
    auto reported = decode_quality_reported(rig.run(quality_read_command(r)));
    EXPECT_NE(reported, nullptr);
    EXPECT_EQ(reported->request, r);
    return reported;
  };
  EXPECT_EQ(ask(QualityMode::Capture, 0)->text, kQualityRequestIdentityAbsent);
  EXPECT_EQ(ask(QualityMode::Capture, 1, "run-x")->text, kQualityOwnerDiffers);
  // Without a checker nothing can be captured or read.
  EXPECT_EQ(ask(QualityMode::Capture, 1)->text, kQualityReadUnavailable);
  EXPECT_EQ(ask(QualityMode::Read, 1)->text,
            "checker quality read stale/unavailable (CheckerAbsent)");

  rig.callbacks[0]->checker = std::make_shared<CallbackCheckerState>();
  EXPECT_EQ(ask(QualityMode::Read, 1)->text,
            "checker quality read stale/unavailable (RequestIdentity)");
  EXPECT_EQ(ask(QualityMode::Capture, 1)->kind, QualityReportedKind::Accepted);
  EXPECT_EQ(ask(QualityMode::Capture, 2)->text, kQualityReadUnavailable);  // one at a time
  EXPECT_EQ(ask(QualityMode::Read, 2)->text,
            "checker quality read stale/unavailable (RequestIdentity)");
  // No analysis kernel entry: the read is refused and the capture cleared.
  EXPECT_EQ(ask(QualityMode::Read, 1)->text,
            "checker quality read stale/unavailable (NativeAudioUnavailable)");
  EXPECT_TRUE(rig.owner.commands->quality_captures.empty());
  EXPECT_EQ(ask(QualityMode::Cancel, 1)->text, kQualityCancelFailed);
  EXPECT_EQ(ask(QualityMode::Capture, 3)->kind, QualityReportedKind::Accepted);
  EXPECT_EQ(ask(QualityMode::Cancel, 3)->kind, QualityReportedKind::Accepted);
  EXPECT_EQ(quality_refusal_text(common::CheckerQualityReadError::worker_unavailable(
                common::CheckerWorkerFailure::Deadline)),
            "checker quality read stale/unavailable (WorkerUnavailable(Deadline))");
}

TEST(OwnerCommandHandler, TerminalIntakeTicketAndInstall) {
  HandlerRig rig({"a"});
  auto backing = std::make_shared<ControlBacking>();
  auto budget = std::make_shared<RecorderControlBudget>(1000);
  // The cutoff must lie ahead of the uptime reading.
  EXPECT_EQ(make_terminal_intake_ticket(rig.clock.uptime, rig.owner.runtime, backing, budget,
                                        rig.clock)
                .error(),
            kTerminalIntakeCutoffExpired);
  EXPECT_EQ(make_terminal_intake_ticket(rig.clock.uptime + 1, rig.owner.runtime, nullptr, budget,
                                        rig.clock)
                .error(),
            kRecorderControlsAbsent);
  rig.clock.broken = true;
  EXPECT_EQ(make_terminal_intake_ticket(1, rig.owner.runtime, backing, budget, rig.clock).error(),
            kTerminalIntakeClock);
  rig.clock.broken = false;
  EXPECT_EQ(budget->used.load(), 0u);

  auto ticket = make_terminal_intake_ticket(rig.clock.uptime + 1'000'000'000, rig.owner.runtime,
                                            backing, budget, rig.clock);
  ASSERT_TRUE(ticket.has_value()) << ticket.error();
  EXPECT_EQ((*ticket)->boot_deadline_ns, rig.clock.monotonic + 1'000'000'000);
  EXPECT_EQ(budget->used.load(), kTerminalIntakeBytes);

  const auto install = [&](std::shared_ptr<TerminalIntakeTicket> t) {
    auto out = std::dynamic_pointer_cast<TerminalIntakeInstalled>(
        rig.run(terminal_intake_command(std::move(t))).payload);
    EXPECT_NE(out, nullptr);
    return out;
  };
  auto first = install(*ticket);
  ASSERT_TRUE(first->result.has_value());
  EXPECT_EQ(*first->result, rig.owner.runtime);
  EXPECT_TRUE(install(*ticket)->result.has_value());  // the same ticket again
  auto other = make_terminal_intake_ticket(rig.clock.uptime + 1'000'000'000, rig.owner.runtime,
                                           backing, budget, rig.clock);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(install(*other)->result.error(), kTerminalIntakeDiffers);
  EXPECT_EQ(rig.owner.commands->terminal_intake, *ticket);

  // A ticket of another runtime, or one whose cutoff has passed, is refused.
  HandlerRig fresh({"a"});
  fresh.clock = rig.clock;
  auto foreign = make_terminal_intake_ticket(rig.clock.uptime + 10, RuntimeTopology::make(1, 1).value(),
                                             backing, budget, rig.clock);
  auto refused = std::dynamic_pointer_cast<TerminalIntakeInstalled>(
      fresh.run(terminal_intake_command(*foreign)).payload);
  EXPECT_EQ(refused->result.error(), kTerminalIntakeDiffers);
  EXPECT_EQ(refused->ticket, *foreign);  // handed back
  fresh.clock.uptime += 20;
  auto late = make_terminal_intake_ticket(rig.clock.uptime + 10, fresh.owner.runtime, backing,
                                          budget, rig.clock);
  refused = std::dynamic_pointer_cast<TerminalIntakeInstalled>(
      fresh.run(terminal_intake_command(*late)).payload);
  EXPECT_EQ(refused->result.error(), kTerminalIntakeDiffers);
  ticket->reset();
  other->reset();
  first.reset();
}

}  // namespace source_native_close_test
}  // namespace rtc
