// The writer-preferring reader-writer lock: a waiting writer holds back new readers (a try-read
// fails, a blocking read queues behind it), and an exception inside the exclusive side poisons.
#include "common/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls until pred holds or about five seconds passed.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(WriterPreferringRwLock, ReadersShareUntilAWriterWaits) {
  common::WriterPreferringRwLock lock;
  auto first = lock.lock_shared();
  // Readers share the lock while no writer is about.
  ASSERT_TRUE(lock.try_lock_shared().has_value());

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    auto exclusive = lock.lock_exclusive();
    writer_in = true;
  });
  // The writer blocks on the reader held here; from then on a try-read fails, which a
  // reader-preferring lock would grant.
  EXPECT_TRUE(eventually([&] { return !lock.try_lock_shared().has_value(); }));
  EXPECT_FALSE(writer_in.load());

  // A blocking reader queues behind the waiting writer: it gets in only after the writer left.
  std::atomic<bool> reader_saw_writer{false};
  std::thread late_reader([&] {
    auto shared = lock.lock_shared();
    reader_saw_writer = writer_in.load();
  });
  std::this_thread::sleep_for(20ms);
  { auto released = std::move(first); }
  writer.join();
  late_reader.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(reader_saw_writer.load());
  EXPECT_TRUE(lock.try_lock_shared().has_value());
  EXPECT_FALSE(lock.poisoned());
}

TEST(WriterPreferringRwLock, ExceptionInsideExclusivePoisons) {
  common::WriterPreferringRwLock lock;
  { auto clean = lock.lock_exclusive(); }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto exclusive = lock.lock_exclusive();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  // The lock itself was released: both sides can be taken again.
  EXPECT_TRUE(lock.try_lock_shared().has_value());
  { auto again = lock.lock_exclusive(); }
}

TEST(WriterPreferringRwLock, GuardTakenDuringUnwindingDoesNotPoison) {
  common::WriterPreferringRwLock lock;
  struct TakesLockInDestructor {
    common::WriterPreferringRwLock& lock;
    ~TakesLockInDestructor() { auto exclusive = lock.lock_exclusive(); }
  };
  try {
    TakesLockInDestructor cleanup{lock};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
}

}  // namespace
