// The change signal's revision and single wake-up. The state word is Empty, Notified (one stored
// wake-up) or Waiting (the list holds waiters); a bump moves Empty to Notified without a lock and
// takes the lock only in Waiting. Every move into or out of Waiting happens under the lock, so a
// waiter that enqueues and a bump that stores a wake-up cannot both miss each other.
#include "http/status_signal.hpp"

namespace http {

void StatusSignal::bump_and_notify() noexcept {
  std::uint64_t r = revision_.load(std::memory_order_relaxed);
  while (true) {
    std::uint64_t n = r == kSaturatedRevision ? r : r + 1;
    if (revision_.compare_exchange_weak(r, n, std::memory_order_release, std::memory_order_relaxed))
      break;
  }
  notify_one();
}

void StatusSignal::notify_one() noexcept {
  std::uint8_t s = state_.load(std::memory_order_acquire);
  while (s != kWaiting) {
    // Empty becomes Notified; Notified stays (a stored wake-up is single).
    if (s == kNotified) return;
    if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return;
  }
  Waiter* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (head_ == nullptr) {
      // The last waiter left between the load and the lock.
      state_.store(kNotified, std::memory_order_release);
      return;
    }
    woken = head_;
    head_ = woken->next;
    if (head_ != nullptr)
      head_->prev = nullptr;
    else
      tail_ = nullptr;
    woken->next = woken->prev = nullptr;
    woken->queued = false;
    if (head_ == nullptr) state_.store(kEmpty, std::memory_order_release);
  }
  woken->wake(*woken);
}

bool StatusSignal::take_or_enqueue(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  std::uint8_t s = state_.load(std::memory_order_acquire);
  while (s != kWaiting) {
    if (s == kNotified) {
      if (state_.compare_exchange_weak(s, kEmpty, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return true;
      continue;
    }
    if (state_.compare_exchange_weak(s, kWaiting, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      break;
  }
  waiter.prev = tail_;
  waiter.next = nullptr;
  if (tail_ != nullptr)
    tail_->next = &waiter;
  else
    head_ = &waiter;
  tail_ = &waiter;
  waiter.queued = true;
  return false;
}

bool StatusSignal::cancel(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  if (!waiter.queued) return false;
  if (waiter.prev != nullptr)
    waiter.prev->next = waiter.next;
  else
    head_ = waiter.next;
  if (waiter.next != nullptr)
    waiter.next->prev = waiter.prev;
  else
    tail_ = waiter.prev;
  waiter.next = waiter.prev = nullptr;
  waiter.queued = false;
  if (head_ == nullptr) state_.store(kEmpty, std::memory_order_release);
  return true;
}

bool has_changed(const StatusSignal& signal, std::uint64_t recorded) noexcept {
  std::uint64_t now = signal.revision();
  return now != recorded || now == kSaturatedRevision;
}

}  // namespace http
