// A reader-writer lock that prefers writers, with a poisoned mark. glibc's default kind prefers
// readers: a steady stream of readers would keep a writer waiting for ever, and a reader that must
// not wait could still get in while a writer waits. Here, once a writer waits, new shared requests
// queue behind it and a non-blocking shared request fails. Leaving an exclusive guard's scope by
// an exception marks the lock poisoned; what the mark means is the owner's decision.
#pragma once

#include <pthread.h>

#include <atomic>
#include <optional>

namespace common {

class SharedRwGuard;
class ExclusiveRwGuard;

class WriterPreferringRwLock {
 public:
  WriterPreferringRwLock();
  ~WriterPreferringRwLock();
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  // Waits while a writer holds or awaits the lock.
  SharedRwGuard lock_shared();
  // Nothing when a writer holds or awaits the lock (or at the reader limit); never waits.
  std::optional<SharedRwGuard> try_lock_shared();
  // Waits for the readers now holding the lock; new readers wait from the moment this waits.
  ExclusiveRwGuard lock_exclusive();

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class SharedRwGuard;
  friend class ExclusiveRwGuard;

  pthread_rwlock_t lock_;
  std::atomic<bool> poisoned_{false};
};

class SharedRwGuard {
 public:
  SharedRwGuard(SharedRwGuard&& other) noexcept;
  SharedRwGuard& operator=(SharedRwGuard&& other) noexcept;
  SharedRwGuard(const SharedRwGuard&) = delete;
  SharedRwGuard& operator=(const SharedRwGuard&) = delete;
  ~SharedRwGuard();

 private:
  friend class WriterPreferringRwLock;
  explicit SharedRwGuard(WriterPreferringRwLock& lock) : lock_(&lock) {}
  void release() noexcept;

  WriterPreferringRwLock* lock_;
};

// The held exclusive side. Dropped by an exception that started after it was taken, it poisons
// the lock before unlocking.
class ExclusiveRwGuard {
 public:
  ExclusiveRwGuard(ExclusiveRwGuard&& other) noexcept;
  ExclusiveRwGuard& operator=(ExclusiveRwGuard&&) = delete;
  ExclusiveRwGuard(const ExclusiveRwGuard&) = delete;
  ExclusiveRwGuard& operator=(const ExclusiveRwGuard&) = delete;
  ~ExclusiveRwGuard();

 private:
  friend class WriterPreferringRwLock;
  explicit ExclusiveRwGuard(WriterPreferringRwLock& lock);

  WriterPreferringRwLock* lock_;
  int exceptions_on_entry_;
};

}  // namespace common
