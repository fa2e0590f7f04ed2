// The socket owner's optional measurements: the timing of one sampled receive visit and the
// totals it adds to. They cost one pointer test when off; everything belongs to the owner thread
// and saturates instead of wrapping.
#pragma once

#include <time.h>

#include <cstdint>

namespace rtc {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A monotonic instant for a stopwatch, in nanoseconds.
inline std::uint64_t stopwatch_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// One timed receive visit; every accumulator in nanoseconds.
struct VisitTiming {
  std::uint64_t authority = 0;
  std::uint64_t claim = 0;
  std::uint64_t receive = 0;
  std::uint64_t delivery = 0;
  std::uint64_t free_slot_probe = 0;
  std::uint64_t engine_tick = 0;
  std::uint64_t software_meter = 0;
  std::uint64_t merged_owner = 0;
  std::uint64_t start = 0;  // the visit's start instant; 0 for an untimed visit
};

// Adds the time since `start` to an accumulator, saturating; nothing for an untimed start.
inline void add_elapsed(std::uint64_t& accumulator, std::uint64_t start) {
  if (start == 0) return;
  const std::uint64_t now = stopwatch_now_ns();
  accumulator = saturating_add(accumulator, now >= start ? now - start : 0);
}

}  // namespace rtc
