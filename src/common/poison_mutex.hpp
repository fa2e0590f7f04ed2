// A mutex that owns the data it protects and remembers a holder that failed: when an exception
// leaves the scope of a guard, the lock is marked poisoned and every later locker is told, so it
// takes its "unavailable" path instead of trusting half-updated state. Also the error constructors
// for such a lock and for error types that carry nothing but their sentence.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace common {

template <class T>
class PoisonMutex;

// The held lock. Unlocks when dropped; when it is dropped by an exception that started after the
// lock was taken, it poisons the mutex first.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard(PoisonGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        exceptions_at_lock_(other.exceptions_at_lock_) {}
  PoisonGuard& operator=(PoisonGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
      exceptions_at_lock_ = other.exceptions_at_lock_;
    }
    return *this;
  }
  ~PoisonGuard() { unlock(); }

  T& operator*() const { return mutex_->data_; }
  T* operator->() const { return &mutex_->data_; }

 private:
  friend class PoisonMutex<T>;

  explicit PoisonGuard(PoisonMutex<T>& mutex)
      : mutex_(&mutex), exceptions_at_lock_(std::uncaught_exceptions()) {}

  void unlock() noexcept {
    if (mutex_ == nullptr) return;
    // A guard taken while already unwinding poisons only for a newer exception.
    if (std::uncaught_exceptions() > exceptions_at_lock_) {
      mutex_->poisoned_.store(true, std::memory_order_relaxed);
    }
    mutex_->mutex_.unlock();
    mutex_ = nullptr;
  }

  PoisonMutex<T>* mutex_;
  int exceptions_at_lock_;
};

// The answer of a lock whose previous holder failed: holds the lock all the same, for callers
// that read through.
template <class T>
class PoisonError {
 public:
  explicit PoisonError(PoisonGuard<T> guard) : guard_(std::move(guard)) {}

  PoisonGuard<T>& guard() { return guard_; }
  PoisonGuard<T> into_guard() && { return std::move(guard_); }

 private:
  PoisonGuard<T> guard_;
};

template <class T>
using LockResult = std::expected<PoisonGuard<T>, PoisonError<T>>;

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T data) : data_(std::move(data)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks for the lock; an error (still holding the lock) when it is poisoned.
  LockResult<T> lock() {
    mutex_.lock();
    return checked(PoisonGuard<T>(*this));
  }
  // nullopt when another holder has the lock now; otherwise as lock().
  std::optional<LockResult<T>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return checked(PoisonGuard<T>(*this));
  }
  // The lock whether poisoned or not, for readers that accept what a failed holder left.
  PoisonGuard<T> lock_even_if_poisoned() {
    mutex_.lock();
    return PoisonGuard<T>(*this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  friend class PoisonGuard<T>;

  LockResult<T> checked(PoisonGuard<T> guard) {
    if (is_poisoned()) return std::unexpected(PoisonError<T>(std::move(guard)));
    return guard;
  }

  std::mutex mutex_;
  // Changed only by the holder of mutex_; atomic so is_poisoned() may peek without it.
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// Takes the lock, or, when a previous holder failed while holding it, releases it again at once
// (poisoning it again when this thread is itself failing) and gives an error of kind Other with
// `message`; the protected state is not touched.
template <class T>
IoResult<PoisonGuard<T>> lock_or_poisoned_error(PoisonMutex<T>& mutex, std::string_view message) {
  auto locked = mutex.lock();
  if (locked) return std::move(*locked);
  { PoisonGuard<T> released = std::move(locked.error()).into_guard(); }
  return io_failure(other_io_error(message));
}

// An error type without data: its message is its sentence and its diagnostic form is the single
// word "Invalid".
class UnitErrorDetail final : public IoErrorDetail {
 public:
  explicit UnitErrorDetail(std::string_view sentence) : sentence_(sentence) {}

  std::string message() const override { return sentence_; }
  std::string diagnostic() const override { return "Invalid"; }

 private:
  std::string sentence_;
};

// An input/output error of kind Other carrying a data-less error with `sentence`.
IoError unit_io_error(std::string_view sentence);

}  // namespace common
