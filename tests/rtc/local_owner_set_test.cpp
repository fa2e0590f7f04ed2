// The owner set on the control side: command pushes and their refusals, the all-owner
// activation with its grants handed back, the run flag's move to running on the last
// acknowledgement, stop; then real owner threads spawned from the runtime bounds.
#include "rtc/local_owner_set.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ptp_service.hpp"

namespace {

using namespace std::chrono_literals;

// An owner set without threads: the test holds the owners' ring ends.
struct BareOwners {
  rtc::OwnerSet set;
  std::vector<rtc::SpscConsumer<rtc::OwnerCommand>> commands;
  std::vector<rtc::SpscProducer<rtc::OwnerReply>> replies;

  explicit BareOwners(std::size_t n, std::uint64_t depth = 1) {
    set.runtime = *rtc::RuntimeTopology::make(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
      auto c = rtc::SpscRing::with_capacity<rtc::OwnerCommand>(depth);
      auto r = rtc::SpscRing::with_capacity<rtc::OwnerReply>(depth);
      rtc::OwnerHandle h;
      h.commands = std::move(c->producer);
      h.replies = std::move(r->consumer);
      h.control = std::make_shared<rtc::OwnerControl>();
      h.wake = std::make_shared<rtc::WakeSignal>();
      set.owners.push_back(std::move(h));
      commands.push_back(std::move(c->consumer));
      replies.push_back(std::move(r->producer));
    }
    set.activation_armed = true;
  }
  std::vector<std::shared_ptr<rtc::ActivationGrantList>> grants(std::size_t n) {
    std::vector<std::shared_ptr<rtc::ActivationGrantList>> g;
    for (std::size_t i = 0; i < n; ++i) {
      g.push_back(std::make_shared<rtc::ActivationGrantList>());
      g.back()->grants.push_back({"g" + std::to_string(i), "", i + 1});
    }
    return g;
  }
  void acknowledge(std::size_t i) {
    rtc::OwnerReply ack;
    ack.kind = rtc::kOwnerActivateKind;
    ASSERT_TRUE(replies[i].try_push(ack));
  }
};

TEST(OwnerSet, ActivationWithTheThirdRingFull) {
  BareOwners o(4);
  rtc::OwnerCommand filler;
  filler.kind = 1;
  ASSERT_TRUE(o.set.owners[2].commands.try_push(filler));
  auto grants = o.grants(4);
  const auto third = grants[2];
  const auto fourth = grants[3];
  auto out = rtc::activate_owners(o.set, o.set.runtime, 4, std::move(grants));
  EXPECT_FALSE(out.submitted);
  EXPECT_EQ(out.kind, rtc::ActivationRefusal::RingFull);
  EXPECT_EQ(out.served, 2u);
  EXPECT_EQ(out.failing_owner, 2u);
  EXPECT_EQ(out.failing_grant, third);
  ASSERT_EQ(out.unsent.size(), 1u);
  EXPECT_EQ(out.unsent[0], fourth);
  EXPECT_EQ(o.set.runtime->state(), rtc::RunState::Stopping);
  for (const auto& h : o.set.owners) EXPECT_TRUE(h.control->stop.raised());
  // The two served owners got their activation messages.
  for (std::size_t i : {0u, 1u}) {
    auto m = o.commands[i].try_pop();
    ASSERT_EQ(m.kind, rtc::SpscPopKind::Item);
    EXPECT_EQ(m.item->kind, rtc::kOwnerActivateKind);
    EXPECT_EQ(m.item->grants->grants[0].source_key, "g" + std::to_string(i));
  }
  // A second submission is not applicable.
  auto again = rtc::activate_owners(o.set, o.set.runtime, 4, o.grants(4));
  EXPECT_EQ(again.kind, rtc::ActivationRefusal::NotApplicable);
  EXPECT_EQ(again.unsent.size(), 4u);
}

TEST(OwnerSet, ActivationPreconditions) {
  struct Case {
    const char* name;
    std::function<void(BareOwners&)> change;
    std::size_t grants;
    rtc::ActivationRefusal kind;
  } cases[] = {
      {"three grants for four owners", [](BareOwners&) {}, 3,
       rtc::ActivationRefusal::NotApplicable},
      {"not armed", [](BareOwners& o) { o.set.activation_armed = false; }, 4,
       rtc::ActivationRefusal::NotApplicable},
      {"runtime no longer starting", [](BareOwners& o) { o.set.runtime->stop(); }, 4,
       rtc::ActivationRefusal::NotStarting},
      {"a consumer gone", [](BareOwners& o) { o.commands[1] = {}; }, 4,
       rtc::ActivationRefusal::RingClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareOwners o(4);
    c.change(o);
    auto out = rtc::activate_owners(o.set, o.set.runtime, 4, o.grants(c.grants));
    EXPECT_FALSE(out.submitted);
    EXPECT_EQ(out.kind, c.kind);
    const std::size_t back = out.unsent.size() + (out.failing_grant ? 1 : 0) + out.served;
    EXPECT_EQ(back, c.grants) << "every grant is accounted for";
  }
  // Another runtime record, even an equal one, is not the set's.
  BareOwners o(2);
  auto other = *rtc::RuntimeTopology::make(2, 1);
  EXPECT_EQ(rtc::activate_owners(o.set, other, 2, o.grants(2)).kind,
            rtc::ActivationRefusal::NotApplicable);
}

TEST(OwnerSet, LastAcknowledgementStartsTheRuntime) {
  BareOwners o(3);
  auto out = rtc::activate_owners(o.set, o.set.runtime, 3, o.grants(3));
  ASSERT_TRUE(out.submitted);
  EXPECT_EQ(o.set.runtime->state(), rtc::RunState::BeforeGo);
  for (auto& w : o.set.owners) w.wake->take_for(0ns);
  EXPECT_EQ(rtc::pop_owner_reply(o.set, 0).kind, rtc::SpscPopKind::Empty);
  o.acknowledge(0);
  o.acknowledge(1);
  EXPECT_EQ(rtc::pop_owner_reply(o.set, 0).reply->kind, rtc::kOwnerActivateKind);
  EXPECT_EQ(rtc::pop_owner_reply(o.set, 1).reply->kind, rtc::kOwnerActivateKind);
  EXPECT_EQ(o.set.runtime->state(), rtc::RunState::BeforeGo);
  o.acknowledge(2);
  EXPECT_TRUE(rtc::pop_owner_reply(o.set, 2).reply);
  EXPECT_EQ(o.set.runtime->state(), rtc::RunState::Running);
  for (auto& w : o.set.owners) EXPECT_EQ(w.wake->pending(), 1u) << "every owner woken";
  // A producer gone with nothing left: closed.
  o.replies[0] = {};
  EXPECT_EQ(rtc::pop_owner_reply(o.set, 0).kind, rtc::SpscPopKind::Closed);
}

TEST(OwnerSet, CommandPushes) {
  BareOwners o(4);
  ASSERT_TRUE(rtc::activate_owners(o.set, o.set.runtime, 4, o.grants(4)).submitted);
  rtc::OwnerCommand c;
  c.kind = 7;
  // Not running yet.
  EXPECT_EQ(rtc::send_owner_command(o.set, 3, c).outcome, rtc::OwnerPush::Refused);
  for (std::size_t i = 0; i < 4; ++i) {
    (void)o.commands[i].try_pop();
    o.acknowledge(i);
    (void)rtc::pop_owner_reply(o.set, i);
  }
  ASSERT_EQ(o.set.runtime->state(), rtc::RunState::Running);
  auto sent = rtc::send_owner_command(o.set, 3, c);
  EXPECT_EQ(sent.outcome, rtc::OwnerPush::Sent);
  EXPECT_FALSE(sent.command);
  EXPECT_EQ(o.set.owners[3].commands_sent, 1u);
  // Depth 1: the next is Full and comes back, nothing counted.
  auto full = rtc::send_owner_command(o.set, 3, c);
  EXPECT_EQ(full.outcome, rtc::OwnerPush::Full);
  ASSERT_TRUE(full.command);
  EXPECT_EQ(full.command->kind, 7u);
  EXPECT_EQ(o.set.owners[3].commands_sent, 1u);
  EXPECT_EQ(rtc::send_owner_command(o.set, 9, c).outcome, rtc::OwnerPush::Refused);
  o.set.owners[2].commands_sent = UINT64_MAX;
  EXPECT_EQ(rtc::send_owner_command(o.set, 2, c).outcome, rtc::OwnerPush::Exhausted);
  // Owner 1 stopping: owner 3 is refused too and receives nothing.
  (void)o.commands[3].try_pop();
  o.set.owners[1].control->stop.raise();
  EXPECT_EQ(rtc::send_owner_command(o.set, 3, c).outcome, rtc::OwnerPush::Refused);
  EXPECT_EQ(o.commands[3].try_pop().kind, rtc::SpscPopKind::Empty);
  // Stop twice: the second changes nothing visible.
  rtc::stop_owners(o.set);
  rtc::stop_owners(o.set);
  EXPECT_EQ(o.set.runtime->state(), rtc::RunState::Stopping);
  for (const auto& h : o.set.owners) EXPECT_TRUE(h.control->stop.raised());
}

TEST(OwnerSpawn, Bounds) {
  const rtc::OwnerSpawnBounds good{1, 4, 4, 8, 4'194'304, 0, 1'000'000};
  struct Case {
    const char* name;
    std::function<void(rtc::OwnerSpawnBounds&)> change;
    bool ok;
  } cases[] = {
      {"as given", [](auto&) {}, true},
      {"0 s and 1 ns", [](auto& b) { b.poll_nanoseconds = 1; }, true},
      {"0 s and 0 ns", [](auto& b) { b.poll_nanoseconds = 0; }, false},
      {"ring of 2^32", [](auto& b) { b.event_capacity = 4'294'967'296ULL; }, false},
      {"no stack", [](auto& b) { b.stack_bytes = 0; }, false},
      {"no lanes", [](auto& b) { b.lanes_per_owner = 0; }, false},
      {"footprint overflow", [](auto& b) { b.reply_capacity = 4'294'967'295ULL; }, true},
  };
  for (const Case& c : cases) {
    rtc::OwnerSpawnBounds b = good;
    c.change(b);
    auto checked = rtc::check_owner_spawn_bounds(b, 3);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "invalid or overflowed runtime bounds") << c.name;
    }
  }
  // The footprint multiplied by the pool count past 64 bits.
  rtc::OwnerSpawnBounds big = good;
  big.reply_capacity = big.command_capacity = big.event_capacity = 4'294'967'295ULL;
  EXPECT_FALSE(rtc::check_owner_spawn_bounds(big, 1ULL << 40));
  // A refused spawn leaves the run flag at stopping.
  auto runtime = *rtc::RuntimeTopology::make(1, 1);
  rtc::OwnerSpawnBounds none = good;
  none.poll_nanoseconds = 0;
  std::vector<rtc::OwnerDescriptor> pools(1);
  auto refused = rtc::spawn_io_owners(std::move(pools), none, runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(runtime->state(), rtc::RunState::Stopping);
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

TEST(OwnerSpawn, FourOwnersFromLaunchToTeardown) {
  const int fds_before = test_support::open_descriptor_count();
  {
    auto runtime = *rtc::RuntimeTopology::make(4, 1);
    std::vector<rtc::OwnerDescriptor> pools(4);
    for (auto& d : pools) {
      d.packet_slots = 8;
      d.datagram_bytes = 1500;
      d.pool_bytes = *rtc::packet_pool_bytes(8, 1500);
      d.publication_depth = 4;
    }
    const rtc::OwnerSpawnBounds bounds{1, 4, 4, 8, 4'194'304, 0, 1'000'000};
    auto spawn = rtc::spawn_io_owners(std::move(pools), bounds, runtime, {},
                                      [](const char*) -> const char* { return nullptr; });
    ASSERT_TRUE(spawn) << spawn.error();
    rtc::OwnerSet& set = spawn->set;
    // Readiness from every owner.
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<rtc::OwnerReadinessReport> r;
      for (int k = 0; k < 4000 && !r; ++k) {
        auto p = set.owners[i].readiness.try_pop();
        if (p.kind == rtc::SpscPopKind::Item) r = std::move(p.item);
        if (!r) std::this_thread::sleep_for(500us);
      }
      ASSERT_TRUE(r);
      EXPECT_EQ(r->owner, i);
    }
    const auto names = thread_names();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(names.contains("rtc-io-" + std::to_string(i))) << i;
    set.activation_armed = true;
    std::vector<std::shared_ptr<rtc::ActivationGrantList>> grants;
    for (int i = 0; i < 4; ++i) grants.push_back(std::make_shared<rtc::ActivationGrantList>());
    ASSERT_TRUE(rtc::activate_owners(set, runtime, 4, std::move(grants)).submitted);
    for (int k = 0; k < 4000 && runtime->state() != rtc::RunState::Running; ++k) {
      for (std::size_t i = 0; i < 4; ++i) (void)rtc::pop_owner_reply(set, i);
      std::this_thread::sleep_for(500us);
    }
    ASSERT_EQ(runtime->state(), rtc::RunState::Running);
    rtc::OwnerCommand snapshot;
    snapshot.kind = rtc::kLocalSnapshotCommand;
    EXPECT_EQ(rtc::send_owner_command(set, 2, snapshot).outcome, rtc::OwnerPush::Sent);
    rtc::stop_owners(set);
    for (std::size_t i = 0; i < 4; ++i) {
      auto report = set.owners[i].exit.get();
      EXPECT_EQ(report.owner, i);
      EXPECT_EQ(report.pass_through, i);
      EXPECT_EQ(report.stage, 0);
      ASSERT_TRUE(report.retirement && *report.retirement);
      EXPECT_TRUE((*report.retirement)->pool_returned);
      EXPECT_TRUE(set.owners[i].thread.join());
    }
  }
  EXPECT_EQ(test_support::open_descriptor_count(), fds_before)
      << "a descriptor stayed open after teardown";
}

}  // namespace
