// The local supervisor against owners whose ring ends the test holds: readiness collection and
// its refusals, the initial-publication drain, the all-owner activation up to Running, the
// start-up deadline, the running step's retained replies, and the deferral of a newer saved
// revision (a rejected one is neither deferred again nor unexplained drift).
#include "rtc/local_supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace local_supervisor_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBinding = 77;

std::string token_of(const std::string& id) {
  std::string t = id;
  t.resize(rtc::kNativeIdentityBytes, '0');
  return t;
}

config::AppliedConfigRef config_with(std::uint64_t revision,
                                     const std::vector<std::pair<std::string, bool>>& sources) {
  config::AppliedConfig c;
  c.revision = revision;
  for (const auto& [id, enabled] : sources) {
    config::SourceConfig s;
    s.source_id = id;
    s.enabled = enabled;
    s.channels = 2;
    c.config.sources.push_back(s);
  }
  return std::make_shared<const config::AppliedConfig>(std::move(c));
}

// The audit state of the tests: an event's kind names its source (kind = index + 1); each
// source's initial publication is one event.
class SupervisorTestAudit final : public rtc::SupervisorAudit {
 public:
  std::vector<std::string> ids;
  std::vector<std::string> released;
  bool is_settled = true;
  std::optional<std::string> event_source(std::uint64_t, const rtc::RuntimeEvent& e) override {
    if (e.kind == 0 || e.kind > ids.size()) return std::nullopt;
    return ids[e.kind - 1];
  }
  std::expected<rtc::InitialAcceptance, std::string> accept_initial(
      std::string_view source, std::uint64_t owner, const rtc::RuntimeEvent& e) override {
    rtc::InitialAcceptance a;
    a.records.push_back({std::string(source), owner, e});
    a.announced_position = 1;
    a.position = 1;
    return a;
  }
  std::expected<void, std::string> confirm_initial(std::string_view,
                                                   const common::RawClockPair&) override {
    return {};
  }
  std::expected<bool, std::string> settled() override { return is_settled; }
  void release_source(std::string_view s) override { released.emplace_back(s); }
};

// Owners without threads: the test holds every ring end the owner would.
struct SupervisorRig {
  std::vector<rtc::SpscConsumer<rtc::OwnerCommand>> commands;
  std::vector<rtc::SpscProducer<rtc::OwnerReply>> replies;
  std::vector<rtc::SpscProducer<rtc::OwnerReadinessReport>> readiness;
  std::vector<rtc::SpscProducer<rtc::RuntimeEvent>> events;
  std::shared_ptr<rtc::RuntimeTopology> runtime;
  std::optional<rtc::LocalSupervisor> sup;
  config::AppliedConfigRef desired;
  SupervisorTestAudit audit;
  std::vector<rtc::InitialEventRecord> written;
  rtc::SupervisorContext ctx;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // source id -> owner
  std::map<std::string, std::uint64_t> placement;

  SupervisorRig(std::size_t owners, config::AppliedConfigRef applied,
                std::map<std::string, std::uint64_t> placed)
      : placement(std::move(placed)) {
    runtime = *rtc::RuntimeTopology::make(owners, 1);
    rtc::SupervisorStart start;
    start.set.runtime = runtime;
    for (std::size_t i = 0; i < owners; ++i) {
      auto c = rtc::SpscRing::with_capacity<rtc::OwnerCommand>(2);
      auto r = rtc::SpscRing::with_capacity<rtc::OwnerReply>(2);
      auto ready = rtc::SpscRing::with_capacity<rtc::OwnerReadinessReport>(1);
      auto e = rtc::SpscRing::with_capacity<rtc::RuntimeEvent>(8);
      rtc::OwnerHandle h;
      h.commands = std::move(c->producer);
      h.replies = std::move(r->consumer);
      h.readiness = std::move(ready->consumer);
      h.events = std::move(e->consumer);
      h.control = std::make_shared<rtc::OwnerControl>();
      h.wake = std::make_shared<rtc::WakeSignal>();
      start.set.owners.push_back(std::move(h));
      commands.push_back(std::move(c->consumer));
      replies.push_back(std::move(r->producer));
      readiness.push_back(std::move(ready->producer));
      events.push_back(std::move(e->producer));
    }
    std::uint64_t order = 0;
    for (const auto& [id, owner] : placement) {
      start.start_descriptors[id] = rtc::StartDescriptor{owner, order, kBinding, order + 10};
      audit.ids.push_back(id);
      ++order;
    }
    start.applied = applied;
    start.startup_deadline = now + 5s;
    start.manifest_binding = kBinding;
    start.initial_event_capacity = 16;
    desired = applied;
    sup.emplace(rtc::make_local_supervisor(std::move(start)));
    ctx.persistence_stream = 9;
    ctx.desired_config = [this] { return desired; };
    ctx.audit = &audit;
    ctx.now = [this] { return now; };
    ctx.write_initial_events = [this](std::vector<rtc::InitialEventRecord> e,
                                      const common::RawClockPair&)
        -> std::expected<rtc::InitialReceipt, std::string> {
      const std::uint64_t n = e.size();
      for (auto& r : e) written.push_back(std::move(r));
      return rtc::InitialReceipt{9, n, true};
    };
  }

  rtc::ReadinessEntry entry(const std::string& id) {
    rtc::ReadinessEntry e;
    e.source_id = id;
    e.instance_token = token_of(id);
    e.identity.instance_token = e.instance_token;
    e.identity.reported_identity = e.source_id;
    e.source_binding = kBinding;
    e.registration_sequence = sup->start_descriptors.at(id).registration_sequence;
    return e;
  }
  rtc::OwnerReadinessReport report(std::uint64_t owner) {
    rtc::OwnerReadinessReport r;
    r.owner = owner;
    r.runtime = runtime;
    for (const auto& [id, o] : placement)
      if (o == owner) r.entries.push_back(entry(id));
    return r;
  }
  void report_all() {
    for (std::size_t i = 0; i < readiness.size(); ++i) ASSERT_TRUE(readiness[i].try_push(report(i)));
  }
  void publish_initial_events() {
    for (std::size_t k = 0; k < audit.ids.size(); ++k) {
      rtc::RuntimeEvent e;
      e.kind = k + 1;
      e.sequence = k + 1;
      ASSERT_TRUE(events[placement.at(audit.ids[k])].try_push(e));
    }
  }
  std::expected<std::optional<rtc::SupervisorPhase>, std::string> tick(bool deferrable = true) {
    return rtc::tick(*sup, ctx, deferrable);
  }
  // Ticks until the phase is reached or something fails; the last result.
  std::expected<std::optional<rtc::SupervisorPhase>, std::string> tick_until(
      rtc::SupervisorPhase phase, int limit = 64) {
    std::expected<std::optional<rtc::SupervisorPhase>, std::string> last = tick();
    for (int i = 0; i < limit && last && *last != phase; ++i) last = tick();
    return last;
  }
  void acknowledge_activations() {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto popped = commands[i].try_pop();
      ASSERT_EQ(popped.kind, rtc::SpscPopKind::Item);
      ASSERT_EQ(popped.item->kind, rtc::kOwnerActivateKind);
      rtc::OwnerReply ack;
      ack.kind = rtc::kOwnerActivateKind;
      ASSERT_TRUE(replies[i].try_push(ack));
    }
  }
  void reach_running() {
    report_all();
    publish_initial_events();
    ASSERT_EQ(tick_until(rtc::SupervisorPhase::Activating).value(), rtc::SupervisorPhase::Activating);
    ASSERT_EQ(tick().value(), rtc::SupervisorPhase::AwaitingGo);
    acknowledge_activations();
    ASSERT_EQ(tick_until(rtc::SupervisorPhase::Running).value(), rtc::SupervisorPhase::Running);
  }
};

std::map<std::string, std::uint64_t> four_on_two() {
  return {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1}};
}
config::AppliedConfigRef four_sources(std::uint64_t revision = 3) {
  return config_with(revision, {{"a", true}, {"b", true}, {"c", true}, {"d", true}});
}

TEST(LocalSupervisor, FourSourcesOnTwoOwnersReachRunning) {
  SupervisorRig rig(2, four_sources(), four_on_two());
  // One owner slower than the other: its report is held until the last arrives.
  ASSERT_TRUE(rig.readiness[0].try_push(rig.report(0)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Preparing);
  EXPECT_TRUE(rig.sup->owners[0].report.has_value());
  ASSERT_TRUE(rig.readiness[1].try_push(rig.report(1)));
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Preparing);
  EXPECT_TRUE(rig.sup->sources_ready);
  rig.publish_initial_events();
  ASSERT_EQ(rig.tick_until(rtc::SupervisorPhase::Activating).value(),
            rtc::SupervisorPhase::Activating);
  EXPECT_EQ(rig.written.size(), 4u);
  ASSERT_TRUE(rig.sup->initial_receipt);
  EXPECT_EQ(rig.sup->initial_receipt->count, 4u);
  // An unsettled audit batch holds the activation back.
  rig.audit.is_settled = false;
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Activating);
  rig.audit.is_settled = true;
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::AwaitingGo);
  EXPECT_EQ(rig.runtime->state(), rtc::RunState::BeforeGo);
  rig.acknowledge_activations();
  ASSERT_EQ(rig.tick_until(rtc::SupervisorPhase::Running).value(), rtc::SupervisorPhase::Running);
  EXPECT_EQ(rig.runtime->state(), rtc::RunState::Running);
  EXPECT_TRUE(rtc::owner_set_ready(*rig.sup));
  const auto view = rtc::source_status_view(*rig.sup);
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view[0], (rtc::SourceStatusCopy{"a", 0, true, false, false}));
  EXPECT_EQ(view[3], (rtc::SourceStatusCopy{"d", 1, true, false, false}));
  // Each owner got its sources' grants, one per source, with their first generation.
  EXPECT_EQ(rig.sup->admission.generations.at("c"), 1u);
}

TEST(LocalSupervisor, NoSourceReachesRunningWithAnEmptyReceipt) {
  SupervisorRig rig(1, config_with(1, {}), {});
  rig.report_all();
  ASSERT_EQ(rig.tick_until(rtc::SupervisorPhase::Activating).value(),
            rtc::SupervisorPhase::Activating);
  EXPECT_EQ(rig.sup->initial_receipt->count, 0u);
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::AwaitingGo);
  rig.acknowledge_activations();
  EXPECT_EQ(rig.tick_until(rtc::SupervisorPhase::Running).value(), rtc::SupervisorPhase::Running);
}

struct ReadinessRefusal {
  const char* name;
  std::function<void(SupervisorRig&)> arrange;
  const char* text;
};

TEST(LocalSupervisor, ReadinessRefusals) {
  const std::vector<ReadinessRefusal> cases = {
      {"disabled source",
       [](SupervisorRig& r) {
         r.desired = config_with(3, {{"a", true}, {"b", true}, {"c", true}, {"d", false}});
         r.sup->applied_config = r.desired;
         r.report_all();
       },
       "actual Ready manifest identity mismatch"},
      {"one source on two owners",
       [](SupervisorRig& r) {
         auto first = r.report(0);
         auto second = r.report(1);
         second.entries.push_back(r.entry("a"));
         ASSERT_TRUE(r.readiness[0].try_push(std::move(first)));
         ASSERT_TRUE(r.readiness[1].try_push(std::move(second)));
       },
       "actual Ready manifest identity mismatch"},
      {"source never reported",
       [](SupervisorRig& r) {
         auto first = r.report(0);
         first.entries.pop_back();
         ASSERT_TRUE(r.readiness[0].try_push(std::move(first)));
         ASSERT_TRUE(r.readiness[1].try_push(r.report(1)));
       },
       "Ready source coverage differs"},
      {"owner gone before its report",
       [](SupervisorRig& r) {
         ASSERT_TRUE(r.readiness[0].try_push(r.report(0)));
         r.readiness[1] = {};
       },
       "owner 1 ended before readiness"},
      {"report of another owner",
       [](SupervisorRig& r) {
         ASSERT_TRUE(r.readiness[0].try_push(r.report(1)));
       },
       "foreign readiness"},
      {"report for another runtime",
       [](SupervisorRig& r) {
         auto first = r.report(0);
         first.runtime = *rtc::RuntimeTopology::make(2, 1);
         ASSERT_TRUE(r.readiness[0].try_push(std::move(first)));
       },
       "foreign readiness"},
      {"owner start-up failure",
       [](SupervisorRig& r) {
         auto first = r.report(0);
         first.startup_failure = "packet pool budget";
         ASSERT_TRUE(r.readiness[0].try_push(std::move(first)));
         ASSERT_TRUE(r.readiness[1].try_push(r.report(1)));
       },
       "source owner startup: packet pool budget"},
      {"source on the wrong owner",
       [](SupervisorRig& r) {
         auto first = r.report(0);
         auto second = r.report(1);
         first.entries.push_back(second.entries.back());
         second.entries.pop_back();
         ASSERT_TRUE(r.readiness[0].try_push(std::move(first)));
         ASSERT_TRUE(r.readiness[1].try_push(std::move(second)));
       },
       "Ready original descriptor differs"},
      {"source not planned at start-up",
       [](SupervisorRig& r) {
         r.desired = config_with(3, {{"a", true}, {"b", true}, {"c", true}, {"d", true},
                                     {"e", true}});
         r.sup->applied_config = r.desired;
         auto first = r.report(0);
         auto extra = r.entry("a");
         extra.source_id = "e";
         extra.identity.reported_identity = "e";
         first.entries.push_back(extra);
         ASSERT_TRUE(r.readiness[0].try_push(std::move(first)));
         ASSERT_TRUE(r.readiness[1].try_push(r.report(1)));
       },
       "unexpected source readiness"},
  };
  for (const ReadinessRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig rig(2, four_sources(), four_on_two());
    c.arrange(rig);
    auto last = rig.tick_until(rtc::SupervisorPhase::Activating, 4);
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error(), c.text);
    EXPECT_EQ(rig.sup->phase, rtc::SupervisorPhase::Stopped);
    EXPECT_EQ(rig.runtime->state(), rtc::RunState::Stopping);
    for (const auto& h : rig.sup->set.owners) EXPECT_TRUE(h.control->stop.raised());
    // A later tick gives the first reason again.
    EXPECT_EQ(rig.tick().error(), c.text);
  }
}

TEST(LocalSupervisor, InitialPublicationOfAnUnknownSourceStops) {
  SupervisorRig rig(2, four_sources(), four_on_two());
  rig.report_all();
  rtc::RuntimeEvent stray;
  stray.kind = 99;
  ASSERT_TRUE(rig.events[0].try_push(stray));
  auto last = rig.tick_until(rtc::SupervisorPhase::Activating, 4);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "unknown initial publication");
  // What the audit state held for the ready sources is released.
  EXPECT_EQ(rig.audit.released.size(), 4u);
}

TEST(LocalSupervisor, StartupDeadlineWhileAwaitingGo) {
  SupervisorRig rig(2, four_sources(), four_on_two());
  rig.report_all();
  rig.publish_initial_events();
  ASSERT_EQ(rig.tick_until(rtc::SupervisorPhase::Activating).value(),
            rtc::SupervisorPhase::Activating);
  ASSERT_EQ(rig.tick().value(), rtc::SupervisorPhase::AwaitingGo);
  rig.now += 5s;
  auto late = rig.tick();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "original local startup deadline expired");
  for (const auto& h : rig.sup->set.owners) EXPECT_TRUE(h.control->stop.raised());
}

TEST(LocalSupervisor, OwnerEndedDuringActivation) {
  SupervisorRig rig(2, four_sources(), four_on_two());
  rig.report_all();
  rig.publish_initial_events();
  ASSERT_EQ(rig.tick_until(rtc::SupervisorPhase::Activating).value(),
            rtc::SupervisorPhase::Activating);
  ASSERT_EQ(rig.tick().value(), rtc::SupervisorPhase::AwaitingGo);
  rig.replies[0] = {};
  EXPECT_EQ(rig.tick().error(), "owner ended during activation");
}

TEST(LocalSupervisor, RunningRepliesNobodyWaitsFor) {
  struct Case {
    std::uint64_t kind;
    const char* text;
    bool retained;
  };
  const std::vector<Case> cases = {
      {rtc::kOwnerActivateKind, "duplicate runtime activation reply", false},
      {rtc::kLocalSnapshotReply, "unsolicited local snapshot result", false},
      {41, "unsolicited original membership reply retained", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SupervisorRig rig(2, four_sources(), four_on_two());
    rig.reach_running();
    rtc::OwnerReply reply;
    reply.kind = c.kind;
    reply.claim_sequence = 5;
    const std::uint64_t owner = rig.sup->reply_cursor;
    ASSERT_TRUE(rig.replies[owner].try_push(reply));
    auto failed = rig.tick();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
    EXPECT_EQ(rig.sup->unclaimed_response.has_value(), c.retained);
    if (c.retained) {
      EXPECT_EQ(rig.sup->unclaimed_response->claim_sequence, 5u);
    }
    EXPECT_EQ(rig.tick().error(), c.text);
    EXPECT_EQ(rig.runtime->state(), rtc::RunState::Stopping);
  }
}

TEST(LocalSupervisor, SnapshotAnOwnerWasAskedForIsTaken) {
  SupervisorRig rig(1, config_with(3, {{"a", true}}), {{"a", 0}});
  rig.reach_running();
  rig.sup->owners[0].snapshot_requested = true;
  EXPECT_TRUE(rtc::source_status_view(*rig.sup)[0].snapshot_pending);
  rtc::OwnerReply reply;
  reply.kind = rtc::kLocalSnapshotReply;
  ASSERT_TRUE(rig.replies[0].try_push(reply));
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Running);
  EXPECT_FALSE(rig.sup->owners[0].snapshot_requested);
  EXPECT_TRUE(rig.sup->ready_sources.at("a").snapshot_seen);
}

TEST(LocalSupervisor, SnapshotRoundsFollowTheIntervalAndTheRequestersAnswer) {
  SupervisorRig rig(2, four_sources(3), four_on_two());
  rig.reach_running();
  // Until the owners answer a snapshot command no round asks anything, and nothing fails.
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Running);
  rig.now += 2s;
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Running);
  EXPECT_FALSE(rig.sup->owners[0].snapshot_requested);
  EXPECT_FALSE(rig.sup->owners[1].snapshot_requested);

  // Owner 0 takes the command, owner 1's ring is full: only owner 0 is marked, and owner 1 is
  // asked again in the next round, not before the interval has passed.
  std::vector<std::uint64_t> asked;
  bool full = true;
  rig.ctx.request_snapshot = [&](rtc::OwnerSet&, std::uint64_t owner)
      -> std::expected<rtc::SnapshotPush, std::string> {
    asked.push_back(owner);
    return owner == 1 && full ? rtc::SnapshotPush::Full : rtc::SnapshotPush::Sent;
  };
  rig.now += 2s;
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Running);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(rig.sup->owners[0].snapshot_requested);
  EXPECT_FALSE(rig.sup->owners[1].snapshot_requested);
  full = false;
  rig.now += 500ms;
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Running);
  EXPECT_EQ(asked.size(), 2u) << "the next round follows the interval";
  rig.now += 600ms;
  EXPECT_EQ(rig.tick().value(), rtc::SupervisorPhase::Running);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 1})) << "an outstanding owner is not asked";
  EXPECT_TRUE(rig.sup->owners[1].snapshot_requested);

  // A closed command lane stops the supervisor.
  rig.sup->owners[0].snapshot_requested = false;
  rig.ctx.request_snapshot = [](rtc::OwnerSet&, std::uint64_t)
      -> std::expected<rtc::SnapshotPush, std::string> { return std::unexpected("closed"); };
  rig.now += 2s;
  EXPECT_EQ(rig.tick().error(), rtc::kSnapshotLaneClosed);
}

TEST(LocalSupervisor, NewerSavedRevisionIsDeferredUntilExamined) {
  SupervisorRig rig(2, four_sources(3), four_on_two());
  rig.reach_running();
  rig.desired = config_with(4, {{"a", true}, {"b", true}, {"c", true}});
  // Deferred, and nothing changes.
  auto deferred = rig.tick(true);
  ASSERT_TRUE(deferred);
  EXPECT_FALSE(deferred->has_value());
  EXPECT_EQ(rig.sup->phase, rtc::SupervisorPhase::Running);
  // Once the membership step has examined and rejected it, the tick neither defers it again
  // nor counts it as unexplained drift, deferrable or strict.
  rig.ctx.examined_revision = 4;
  rig.ctx.rejected_config = rig.desired;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.tick(true).value(), rtc::SupervisorPhase::Running);
  EXPECT_EQ(rtc::strict_tick(*rig.sup, rig.ctx).value(), rtc::SupervisorPhase::Running);
  // A still newer revision is deferred again.
  rig.desired = config_with(5, {{"a", true}});
  EXPECT_FALSE(rig.tick(true).value().has_value());
}

TEST(LocalSupervisor, StrictTickFailsOnUnexplainedDrift) {
  SupervisorRig rig(2, four_sources(3), four_on_two());
  rig.reach_running();
  rig.desired = config_with(4, {{"a", true}});
  auto strict = rtc::strict_tick(*rig.sup, rig.ctx);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "durable desired config changed");
}

TEST(LocalSupervisor, DeferralWaitsForAnOperationInFlight) {
  SupervisorRig rig(1, config_with(3, {{"a", true}}), {{"a", 0}});
  rig.reach_running();
  auto next = config_with(4, {{"a", true}});
  rig.desired = next;
  rig.sup->operations.membership_change = next;
  // The membership change converges on it: neither deferred nor drift.
  EXPECT_EQ(rig.tick(true).value(), rtc::SupervisorPhase::Running);
}

TEST(LocalSupervisor, ContextRefusals) {
  {
    SupervisorRig rig(1, config_with(1, {}), {});
    rig.desired = nullptr;
    EXPECT_EQ(rig.tick().error(), "durable desired config absent");
  }
  {
    SupervisorRig rig(1, config_with(1, {}), {});
    EXPECT_TRUE(rig.tick());
    rig.ctx.persistence_stream = 10;
    EXPECT_EQ(rig.tick().error(), "persistence stream changed");
  }
  {
    SupervisorRig rig(1, config_with(1, {}), {});
    std::expected<std::optional<rtc::SupervisorPhase>, std::string> elsewhere;
    std::thread([&] { elsewhere = rig.tick(); }).join();
    EXPECT_EQ(elsewhere.error(), "local Admission coordinator moved threads");
  }
}

TEST(LocalSupervisor, StopKeepsTheFirstReasonAndAnswersTheWaitingControl) {
  SupervisorRig rig(1, config_with(1, {}), {});
  rig.sup->control_mailbox = std::make_shared<rtc::ControlMailbox>();
  std::string answered;
  rig.sup->control_mailbox->waiting = [&](std::string_view r) { answered = r; };
  rtc::stop(*rig.sup, "first");
  rtc::stop_by_caller(*rig.sup);
  EXPECT_EQ(answered, "first");
  EXPECT_EQ(*rig.sup->stop_reason, "first");
  EXPECT_TRUE(rig.sup->control_mailbox->closed);
  EXPECT_EQ(rig.tick().error(), "first");
}

TEST(LocalSupervisor, UnavailableAuditRefusesPublications) {
  rtc::UnavailableSupervisorAudit audit;
  EXPECT_EQ(audit.settled().value(), true);
  EXPECT_EQ(audit.accept_initial("a", 0, {}).error(),
            "local audit state unavailable in this build");
  EXPECT_FALSE(audit.settled().has_value());
}

TEST(LocalSupervisor, GenerationBacking) {
  EXPECT_EQ(rtc::generation_backing_bytes(0, 0).value(), 168u);
  EXPECT_EQ(rtc::generation_backing_bytes(2, 3).value(), 168u + 40u);
  EXPECT_EQ(rtc::add_generation_backing(100, 3).value(), 100u + 24u + 168u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(rtc::add_generation_backing(0, max / 4).error(), "generation backing overflow");
  EXPECT_EQ(rtc::add_generation_backing(max - 100, 0).error(), "generation backing overflow");
  EXPECT_EQ(rtc::generation_backing_bytes(std::uint64_t{1} << 61, 0).error(),
            "generation backing overflow");
}

TEST(LocalSupervisor, DeferredReads) {
  rtc::DeferredReadSlot source;
  source.binding = {"a", 7, 1};
  source.durable_sequence = 10;
  const auto read = [](std::uint64_t sequence, std::uint64_t covers) {
    rtc::DeferredRead r;
    r.origin = {"a", 7, 1};
    r.sequence = sequence;
    r.origin_stamp = 1;
    r.durable_sequence = covers;
    return r;
  };
  EXPECT_EQ(rtc::accept_deferred_read(source, read(0, 10)).error(),
            "invalid local deferred read origin/order");
  auto foreign = read(3, 10);
  foreign.origin.source_binding = 8;
  EXPECT_FALSE(rtc::accept_deferred_read(source, foreign));
  // The larger sequence stays, whichever arrives first.
  ASSERT_TRUE(rtc::accept_deferred_read(source, read(5, 10)));
  ASSERT_TRUE(rtc::accept_deferred_read(source, read(4, 11)));
  EXPECT_EQ(source.pending->sequence, 5u);
  ASSERT_TRUE(rtc::accept_deferred_read(source, read(6, 10)));
  EXPECT_EQ(source.pending->sequence, 6u);
  // A read that does not cover the durable sequence is dropped.
  ASSERT_TRUE(rtc::accept_deferred_read(source, read(9, 9)));
  EXPECT_EQ(source.pending->sequence, 6u);
}

}  // namespace
}  // namespace local_supervisor_test
