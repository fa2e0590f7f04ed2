// Readings of the host's raw clocks in nanoseconds: the uptime clock (stops while the host
// sleeps; CLOCK_MONOTONIC on Linux), the monotonic clock (keeps counting through sleep;
// CLOCK_BOOTTIME) and the wall clock. Linux CLOCK_MONOTONIC_RAW is never used: paired with
// CLOCK_BOOTTIME it drifts under NTP and fakes a sleep. Everything here is stateless, takes no
// lock and allocates nothing; any thread may call it.
#pragma once

#include <time.h>

#include <cstdint>
#include <expected>
#include <optional>

namespace common {

enum class ClockId : std::uint8_t { Uptime, Monotonic, Wall };

// Where readings come from. The process default calls clock_gettime; tests script readings.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Fills *out like clock_gettime and returns its result (0 on success).
  virtual int read(ClockId clock, timespec* out) = 0;
};

// The clock_gettime source shared by the whole process.
ClockSource& system_clock_source();

// The system clock behind a clock identity.
clockid_t system_clock_id(ClockId clock);

struct RawClockPair {
  std::uint64_t uptime_ns = 0;
  std::uint64_t monotonic_ns = 0;
};

// Five readings, taken in declaration order: the wall reading is bracketed by the other two
// clocks on both sides.
struct HostClockSample {
  std::uint64_t uptime_before_ns = 0;
  std::uint64_t monotonic_before_ns = 0;
  std::uint64_t wall_ns = 0;
  std::uint64_t monotonic_after_ns = 0;
  std::uint64_t uptime_after_ns = 0;
};

// The recorder's reason for refusing a host clock sample; callers carry it in an
// input/output error of the kind "other".
enum class ClockSampleFailure : std::uint8_t { RestartClockUnqualified };

// Widest gap allowed between the two readings of one bracket.
inline constexpr std::uint64_t kClockBracketLimitNs = 2'000'000;

// The uptime clock without validation, for time stamps and elapsed time: a failed call gives 0
// and the arithmetic wraps. One system call, no indirection.
inline std::uint64_t uptime_raw_now_ns() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The nanoseconds of one reading, or nothing when it is not valid: the call failed, the
// seconds are negative, the nanoseconds are 1,000,000,000 or more, or the total overflows 64
// bits.
std::optional<std::uint64_t> validated_clock_ns(int rc, const timespec& ts);

// Whether a complete sample holds together: its first three readings are non-zero, each
// bracket is ordered and at most 2 ms wide, and the monotonic clock is not behind uptime.
bool is_qualified_host_clock_sample(const HostClockSample& sample);

// The uptime clock, validated.
std::optional<std::uint64_t> uptime_raw_ns();
std::optional<std::uint64_t> uptime_raw_ns(ClockSource& source);

// Uptime, then monotonic; a failed first reading ends it before the second.
std::optional<RawClockPair> read_raw_clock_pair();
std::optional<RawClockPair> read_raw_clock_pair(ClockSource& source);

// The bracketed sample that ties a recording occurrence to wall time. The first failed
// reading ends it; the clocks after that one are not read.
std::expected<HostClockSample, ClockSampleFailure> sample_host_clocks();
std::expected<HostClockSample, ClockSampleFailure> sample_host_clocks(ClockSource& source);

// Wall-clock Unix milliseconds for stored time stamps: 0 when the clock cannot be read or is
// before 1970, saturating at the largest signed value.
std::int64_t wall_clock_unix_ms();

}  // namespace common
