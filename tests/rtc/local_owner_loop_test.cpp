// The socket owner loop driven from the control side: the packet pool's budget, the start-up and
// its readiness report, activation, commands and their replies, the receive step only while the
// run flag says running, and every way out with its stage, its text and what it hands back.
#include "rtc/local_owner_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One owner thread and the control side's ends of its rings.
struct OwnerRig {
  std::shared_ptr<rtc::RuntimeTopology> runtime = *rtc::RuntimeTopology::make(1, 1);
  std::shared_ptr<rtc::OwnerControl> control = std::make_shared<rtc::OwnerControl>();
  std::shared_ptr<rtc::WakeSignal> park = std::make_shared<rtc::WakeSignal>();
  rtc::SpscProducer<rtc::OwnerCommand> commands;
  rtc::SpscConsumer<rtc::OwnerReply> replies;
  rtc::SpscConsumer<rtc::OwnerReadinessReport> readiness;
  rtc::SpscConsumer<rtc::RuntimeEvent> events;
  rtc::OwnerLoopArgs args;
  std::atomic<int> receives{0};
  std::atomic<int> applied{0};
  std::future<rtc::OwnerExitReport> exit;

  explicit OwnerRig(std::uint64_t reply_depth = 4, std::uint64_t command_depth = 8) {
    auto c = rtc::SpscRing::with_capacity<rtc::OwnerCommand>(command_depth);
    auto r = rtc::SpscRing::with_capacity<rtc::OwnerReply>(reply_depth);
    auto ready = rtc::SpscRing::with_capacity<rtc::OwnerReadinessReport>(1);
    auto e = rtc::SpscRing::with_capacity<rtc::RuntimeEvent>(8);
    commands = std::move(c->producer);
    replies = std::move(r->consumer);
    readiness = std::move(ready->consumer);
    events = std::move(e->consumer);
    args.pass_through = 77;
    args.runtime = runtime;
    args.control = control;
    args.park = park;
    args.commands = std::move(c->consumer);
    args.replies = std::move(r->producer);
    args.readiness = std::move(ready->producer);
    args.events = std::move(e->producer);
    args.descriptor.packet_slots = 4;
    args.descriptor.datagram_bytes = 1500;
    args.descriptor.pool_bytes = *rtc::packet_pool_bytes(4, 1500);
    args.descriptor.publication_depth = 4;
    args.poll_interval = 200us;
    args.hooks.receive = [this](rtc::IoOwner&) -> std::expected<bool, std::string> {
      ++receives;
      return false;
    };
    args.hooks.apply_command =
        [this](rtc::IoOwner& o,
               const rtc::OwnerCommand& c) -> std::expected<rtc::OwnerReply, std::string> {
      ++applied;
      rtc::OwnerReply reply;
      reply.kind = c.kind == rtc::kLocalSnapshotCommand ? rtc::kLocalSnapshotReply : c.kind + 100;
      reply.timing = o.timing_copy;
      return reply;
    };
    args.hooks.getenv = [](const char*) -> const char* { return nullptr; };
  }

  void start() {
    exit = std::async(std::launch::async, [this] { return rtc::run_owner(std::move(args)); });
  }
  rtc::OwnerExitReport finish() {
    control->stop.raise();
    park->signal();
    return exit.get();
  }
  void send(rtc::OwnerCommand c) {
    ASSERT_TRUE(commands.try_push(std::move(c)));
    park->signal();
  }
  void activate() {
    rtc::OwnerCommand a;
    a.kind = rtc::kOwnerActivateKind;
    a.grants = std::make_shared<rtc::ActivationGrantList>();
    send(std::move(a));
  }
  // Waits until the predicate holds (the owner runs on its own thread).
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 4000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(500us);
    }
    return false;
  }
  std::optional<rtc::OwnerReply> next_reply() {
    std::optional<rtc::OwnerReply> got;
    eventually([&] {
      auto p = replies.try_pop();
      if (p.kind == rtc::SpscPopKind::Item) got = std::move(p.item);
      return got.has_value();
    });
    return got;
  }
  std::optional<rtc::OwnerReadinessReport> ready() {
    std::optional<rtc::OwnerReadinessReport> got;
    eventually([&] {
      auto p = readiness.try_pop();
      if (p.kind == rtc::SpscPopKind::Item) got = std::move(p.item);
      return got.has_value() || p.kind == rtc::SpscPopKind::Closed;
    });
    return got;
  }
};

rtc::OwnerCommand command_of(std::uint64_t kind) {
  rtc::OwnerCommand c;
  c.kind = kind;
  return c;
}

TEST(OwnerLoop, PacketPoolBudget) {
  const std::uint64_t fits = *rtc::packet_pool_bytes(4, 65'536);
  struct Case {
    const char* name;
    std::uint64_t slots, datagram, pool;
    bool ok;
  } cases[] = {
      {"largest datagram", 4, 65'536, fits, true},
      {"datagram past 64 KiB", 4, 65'537, UINT64_MAX, false},
      {"empty datagram", 4, 0, UINT64_MAX, false},
      {"no slot", 0, 1500, UINT64_MAX, false},
      {"one byte short", 4, 65'536, fits - 1, false},
      {"overflowing count", UINT64_MAX, 1500, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    auto pool = rtc::build_packet_pool(c.slots, c.datagram, c.pool);
    EXPECT_EQ(pool.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(pool.error(), "packet pool budget") << c.name;
    }
  }
  auto pool = rtc::build_packet_pool(4, 65'536, fits);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->pool.slot_count(), 4u);
  EXPECT_EQ(pool->witness->accounted_bytes, fits);
  EXPECT_EQ(fits, 4 * (65'536 + rtc::LaunchRecordSizes::packet_slot_record) +
                      rtc::LaunchRecordSizes::packet_pool_record);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pool->pool.slot(i).buffer()[65'535], 0);
}

TEST(OwnerLoop, ReadinessActivationCommandsAndStop) {
  OwnerRig rig;
  rig.control->published_word.store(991);
  rig.start();
  auto ready = rig.ready();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->startup_failure);
  EXPECT_EQ(ready->owner, 0u);
  EXPECT_EQ(ready->published_word, 991u);
  EXPECT_EQ(ready->runtime.get(), rig.runtime.get());
  rig.activate();
  auto ack = rig.next_reply();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, rtc::kOwnerActivateKind);
  // Activated, run flag still 0: commands are applied, nothing is received.
  rig.send(command_of(5));
  auto reply = rig.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, 105u);
  EXPECT_EQ(reply->claim_sequence, 1u);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.receives.load(), 0);
  // GO: the owner receives every turn.
  ASSERT_TRUE(rig.runtime->start_running());
  rig.park->signal();
  EXPECT_TRUE(rig.eventually([&] { return rig.receives.load() > 3; }));
  // A marker without its flag changes nothing.
  rig.send(command_of(rtc::kOwnerMarkerKind));
  rig.send(command_of(6));
  reply = rig.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->claim_sequence, 2u);
  auto report = rig.finish();
  EXPECT_EQ(report.stage, 0);
  EXPECT_FALSE(report.failure);
  EXPECT_EQ(report.commands_claimed, 2u);
  EXPECT_EQ(report.replies_returned, 2u);
  EXPECT_TRUE(report.activation_seen);
  EXPECT_TRUE(report.grant_consumed);
  EXPECT_FALSE(report.unconsumed_grant);
  EXPECT_EQ(report.pass_through, 77u);
  ASSERT_TRUE(report.retirement && *report.retirement);
  EXPECT_TRUE((*report.retirement)->pool_returned);
  EXPECT_EQ(rig.runtime->state(), rtc::RunState::Stopping);
  // The owner's producer ends are closed.
  EXPECT_EQ(rig.replies.try_pop().kind, rtc::SpscPopKind::Closed);
  EXPECT_EQ(rig.events.try_pop().kind, rtc::SpscPopKind::Closed);
}

TEST(OwnerLoop, FullReplyRingKeepsReceiving) {
  OwnerRig rig(/*reply_depth=*/1);
  rig.start();
  ASSERT_TRUE(rig.ready());
  rig.activate();
  ASSERT_TRUE(rig.eventually([&] { return rig.control->stop.raised() || rig.applied == 0; }));
  ASSERT_TRUE(rig.runtime->start_running());
  // The acknowledgement fills the ring; the first command's reply waits; the rest wait queued.
  for (std::uint64_t k : {1, 2, 3}) rig.send(command_of(k));
  ASSERT_TRUE(rig.eventually([&] { return rig.applied.load() == 1; }));
  const int before = rig.receives.load();
  EXPECT_TRUE(rig.eventually([&] { return rig.receives.load() > before + 20; }));
  EXPECT_EQ(rig.applied.load(), 1) << "a command was taken with a reply still pending";
  EXPECT_EQ(rig.control->commands_claimed.load(), 1u);
  // Room again: everything flows in order.
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < 4; ++i) {
    auto r = rig.next_reply();
    ASSERT_TRUE(r);
    if (r->kind != rtc::kOwnerActivateKind) sequences.push_back(r->claim_sequence);
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
  auto report = rig.finish();
  EXPECT_EQ(report.stage, 0);
}

struct EndCase {
  const char* name;
  std::function<void(OwnerRig&)> drive;
  std::uint8_t stage;
  std::string failure;
};

TEST(OwnerLoop, EveryWayOut) {
  const std::vector<EndCase> cases = {
      {"command before activation", [](OwnerRig& r) { r.send(command_of(5)); }, 2,
       "command before activation"},
      {"duplicate activation",
       [](OwnerRig& r) {
         r.activate();
         r.activate();
       },
       1, "duplicate activation"},
      {"marker with the closed flag",
       [](OwnerRig& r) {
         auto m = command_of(rtc::kOwnerMarkerKind);
         m.words[0] = rtc::kMarkerProducerClosed;
         r.send(m);
       },
       5, "command producer closed"},
      {"queued commands first, then the closed ring",
       [](OwnerRig& r) {
         r.activate();
         r.send(command_of(1));
         r.send(command_of(2));
         r.commands = {};
         r.park->signal();
       },
       5, "command producer closed"},
      {"reply consumer gone",
       [](OwnerRig& r) {
         r.replies = {};
         r.activate();
         r.send(command_of(1));
       },
       6, "reply consumer closed/exhausted"},
      {"receive step error",
       [](OwnerRig& r) {
         r.args.hooks.receive = [](rtc::IoOwner&) -> std::expected<bool, std::string> {
           return std::unexpected(std::string("source capture authority ended"));
         };
       },
       3, "source capture authority ended"},
      {"retirement failed after a clean loop",
       [](OwnerRig& r) {
         r.args.hooks.retire =
             [](rtc::IoOwner&) -> std::expected<rtc::OwnerRetirement, std::string> {
           return std::unexpected(std::string("original pool witness retained"));
         };
       },
       4, "original pool witness retained"},
      {"a panic in the receive step",
       [](OwnerRig& r) {
         r.args.hooks.receive = [](rtc::IoOwner&) -> std::expected<bool, std::string> {
           throw std::runtime_error("boom");
         };
       },
       8, "owner panicked; no native retirement proof"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerRig rig;
    // Hooks are changed before the start, ring actions after the readiness report.
    const bool before_start = std::string(c.name).starts_with("receive") ||
                              std::string(c.name).starts_with("retirement") ||
                              std::string(c.name).starts_with("a panic");
    if (before_start) c.drive(rig);
    rig.start();
    ASSERT_TRUE(rig.ready());
    if (before_start) {
      ASSERT_TRUE(rig.runtime->start_running());
      rig.activate();
      if (c.stage == 4) {
        ASSERT_TRUE(rig.eventually([&] { return rig.receives.load() > 0; }));
      }
    } else {
      c.drive(rig);
    }
    if (c.stage == 5 && std::string(c.name).starts_with("queued")) {
      // GO only now: the two commands were queued before the producer went.
      rig.runtime->start_running();
    }
    if (c.stage == 4) rig.control->stop.raise(), rig.park->signal();
    auto report = rig.exit.get();
    EXPECT_EQ(report.stage, c.stage);
    EXPECT_EQ(report.failure.value_or(""), c.failure);
    EXPECT_EQ(rig.runtime->state(), rtc::RunState::Stopping) << "the owner stopped alone";
    EXPECT_TRUE(rig.control->stop.raised());
    EXPECT_EQ(report.retirement.has_value(), c.stage != 8);
    if (std::string(c.name).starts_with("queued")) {
      EXPECT_EQ(report.commands_claimed, 2u);
    }
    if (c.stage == 1) {
      ASSERT_TRUE(report.unconsumed_grant) << "the second grant is handed back";
      EXPECT_TRUE(report.grant_consumed);
    }
    if (c.stage == 6) {
      EXPECT_TRUE(report.pending_reply.has_value());
    }
  }
}

TEST(OwnerLoop, StartupWaitAndReadinessRing) {
  {
    // Stop raised while the preparation is not acknowledged: no readiness report.
    OwnerRig rig;
    std::atomic<int> services{0};
    rig.args.hooks.callback_owner_service = [&](rtc::IoOwner&) -> std::expected<bool, std::string> {
      ++services;
      return false;
    };
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return services.load() > 2; }));
    auto report = rig.finish();
    EXPECT_EQ(report.stage, 0);
    EXPECT_EQ(report.failure.value_or(""), "startup stopped before preparation acknowledgement");
    EXPECT_EQ(rig.readiness.try_pop().kind, rtc::SpscPopKind::Closed);
    EXPECT_TRUE(report.retirement.has_value());
  }
  {
    // The supervisor gone before the report: stage 5.
    OwnerRig rig;
    rig.readiness = {};
    rig.start();
    auto report = rig.exit.get();
    EXPECT_EQ(report.stage, 5);
    EXPECT_EQ(report.failure.value_or(""), "readiness consumer closed");
    EXPECT_EQ(rig.runtime->state(), rtc::RunState::Stopping);
  }
  {
    // A pool the budget refuses ends the owner before its state exists.
    OwnerRig rig;
    rig.args.descriptor.pool_bytes -= 1;
    rig.start();
    auto report = rig.exit.get();
    EXPECT_EQ(report.stage, 0);
    EXPECT_EQ(report.failure.value_or(""), "packet pool budget");
    EXPECT_FALSE(report.retirement.has_value());
  }
  {
    // A checker attachment without its identity.
    OwnerRig rig;
    rig.args.descriptor.checker_attachment.emplace_back();
    rig.args.descriptor.checker_runtime_identity = 0;
    rig.start();
    auto report = rig.exit.get();
    EXPECT_EQ(report.failure.value_or(""), "invalid checker owner geometry");
    EXPECT_FALSE(report.retirement.has_value());
  }
}

TEST(OwnerLoop, SnapshotRepliesCarryTimingOnlyWhenSwitchedOn) {
  for (const char* value : {"1", "true", "01", "1 "}) {
    SCOPED_TRACE(value);
    OwnerRig rig;
    rig.args.hooks.apply_command = {};  // the built-in snapshot
    rig.args.hooks.getenv = [value](const char*) -> const char* { return value; };
    rig.start();
    ASSERT_TRUE(rig.ready());
    rig.activate();
    ASSERT_TRUE(rig.next_reply());
    rig.send(command_of(rtc::kLocalSnapshotCommand));
    auto snapshot = rig.next_reply();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->kind, rtc::kLocalSnapshotReply);
    EXPECT_EQ(snapshot->timing != nullptr, std::string(value) == "1");
    if (snapshot->timing) {
      EXPECT_TRUE(snapshot->timing->enabled);
      EXPECT_GT(snapshot->timing->phases[0].calls, 0u) << "loop spans before the command";
    }
    // Another kind without a handler answers "unavailable", the owner goes on.
    rig.send(command_of(9));
    auto other = rig.next_reply();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, rtc::kOwnerCommandUnavailableReply);
    EXPECT_EQ(other->words[0], 9u);
    EXPECT_EQ(rig.finish().stage, 0);
  }
}

TEST(OwnerLoop, CommandTags) {
  EXPECT_EQ(rtc::owner_command_tag(22), 1);
  EXPECT_EQ(rtc::owner_command_tag(13), 2);
  EXPECT_EQ(rtc::owner_command_tag(5), 3);
}

}  // namespace
