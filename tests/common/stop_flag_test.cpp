#include "common/stop_flag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace common {
namespace {

// Only a safety net against a hang; every wait below ends by a wake long before it.
constexpr std::chrono::seconds kSafetyTimeout{30};

TEST(StopFlagTest, RaiseClearAndClaim) {
  StopFlag flag;
  EXPECT_FALSE(flag.is_set());
  flag.raise();
  EXPECT_TRUE(flag.is_set());
  EXPECT_TRUE(flag.is_set_unordered());
  flag.clear();
  EXPECT_FALSE(flag.is_set());

  EXPECT_TRUE(flag.try_claim());
  EXPECT_FALSE(flag.try_claim());
  EXPECT_TRUE(flag.is_set());
}

TEST(NotifierTest, WakeReachesEveryWaitingThread) {
  Notifier notifier;
  const std::uint64_t seen = notifier.generation();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (notifier.wait_for(seen, kSafetyTimeout)) woken.fetch_add(1);
    });
  }
  notifier.notify_all();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_NE(notifier.generation(), seen);
}

TEST(NotifierTest, WakeBeforeTheWaitIsNotLost) {
  Notifier notifier;
  const std::uint64_t seen = notifier.generation();
  notifier.notify_all();
  notifier.wait(seen);  // returns at once: the generation already moved on
  EXPECT_FALSE(notifier.wait_for(notifier.generation(), std::chrono::milliseconds(1)));
}

TEST(NotifierTest, PendingMarkIsSetByEachWakeAndTakenOnce) {
  Notifier notifier;
  EXPECT_FALSE(notifier.take_pending());
  notifier.notify_all();
  notifier.notify_all();
  EXPECT_TRUE(notifier.take_pending());
  EXPECT_FALSE(notifier.take_pending());
}

TEST(NotifierTest, CallbacksRunOnceOnTheNextWake) {
  Notifier notifier;
  int runs = 0;
  const auto id = notifier.on_wake(notifier.generation(), [&] { ++runs; });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(runs, 0);
  notifier.notify_all();
  EXPECT_EQ(runs, 1);
  notifier.notify_all();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(notifier.cancel_wake(*id));
}

TEST(NotifierTest, CallbackForAPassedGenerationRunsAtOnce) {
  Notifier notifier;
  const std::uint64_t seen = notifier.generation();
  notifier.notify_all();
  int runs = 0;
  EXPECT_FALSE(notifier.on_wake(seen, [&] { ++runs; }).has_value());
  EXPECT_EQ(runs, 1);
}

TEST(NotifierTest, CancelledCallbackDoesNotRun) {
  Notifier notifier;
  int runs = 0;
  const auto id = notifier.on_wake(notifier.generation(), [&] { ++runs; });
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(notifier.cancel_wake(*id));
  notifier.notify_all();
  EXPECT_EQ(runs, 0);
}

TEST(NotifierTest, CallbackMayRegisterAgainFromInsideTheWake) {
  Notifier notifier;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    notifier.on_wake(notifier.generation(), again);
  };
  notifier.on_wake(notifier.generation(), again);
  notifier.notify_all();
  notifier.notify_all();
  EXPECT_EQ(runs, 2);
}

// The flag blocks of a fleet transfer: the work's cancellation state and the stream's state.
struct CancelState {
  StopFlag cancel;
};
struct StreamState {
  StopFlag stop;
  Notifier notifier;
};
struct TransferRefs {
  std::shared_ptr<CancelState> work;
  std::shared_ptr<StreamState> stream;
};

// Flags first, wake last: a woken waiter must find the flags raised.
constexpr auto kStopTransferStream = [](TransferRefs& refs) noexcept {
  refs.work->cancel.raise();
  refs.stream->stop.raise();
  refs.stream->notifier.notify_all();
};

TEST(ReleaseGuardTest, ArmedStreamGuardWakesAWaitingThreadThatSeesTheStop) {
  auto work = std::make_shared<CancelState>();
  auto stream = std::make_shared<StreamState>();
  auto guard = make_release_guard<ReleaseCondition::WhileArmed>(TransferRefs{work, stream},
                                                                kStopTransferStream);

  std::promise<void> waiting;
  bool woken = false;
  bool saw_stop = false;
  std::thread handler([&] {
    // The stream handler's loop: read the generation, check the flag, then wait.
    for (;;) {
      const std::uint64_t seen = stream->notifier.generation();
      if (stream->stop.is_set()) break;
      if (!woken) waiting.set_value();
      woken = stream->notifier.wait_for(seen, kSafetyTimeout);
      if (!woken) return;
    }
    saw_stop = true;
  });
  waiting.get_future().wait();
  guard.release();
  handler.join();

  EXPECT_TRUE(woken);
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(work->cancel.is_set());
  EXPECT_FALSE(guard.holds());
}

TEST(ReleaseGuardTest, ArmedStreamGuardResumesARegisteredTask) {
  auto work = std::make_shared<CancelState>();
  auto stream = std::make_shared<StreamState>();
  bool saw_stop = false;
  {
    auto guard = make_release_guard<ReleaseCondition::WhileArmed>(TransferRefs{work, stream},
                                                                  kStopTransferStream);
    stream->notifier.on_wake(stream->notifier.generation(),
                             [&] { saw_stop = stream->stop.is_set(); });
  }
  EXPECT_TRUE(saw_stop);
}

TEST(ReleaseGuardTest, DisarmedCancelGuardLeavesTheFlagAsItWas) {
  struct Case {
    bool flag_before;
    bool disarm;
    bool flag_after;
  };
  const Case cases[] = {
      {false, false, true},
      {false, true, false},
      {true, true, true},
  };
  for (const Case& c : cases) {
    auto work = std::make_shared<CancelState>();
    if (c.flag_before) work->cancel.raise();
    {
      auto guard = make_release_guard<ReleaseCondition::WhileArmed>(
          work, [](std::shared_ptr<CancelState>& w) noexcept { w->cancel.raise(); });
      if (c.disarm) guard.disarm();
    }
    EXPECT_EQ(work->cancel.is_set(), c.flag_after)
        << "before=" << c.flag_before << " disarm=" << c.disarm;
  }
}

struct ExecutionState {
  std::atomic<std::uint8_t> state{0};
};

constexpr auto kSettleExecution = [](std::shared_ptr<ExecutionState>& execution) noexcept {
  compare_and_set_each(execution->state, {3, 4}, 6);
};

TEST(ReleaseGuardTest, ExecutionGuardMovesOnlyStatesThreeAndFourToSix) {
  struct Case {
    std::uint8_t before;
    bool finished;
    std::uint8_t after;
  };
  const Case cases[] = {
      {3, false, 6}, {4, false, 6}, {5, false, 5}, {6, false, 6},
      {0, false, 0}, {3, true, 3},  {4, true, 4},
  };
  for (const Case& c : cases) {
    auto execution = std::make_shared<ExecutionState>();
    execution->state.store(c.before);
    {
      auto guard =
          make_release_guard<ReleaseCondition::UnlessFinished>(execution, kSettleExecution);
      if (c.finished) guard.mark_finished();
    }
    EXPECT_EQ(execution->state.load(), c.after)
        << "before=" << int{c.before} << " finished=" << c.finished;
  }
}

TEST(ReleaseGuardTest, ReleasedClaimLetsTheNextClaimSucceed) {
  auto claim = make_stop_flag();
  ASSERT_TRUE(claim->try_claim());
  {
    auto guard = make_release_guard(claim, [](SharedStopFlag& flag) noexcept { flag->clear(); });
    EXPECT_FALSE(claim->try_claim());
  }
  EXPECT_TRUE(claim->try_claim());
}

TEST(ReleaseGuardTest, ActsExactlyOnceWhileItStillHoldsItsReferences) {
  auto block = make_stop_flag();
  std::weak_ptr<StopFlag> watch = block;
  int actions = 0;
  long holders_during_action = 0;
  auto act = [&actions, &holders_during_action, watch](SharedStopFlag& held) noexcept {
    if (held) ++actions;
    holders_during_action = watch.use_count();
  };
  auto guard = make_release_guard(std::move(block), act);

  auto moved = std::move(guard);
  EXPECT_FALSE(guard.holds());
  guard.release();  // a moved-from guard does nothing
  EXPECT_EQ(actions, 0);

  moved.release();
  moved.release();
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(holders_during_action, 1);  // the guard's own reference, dropped after the action
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(moved.holds());
}

TEST(ReleaseGuardTest, MoveAssignmentReleasesTheGuardItReplaces) {
  auto first = make_stop_flag();
  auto second = make_stop_flag();
  auto raise = [](SharedStopFlag& flag) noexcept { flag->raise(); };
  auto guard = make_release_guard(first, raise);
  guard = make_release_guard(second, raise);
  EXPECT_TRUE(first->is_set());
  EXPECT_FALSE(second->is_set());
  guard.release();
  EXPECT_TRUE(second->is_set());
}

}  // namespace
}  // namespace common
