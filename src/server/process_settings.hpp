// Process-wide settings fixed once at start-up and read lock-free by any thread afterwards: the
// session I/O limit, the PCM checker thread count and the PCM ring duration (in 10 ms slots),
// plus the clock identity that names this boot's monotonic clock. A cell goes once from empty to
// filled and never changes again; changing a value takes a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace server {

// One write-once value. The first writer stores under the mutex; a concurrent writer waits for
// that store and then sees the cell filled. Readers take an acquire load and no lock.
template <class T>
class WriteOnceCell {
 public:
  std::optional<T> get() const {
    if (!filled_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }
  // Runs decide(current) under the cell's mutex: it gives the value to store (stored only when
  // the cell is empty), or an error that leaves the cell as it was.
  template <class Decide>
  auto fill(Decide decide) -> decltype(decide(std::optional<T>{})) {
    std::lock_guard lock(mutex_);
    auto decided = decide(get());
    if (decided && !filled_.load(std::memory_order_relaxed)) {
      value_ = *decided;
      filled_.store(true, std::memory_order_release);
    }
    return decided;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  T value_{};
};

// The session I/O limit: 0 to 256; with local audit a limit of 0 or 1 is stored as 1. Setting the
// stored value again succeeds.
std::expected<void, std::string> set_session_io_limit(WriteOnceCell<std::uint16_t>& cell,
                                                      std::uint16_t limit, bool local_audit);
// The PCM checker thread count: 1 to 64, set exactly once.
std::expected<void, std::string> set_pcm_checker_threads(WriteOnceCell<std::uint16_t>& cell,
                                                         std::uint16_t count);
// The PCM ring: 20 to 1000 ms in 10 ms steps, kept as a slot count; an equal value may be set
// again. Errors are of the invalid-input kind.
common::IoResult<void> set_pcm_ring_duration_ms(WriteOnceCell<std::uint64_t>& slots,
                                                std::uint64_t ms);
// The slot count; an empty cell is filled with 10 slots (100 ms) by this read.
std::uint64_t pcm_ring_duration_ticks(WriteOnceCell<std::uint64_t>& slots);

// The process's cells, through the rules above.
std::expected<void, std::string> set_session_io_limit(std::uint16_t limit, bool local_audit);
std::optional<std::uint16_t> session_io_limit();
std::expected<void, std::string> set_pcm_checker_threads(std::uint16_t count);
std::optional<std::uint16_t> pcm_checker_threads();
common::IoResult<void> set_pcm_ring_duration_ms(std::uint64_t ms);
std::uint64_t pcm_ring_duration_ms();
std::uint64_t pcm_ring_duration_ticks();

// Names the clock of every monotonic reading in documents; two readings compare only when both
// members are equal.
struct ClockIdentity {
  std::optional<std::string> boot_id;  // 36 characters, lower case, UUID form
  std::string monotonic_namespace;     // the process's time namespace, "time:[N]"
  bool operator==(const ClockIdentity&) const = default;
};

// The identity from the raw boot session text (the whole content of the boot id file, when it
// could be read) and the time namespace link (when it could be read). A boot id that is not
// exactly a UUID and its line end is left absent.
ClockIdentity make_clock_identity(std::optional<std::string_view> boot_id_file,
                                  std::optional<std::string_view> time_namespace_link);

// The process's identity, read from the system at the first call by any thread.
const ClockIdentity& process_clock_identity();

}  // namespace server
