// Validated clock readings and the bracketed host clock sample. The reading order is written
// once (as templates over a reader) so that the process default reads clock_gettime directly
// and an injected source sees exactly the same sequence of calls.
#include "common/clock.hpp"

#include <limits>

namespace common {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

class SystemClockSource final : public ClockSource {
 public:
  int read(ClockId clock, timespec* out) override {
    return ::clock_gettime(system_clock_id(clock), out);
  }
};

struct DirectReader {
  int operator()(ClockId clock, timespec* out) const {
    return ::clock_gettime(system_clock_id(clock), out);
  }
};

struct SourceReader {
  ClockSource& source;
  int operator()(ClockId clock, timespec* out) const { return source.read(clock, out); }
};

template <class Reader>
std::optional<std::uint64_t> read_clock(const Reader& reader, ClockId clock) {
  timespec ts{};
  int rc = reader(clock, &ts);
  return validated_clock_ns(rc, ts);
}

template <class Reader>
std::optional<RawClockPair> read_pair(const Reader& reader) {
  auto uptime = read_clock(reader, ClockId::Uptime);
  if (!uptime) return std::nullopt;
  auto monotonic = read_clock(reader, ClockId::Monotonic);
  if (!monotonic) return std::nullopt;
  return RawClockPair{*uptime, *monotonic};
}

template <class Reader>
std::expected<HostClockSample, ClockSampleFailure> sample(const Reader& reader) {
  static constexpr ClockId kOrder[] = {ClockId::Uptime, ClockId::Monotonic, ClockId::Wall,
                                       ClockId::Monotonic, ClockId::Uptime};
  std::uint64_t readings[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    auto ns = read_clock(reader, kOrder[i]);
    if (!ns) return std::unexpected(ClockSampleFailure::RestartClockUnqualified);
    readings[i] = *ns;
  }
  HostClockSample s{readings[0], readings[1], readings[2], readings[3], readings[4]};
  if (!is_qualified_host_clock_sample(s))
    return std::unexpected(ClockSampleFailure::RestartClockUnqualified);
  return s;
}

}  // namespace

ClockSource& system_clock_source() {
  static SystemClockSource source;
  return source;
}

clockid_t system_clock_id(ClockId clock) {
  switch (clock) {
    case ClockId::Uptime:
      return CLOCK_MONOTONIC;
    case ClockId::Monotonic:
      return CLOCK_BOOTTIME;
    case ClockId::Wall:
      break;
  }
  return CLOCK_REALTIME;
}

std::optional<std::uint64_t> validated_clock_ns(int rc, const timespec& ts) {
  if (rc != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0 ||
      static_cast<std::uint64_t>(ts.tv_nsec) >= kNanosPerSecond)
    return std::nullopt;
  std::uint64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ts.tv_sec), kNanosPerSecond, &ns))
    return std::nullopt;
  if (__builtin_add_overflow(ns, static_cast<std::uint64_t>(ts.tv_nsec), &ns)) return std::nullopt;
  return ns;
}

bool is_qualified_host_clock_sample(const HostClockSample& s) {
  if (s.uptime_before_ns == 0 || s.monotonic_before_ns == 0 || s.wall_ns == 0) return false;
  if (s.uptime_after_ns < s.uptime_before_ns ||
      s.uptime_after_ns - s.uptime_before_ns > kClockBracketLimitNs)
    return false;
  if (s.monotonic_after_ns < s.monotonic_before_ns ||
      s.monotonic_after_ns - s.monotonic_before_ns > kClockBracketLimitNs)
    return false;
  if (s.monotonic_before_ns < s.uptime_before_ns) return false;
  std::uint64_t floor =
      s.uptime_after_ns > kClockBracketLimitNs ? s.uptime_after_ns - kClockBracketLimitNs : 0;
  return s.monotonic_after_ns >= floor;
}

std::optional<std::uint64_t> uptime_raw_ns() {
  return read_clock(DirectReader{}, ClockId::Uptime);
}

std::optional<std::uint64_t> uptime_raw_ns(ClockSource& source) {
  return read_clock(SourceReader{source}, ClockId::Uptime);
}

std::optional<RawClockPair> read_raw_clock_pair() {
  return read_pair(DirectReader{});
}

std::optional<RawClockPair> read_raw_clock_pair(ClockSource& source) {
  return read_pair(SourceReader{source});
}

std::expected<HostClockSample, ClockSampleFailure> sample_host_clocks() {
  return sample(DirectReader{});
}

std::expected<HostClockSample, ClockSampleFailure> sample_host_clocks(ClockSource& source) {
  return sample(SourceReader{source});
}

std::int64_t wall_clock_unix_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t seconds = ts.tv_sec;
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace common
