// The configuration commit gate: pins never wait, coexist with each other, fail while a commit
// holds or waits for the gate, and follow the committed revision.
#include "common/commit_gate.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

// Bounds the waits of these tests so that a leaked pin fails a test instead of hanging it.
constexpr auto kHangGuard = 10s;

// A commit to new_revision on its own thread. The gate is shared with the thread, so a commit
// left blocked by a faulty pin can be abandoned when a test fails.
class BackgroundCommit {
 public:
  BackgroundCommit(std::shared_ptr<ConfigCommitGate> gate, std::uint64_t new_revision) {
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    thread_ = std::thread([gate = std::move(gate), new_revision, done] {
      gate->lock_for_commit().set_revision(new_revision);
      done->set_value();
    });
  }
  ~BackgroundCommit() {
    if (finished_within(0s))
      thread_.join();
    else
      thread_.detach();
  }
  bool finished_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
  std::thread thread_;
};

TEST(ConfigCommitGate, WithoutRevisionEveryPinFails) {
  ConfigCommitGate gate;
  for (std::uint64_t revision : {0u, 1u, 42u}) EXPECT_FALSE(pin_config_revision(gate, revision));
}

TEST(ConfigCommitGate, PinsOfTheCurrentRevisionCoexist) {
  ConfigCommitGate gate(5);
  auto first = pin_config_revision(gate, 5);
  auto second = pin_config_revision(gate, 5);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->revision(), 5u);
  EXPECT_EQ(second->revision(), 5u);
  EXPECT_FALSE(pin_config_revision(gate, 4));
  EXPECT_FALSE(pin_config_revision(gate, 6));
}

TEST(ConfigCommitGate, PinFailsWhileACommitHoldsTheGate) {
  ConfigCommitGate gate(5);
  std::promise<void> holding;
  std::promise<void> finish;
  std::thread commit([&] {
    auto write = gate.lock_for_commit();
    holding.set_value();
    finish.get_future().wait();
    write.set_revision(6);
  });
  holding.get_future().wait();
  EXPECT_FALSE(pin_config_revision(gate, 5));
  EXPECT_FALSE(pin_config_revision(gate, 6));
  finish.set_value();
  commit.join();

  EXPECT_FALSE(pin_config_revision(gate, 5));
  auto pin = pin_config_revision(gate, 6);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->revision(), 6u);
}

TEST(ConfigCommitGate, WaitingCommitMakesNewPinsFailAndRunsOnceThePinsAreDropped) {
  auto gate = std::make_shared<ConfigCommitGate>(5);
  auto held = pin_config_revision(*gate, 5);
  ASSERT_TRUE(held);
  BackgroundCommit commit(gate, 6);

  // The commit is blocked behind the held pin; once it waits, a new pin must fail at once
  // instead of slipping in ahead of it.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard;
       !refused && std::chrono::steady_clock::now() < until;) {
    refused = !pin_config_revision(*gate, 5).has_value();
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(refused) << "a waiting commit never made pins fail";
  EXPECT_FALSE(commit.finished_within(0ms));

  held.reset();
  ASSERT_TRUE(commit.finished_within(kHangGuard));
  EXPECT_FALSE(pin_config_revision(*gate, 5));
  EXPECT_TRUE(pin_config_revision(*gate, 6));
}

TEST(ConfigCommitGate, MovedPinStillHoldsAndReleasesOnce) {
  auto gate = std::make_shared<ConfigCommitGate>(3);
  auto pin = pin_config_revision(*gate, 3);
  ASSERT_TRUE(pin);
  ConfigCommitPin moved = std::move(*pin);
  pin.reset();  // the moved-from pin releases nothing
  EXPECT_EQ(moved.revision(), 3u);

  auto other = pin_config_revision(*gate, 3);
  ASSERT_TRUE(other);
  moved = std::move(*other);  // releases the first read side, keeps the second
  other.reset();

  {
    BackgroundCommit commit(gate, 4);
    EXPECT_FALSE(commit.finished_within(50ms));
    { ConfigCommitPin drop = std::move(moved); }
    ASSERT_TRUE(commit.finished_within(kHangGuard));
  }
  EXPECT_TRUE(pin_config_revision(*gate, 4));
}

TEST(ConfigCommitGate, CommitThatThrowsPoisonsTheGate) {
  ConfigCommitGate gate(1);
  {
    auto write = gate.lock_for_commit();
    write.set_revision(2);
  }
  EXPECT_FALSE(gate.poisoned());
  EXPECT_TRUE(pin_config_revision(gate, 2));

  EXPECT_THROW(
      {
        auto write = gate.lock_for_commit();
        write.set_revision(3);
        throw std::runtime_error("commit failed half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(gate.poisoned());
  EXPECT_FALSE(pin_config_revision(gate, 2));
  EXPECT_FALSE(pin_config_revision(gate, 3));
}

// A commit run by a destructor while another exception unwinds the stack completes normally:
// only an exception that leaves the commit's own scope poisons the gate.
struct CommitOnUnwind {
  ConfigCommitGate& gate;
  ~CommitOnUnwind() {
    auto write = gate.lock_for_commit();
    write.set_revision(2);
  }
};

TEST(ConfigCommitGate, CommitDuringUnrelatedUnwindingDoesNotPoison) {
  ConfigCommitGate gate(1);
  try {
    CommitOnUnwind commit{gate};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(gate.poisoned());
  EXPECT_TRUE(pin_config_revision(gate, 2));
}

TEST(ConfigCommitGate, RefusalText) {
  EXPECT_EQ(kConfigPinRefused, "configuration commit is active or revision changed");
}

}  // namespace
}  // namespace common
