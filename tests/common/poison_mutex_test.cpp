#include "common/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.hpp"

namespace common {
namespace {

struct Ledger {
  int entries = 0;
  int committed = 0;
};

// Leaves the ledger half-updated: the entry is counted, the commit never happens.
void fail_while_holding(PoisonMutex<Ledger>& mutex) {
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    ++(*guard)->entries;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutexTest, HealthyLockGivesTheDataAndUnlocksWhenDropped) {
  PoisonMutex<Ledger> mutex(Ledger{.entries = 2});
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->entries, 2);
    (**guard).committed = 2;
  }
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((**again)->committed, 2);
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutexTest, ExceptionLeavingTheGuardedScopePoisons) {
  PoisonMutex<Ledger> mutex;
  fail_while_holding(mutex);
  EXPECT_TRUE(mutex.is_poisoned());

  auto locked = mutex.lock();
  ASSERT_FALSE(locked.has_value());
  // A reader that accepts what the failed holder left sees the half-made update.
  EXPECT_EQ(locked.error().guard()->entries, 1);
  EXPECT_EQ(locked.error().guard()->committed, 0);
  {
    PoisonGuard<Ledger> through = std::move(locked.error()).into_guard();
    through->committed = 1;
  }
  EXPECT_TRUE(mutex.is_poisoned());  // reading through does not heal it
  EXPECT_EQ(mutex.lock_even_if_poisoned()->committed, 1);

  mutex.clear_poison();
  auto healed = mutex.lock();
  ASSERT_TRUE(healed.has_value());
  EXPECT_EQ((*healed)->entries, 1);
}

TEST(PoisonMutexTest, ExceptionsThatDoNotLeaveTheScopeDoNotPoison) {
  PoisonMutex<Ledger> mutex;
  // Thrown and caught inside the guarded scope.
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());

  // Locked and released whole by a destructor that runs while another exception unwinds.
  struct TouchesOnUnwind {
    PoisonMutex<Ledger>& mutex;
    ~TouchesOnUnwind() {
      auto guard = mutex.lock();
      if (guard) ++(*guard)->entries;
    }
  };
  try {
    TouchesOnUnwind touch{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(mutex.lock_even_if_poisoned()->entries, 1);
}

TEST(PoisonMutexTest, TryLockAnswersNothingWhileAnotherThreadHolds) {
  PoisonMutex<Ledger> mutex;
  auto held = mutex.lock();
  ASSERT_TRUE(held.has_value());
  bool busy = false;
  std::thread([&] { busy = !mutex.try_lock().has_value(); }).join();
  EXPECT_TRUE(busy);
}

TEST(PoisonMutexTest, TryLockReportsPoison) {
  PoisonMutex<Ledger> mutex;
  fail_while_holding(mutex);
  auto attempt = mutex.try_lock();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_FALSE(attempt->has_value());
}

TEST(PoisonMutexTest, ThreadEndedByAnExceptionPoisonsWhatItHeld) {
  PoisonMutex<Ledger> mutex;
  auto thread = start_thread({.name = "poison-holder"}, [&] {
    auto guard = mutex.lock();
    if (guard) ++(*guard)->entries;
    throw std::runtime_error("worker failed");
  });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join());
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(PoisonMutexTest, PoisonedLockGivesItsErrorAndIsFreeAgainAtOnce) {
  PoisonMutex<Ledger> mutex;
  {
    auto guard = lock_or_poisoned_error(mutex, "dormant occurrence state poisoned");
    ASSERT_TRUE(guard.has_value());
  }
  fail_while_holding(mutex);

  auto refused = lock_or_poisoned_error(mutex, "dormant occurrence state poisoned");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(refused.error().message(), "dormant occurrence state poisoned");

  bool free = false;
  std::thread([&] { free = mutex.try_lock().has_value(); }).join();
  EXPECT_TRUE(free);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_EQ(mutex.lock_even_if_poisoned()->entries, 1);
}

TEST(UnitErrorTest, PrintsItsSentenceWithKindOtherAndDiagnosticInvalid) {
  const std::vector<std::string> sentences = {
      "invalid finite PCM assembly metadata",  "invalid bounded PCM coverage",
      "Invalid bounded archive metadata",      "Invalid bounded PCM archive clip",
      "invalid bounded recorder observations",
  };
  for (const std::string& sentence : sentences) {
    const IoError error = unit_io_error(sentence);
    EXPECT_EQ(error.kind(), IoErrorKind::Other);
    EXPECT_EQ(error.message(), sentence);
    ASSERT_NE(error.detail(), nullptr);
    EXPECT_EQ(error.detail()->diagnostic(), "Invalid");
    EXPECT_EQ(error.diagnostic(), "Custom { kind: Other, error: Invalid }");
  }
}

}  // namespace
}  // namespace common
