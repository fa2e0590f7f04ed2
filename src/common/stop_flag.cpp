// Stop flags, notifiers and release guards: the notifier's wake and wait, and the one-byte state
// change that release guards of an execution record perform.
#include "common/stop_flag.hpp"

#include <algorithm>

namespace common {

void Notifier::notify_all() noexcept {
  std::vector<std::pair<CallbackId, Callback>> due;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    due.swap(callbacks_);
  }
  woken_.notify_all();
  // Outside the lock: a callback may register again or wake another notifier.
  for (auto& [id, callback] : due) callback();
}

bool Notifier::take_pending() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

void Notifier::wait(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
}

bool Notifier::wait_for(std::uint64_t seen, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return woken_.wait_for(lock, timeout,
                         [&] { return generation_.load(std::memory_order_relaxed) != seen; });
}

std::optional<Notifier::CallbackId> Notifier::on_wake(std::uint64_t seen, Callback callback) {
  {
    std::lock_guard lock(mutex_);
    if (generation_.load(std::memory_order_relaxed) == seen) {
      const CallbackId id = next_callback_id_++;
      callbacks_.emplace_back(id, std::move(callback));
      return id;
    }
  }
  callback();
  return std::nullopt;
}

bool Notifier::cancel_wake(CallbackId id) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(callbacks_.begin(), callbacks_.end(),
                                  [id](const auto& entry) { return entry.first == id; });
  if (found == callbacks_.end()) return false;
  callbacks_.erase(found);
  return true;
}

void compare_and_set_each(std::atomic<std::uint8_t>& state,
                          std::initializer_list<std::uint8_t> from, std::uint8_t to) noexcept {
  for (const std::uint8_t expected_state : from) {
    std::uint8_t expected = expected_state;
    state.compare_exchange_strong(expected, to, std::memory_order_acq_rel,
                                  std::memory_order_acquire);
  }
}

}  // namespace common
