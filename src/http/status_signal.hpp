// The change signal: a saturating 64-bit revision joined to a single wake-up. A producer changes
// its state first, then bumps; a consumer waits, wakes, compares the revision with the one it last
// acted on and re-reads the state. A bump wakes the longest-waiting task, or stores one wake-up
// when none waits; it never allocates and takes the waiting list's lock only when a task waits,
// so real-time threads may bump. Tasks wait through `http::changed` (http/api_async.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace http {

inline constexpr std::uint64_t kSaturatedRevision = ~std::uint64_t{0};

class StatusSignal {
 public:
  // A place in the waiting list, owned by the waiting task's adaptor. `wake` runs on the bumping
  // thread after the waiter has been taken off the list; it must only hand the wake-up over.
  struct Waiter {
    void (*wake)(Waiter& waiter) noexcept = nullptr;
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    bool queued = false;
  };

  StatusSignal() = default;
  // A signal that starts at the given revision.
  explicit StatusSignal(std::uint64_t revision) : revision_(revision) {}
  StatusSignal(const StatusSignal&) = delete;
  StatusSignal& operator=(const StatusSignal&) = delete;

  // Raises the revision by one unless it is saturated (release ordering), then wakes one waiter
  // or stores one wake-up. The wake-up happens also when the revision was already saturated.
  void bump_and_notify() noexcept;
  // The revision, read with acquire ordering.
  std::uint64_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }
  bool is_saturated() const noexcept { return revision() == kSaturatedRevision; }

  // For wait adaptors: consumes a stored wake-up (true) or queues the waiter at the back of the
  // list (false).
  bool take_or_enqueue(Waiter& waiter) noexcept;
  // Takes a queued waiter off the list: false when a bump already took it (its wake is on the
  // way and the adaptor must let it arrive).
  bool cancel(Waiter& waiter) noexcept;

 private:
  enum : std::uint8_t { kEmpty, kNotified, kWaiting };

  void notify_one() noexcept;

  std::atomic<std::uint64_t> revision_{0};
  // kWaiting only while the list holds a waiter; changed to or from kWaiting under mutex_.
  std::atomic<std::uint8_t> state_{kEmpty};
  std::mutex mutex_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

using SharedStatusSignal = std::shared_ptr<StatusSignal>;

inline SharedStatusSignal make_status_signal() {
  return std::make_shared<StatusSignal>();
}

// The consumer rule: changed when the revision moved from the recorded one, or is saturated
// (after saturation every check reads as a change, so none is lost).
bool has_changed(const StatusSignal& signal, std::uint64_t recorded) noexcept;

}  // namespace http
