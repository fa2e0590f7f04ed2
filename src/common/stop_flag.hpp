// Stop flags, notifiers and release guards: how an owner tells work on another thread or task to
// end. The worker reads its flag between steps and ends by itself; a release guard held by the
// owner raises the flag when the owner goes away, whether it finished, failed or was abandoned.
// Flags are raised with release stores and read with acquire loads, so a reader that sees a raised
// flag also sees every write the raiser made before raising it. No flag takes a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace common {

// An atomic boolean shared by reference counting between an owner and its worker; starts clear.
class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  void raise() { set_.store(true, std::memory_order_release); }
  void clear() { set_.store(false, std::memory_order_release); }
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // For a poller that only decides whether to keep waiting: orders no other memory.
  bool is_set_unordered() const { return set_.load(std::memory_order_relaxed); }
  // Takes a single-flight claim: true when this call moved the flag from clear to raised. Only
  // the claimant clears it again.
  bool try_claim() {
    bool expected = false;
    return set_.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                        std::memory_order_acquire);
  }

 private:
  std::atomic<bool> set_{false};
};

using SharedStopFlag = std::shared_ptr<StopFlag>;

inline SharedStopFlag make_stop_flag() {
  return std::make_shared<StopFlag>();
}

// A wake-all primitive shared with a flag. Waking it sets its pending mark, starts a new
// generation and wakes every thread waiting at that moment, then runs the one-shot callbacks
// registered for the generation that ended (an asynchronous task registers one that resumes it).
// A waiter reads generation() before it checks its condition and waits for the generation to
// move on, so a wake that lands between the check and the wait is not lost.
class Notifier {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Callbacks run on the calling thread after the internal lock is released; they must not throw.
  void notify_all() noexcept;

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Clears the pending mark; true when a wake had set it since the last call.
  bool take_pending();

  // Blocks until the generation differs from `seen`.
  void wait(std::uint64_t seen);
  // As wait, for at most `timeout`; false when the time passed with no wake.
  bool wait_for(std::uint64_t seen, std::chrono::nanoseconds timeout);

  // Runs `callback` once, on the first wake after generation `seen`. When that wake has already
  // happened it runs at once on this thread and nothing is registered (nullopt).
  std::optional<CallbackId> on_wake(std::uint64_t seen, Callback callback);
  // Drops a registered callback; false when it has already run or is being run.
  bool cancel_wake(CallbackId id);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
  // Written only under mutex_; read without it by pollers.
  std::atomic<std::uint64_t> generation_{0};
  CallbackId next_callback_id_ = 0;
  // Few entries: one per task waiting on this notifier.
  std::vector<std::pair<CallbackId, Callback>> callbacks_;
};

using SharedNotifier = std::shared_ptr<Notifier>;

inline SharedNotifier make_notifier() {
  return std::make_shared<Notifier>();
}

// When a release guard performs its action.
enum class ReleaseCondition : std::uint8_t {
  Always,
  WhileArmed,      // the guard has an armed bit; a disarmed guard skips its action
  UnlessFinished,  // the guard has a finished bit; a finished guard skips its action
};

// Holds shared references (`Refs`: a shared pointer, or a struct of them, to flag blocks) and runs
// `action(refs)` exactly once when released, explicitly or by destruction; then the references
// are given up by moving them out, so the flag blocks outlive the action. A moved-from or default
// guard holds nothing and does nothing. The action must not throw.
template <class Refs, class Action, ReleaseCondition Condition = ReleaseCondition::Always>
requires std::invocable<Action&, Refs&> && std::move_constructible<Refs>
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  ReleaseGuard(Refs refs, Action action)
      : refs_(std::move(refs)), holds_(true), action_(std::move(action)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ReleaseGuard(ReleaseGuard&& other) noexcept
      : refs_(std::move(other.refs_)),
        holds_(std::exchange(other.holds_, false)),
        action_(std::move(other.action_)),
        armed_(other.armed_),
        finished_(other.finished_) {}
  ReleaseGuard& operator=(ReleaseGuard&& other) noexcept {
    if (this != &other) {
      release();
      refs_ = std::move(other.refs_);
      holds_ = std::exchange(other.holds_, false);
      action_ = std::move(other.action_);
      armed_ = other.armed_;
      finished_ = other.finished_;
    }
    return *this;
  }
  ~ReleaseGuard() { release(); }

  void release() noexcept {
    if (!holds_) return;
    holds_ = false;
    if (armed_ && !finished_) action_(refs_);
    // Gives the references up now: moved into a temporary that ends here.
    [[maybe_unused]] Refs dropped(std::move(refs_));
  }

  void arm() requires(Condition == ReleaseCondition::WhileArmed) { armed_ = true; }
  void disarm() requires(Condition == ReleaseCondition::WhileArmed) { armed_ = false; }
  void mark_finished() requires(Condition == ReleaseCondition::UnlessFinished) { finished_ = true; }

  bool holds() const { return holds_; }
  // The held references; only while holds().
  Refs& refs() { return refs_; }
  const Refs& refs() const { return refs_; }

 private:
  // Moved-from once released: shared pointers in it are then empty.
  Refs refs_{};
  bool holds_ = false;
  Action action_{};
  bool armed_ = true;
  bool finished_ = false;
};

template <ReleaseCondition Condition = ReleaseCondition::Always, class Refs, class Action>
ReleaseGuard<Refs, Action, Condition> make_release_guard(Refs refs, Action action) {
  return ReleaseGuard<Refs, Action, Condition>(std::move(refs), std::move(action));
}

// Compare-and-set of a one-byte state to `to` from each value of `from` in turn (acquire-release);
// each step succeeds only when the state holds that value, every other state is left as it is.
void compare_and_set_each(std::atomic<std::uint8_t>& state,
                          std::initializer_list<std::uint8_t> from, std::uint8_t to) noexcept;

}  // namespace common
