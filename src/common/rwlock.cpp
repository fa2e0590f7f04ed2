// The writer-preferring reader-writer lock over pthread_rwlock of the kind
// PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP, the one glibc kind under which a waiting writer
// holds back new readers.
#include "common/rwlock.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

namespace common {

WriterPreferringRwLock::WriterPreferringRwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // A process-private rwlock does not fail to initialise on Linux; if it ever did, every later
  // use would be undefined, so stop here.
  if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringRwLock::~WriterPreferringRwLock() {
  pthread_rwlock_destroy(&lock_);
}

SharedRwGuard WriterPreferringRwLock::lock_shared() {
  // Fails only at the reader limit or with EDEADLK (this thread holds the exclusive side): a
  // programming fault either way.
  if (pthread_rwlock_rdlock(&lock_) != 0) std::abort();
  return SharedRwGuard(*this);
}

std::optional<SharedRwGuard> WriterPreferringRwLock::try_lock_shared() {
  // EBUSY while a writer holds or awaits the lock, EAGAIN at the reader limit.
  if (pthread_rwlock_tryrdlock(&lock_) != 0) return std::nullopt;
  return SharedRwGuard(*this);
}

ExclusiveRwGuard WriterPreferringRwLock::lock_exclusive() {
  return ExclusiveRwGuard(*this);
}

SharedRwGuard::SharedRwGuard(SharedRwGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

SharedRwGuard& SharedRwGuard::operator=(SharedRwGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

SharedRwGuard::~SharedRwGuard() {
  release();
}

void SharedRwGuard::release() noexcept {
  if (lock_ != nullptr) pthread_rwlock_unlock(&std::exchange(lock_, nullptr)->lock_);
}

ExclusiveRwGuard::ExclusiveRwGuard(WriterPreferringRwLock& lock)
    : lock_(&lock), exceptions_on_entry_(std::uncaught_exceptions()) {
  // Only EDEADLK (this thread holds the lock already) can fail here: a programming fault.
  if (pthread_rwlock_wrlock(&lock_->lock_) != 0) std::abort();
}

ExclusiveRwGuard::ExclusiveRwGuard(ExclusiveRwGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      exceptions_on_entry_(other.exceptions_on_entry_) {}

ExclusiveRwGuard::~ExclusiveRwGuard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_on_entry_)
    lock_->poisoned_.store(true, std::memory_order_release);
  pthread_rwlock_unlock(&lock_->lock_);
}

}  // namespace common
