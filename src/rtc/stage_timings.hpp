// The I/O owner's optional diagnostic timing record: per stage of a packet's analysis a call
// count and a total of elapsed nanoseconds, both saturating. Present only while the owner's
// timing diagnostics are on; it belongs to the calling owner thread and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace rtc {

enum class OwnerStage : std::uint8_t {
  SliceTotal,
  SourceSlice,
  AnalysisInit,
  MeterFeed,
  BlockTruePeaks,
  Statistics,
  Levels,
  RepeatedContent,
  ProgrammeSlices,
  ObservationBuild,
};
inline constexpr std::size_t kOwnerStageCount = 10;

struct OwnerStageTimings {
  struct Stage {
    std::uint64_t calls = 0;
    std::uint64_t ns = 0;
  };
  std::array<Stage, kOwnerStageCount> stages{};

  Stage& operator[](OwnerStage s) { return stages[static_cast<std::size_t>(s)]; }
};

// Monotonic clock in nanoseconds, for the start of a timed stage.
inline std::uint64_t owner_stage_clock_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Counts one call of the stage begun at start_ns; a clock that went backwards adds 0.
inline void add_owner_stage(OwnerStageTimings* timings, OwnerStage stage, std::uint64_t start_ns) {
  if (!timings) return;
  const std::uint64_t now = owner_stage_clock_ns();
  const std::uint64_t elapsed = now >= start_ns ? now - start_ns : 0;
  auto& s = (*timings)[stage];
  if (s.calls != UINT64_MAX) ++s.calls;
  s.ns = s.ns > UINT64_MAX - elapsed ? UINT64_MAX : s.ns + elapsed;
}

// A stage timer that is free when no record is given.
class OwnerStageTimer {
 public:
  OwnerStageTimer(OwnerStageTimings* timings, OwnerStage stage)
      : timings_(timings), stage_(stage), start_(timings ? owner_stage_clock_ns() : 0) {}
  ~OwnerStageTimer() { add_owner_stage(timings_, stage_, start_); }
  OwnerStageTimer(const OwnerStageTimer&) = delete;
  OwnerStageTimer& operator=(const OwnerStageTimer&) = delete;

 private:
  OwnerStageTimings* timings_;
  OwnerStage stage_;
  std::uint64_t start_;
};

}  // namespace rtc
