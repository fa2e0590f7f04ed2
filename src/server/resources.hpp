// The process resource sampler of the capture runtime's parent side: memory and CPU of the server
// and of the engine processes it supervises, as one JSON document (the state's "resources").
// Only the baseline of CPU readings changes between calls; the sampler belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace server {

inline constexpr std::size_t kMaxChildPids = 256;
// The parent side samples at most this often (uptime clock).
inline constexpr std::uint64_t kResourceSampleIntervalNs = 1'000'000'000;

struct ResourceBaseline {
  std::uint64_t cpu_ns = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t sample_ns = 0;
};

using ProcessUsageReader =
    std::function<std::expected<platform::ProcessUsage, platform::ProcessReadError>(pid_t)>;

struct ResourceSampler {
  pid_t backend_pid = 0;
  // Bytes per unit of the resident counter (the page size); absent: RSS not measured.
  std::optional<std::uint64_t> rss_scale;
  // CPU time units per second of the converted counter (nanoseconds); absent or 0: no CPU.
  std::optional<std::uint64_t> cpu_scale = 1'000'000'000;
  std::map<pid_t, ResourceBaseline> baseline;
  bool temperatures_unsupported = true;
  // Clock ticks per second of the kernel's CPU counters; 0 makes every reading invalid.
  std::uint64_t ticks_per_second = 0;
  ProcessUsageReader read = platform::read_process_usage;
};

// A sampler for this process with the system's page size and tick rate.
ResourceSampler make_resource_sampler();

// The document for the engine processes given, sampled at `sample_ns` (uptime clock); replaces
// the baseline. Never fails: every problem is an entry of "unavailable_processes".
nlohmann::json sample_resources(ResourceSampler& sampler, std::span<const pid_t> engine_pids,
                                std::uint64_t sample_ns);

}  // namespace server
