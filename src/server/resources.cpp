// The resource document. A process counts as measured once its counters were read and checked;
// its RSS or CPU value may still be missing. CPU values need a baseline of the same process (same
// start time) from the previous call, so a restarted or reused process ID starts afresh.
#include "server/resources.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace server {

namespace {

constexpr std::string_view kResourceScope = "backend_and_supplied_engine_processes";
constexpr std::string_view kRssAccounting =
    "sum of process RSS; shared pages may be counted more than once";
constexpr std::string_view kCpuUnits = "cores (1.0 = one fully used CPU core)";

std::string_view read_error_reason(platform::ProcessReadError error) {
  switch (error) {
    case platform::ProcessReadError::NotFound:
      return "not_found";
    case platform::ProcessReadError::PermissionDenied:
      return "permission_denied";
    case platform::ProcessReadError::InvalidData:
      return "invalid_data";
    case platform::ProcessReadError::Unavailable:
      break;
  }
  return "unavailable";
}

nlohmann::json unavailable_entry(pid_t pid, std::string_view reason) {
  return nlohmann::json{{"pid", pid}, {"reason", reason}};
}

}  // namespace

ResourceSampler make_resource_sampler() {
  ResourceSampler sampler;
  sampler.backend_pid = ::getpid();
  if (const std::uint64_t page = platform::page_size_bytes(); page != 0) sampler.rss_scale = page;
  sampler.ticks_per_second = platform::clock_ticks_per_second();
  return sampler;
}

nlohmann::json sample_resources(ResourceSampler& sampler, std::span<const pid_t> engine_pids,
                                std::uint64_t sample_ns) {
  const std::size_t requested = engine_pids.size();
  const std::size_t omitted = requested > kMaxChildPids ? requested - kMaxChildPids : 0;
  std::set<pid_t> pids{sampler.backend_pid};
  pids.insert(engine_pids.begin(), engine_pids.begin() + (requested - omitted));

  std::map<pid_t, ResourceBaseline> next_baseline;
  nlohmann::json processes = nlohmann::json::array();
  nlohmann::json unavailable = nlohmann::json::array();
  std::uint64_t sampled = 0;
  std::uint64_t rss_sum = 0;
  bool rss_summed = false;
  double cpu_sum = 0;
  std::uint64_t cpu_sampled = 0;
  // Linear in the processes, at most 257.
  for (pid_t pid : pids) {
    if (pid <= 0) {
      unavailable.push_back(unavailable_entry(pid, "invalid_data"));
      continue;
    }
    auto usage = sampler.read(pid);
    if (!usage) {
      unavailable.push_back(unavailable_entry(pid, read_error_reason(usage.error())));
      continue;
    }
    if (sampler.ticks_per_second == 0 || usage->start_ticks == 0 || usage->ended) {
      unavailable.push_back(unavailable_entry(pid, "invalid_data"));
      continue;
    }
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(usage->user_ticks) + usage->system_ticks;
    const unsigned __int128 cpu_wide = ticks * 1'000'000'000u / sampler.ticks_per_second;
    if (cpu_wide > std::numeric_limits<std::uint64_t>::max()) {
      unavailable.push_back(unavailable_entry(pid, "invalid_data"));
      continue;
    }
    const auto cpu_ns = static_cast<std::uint64_t>(cpu_wide);

    nlohmann::json rss = nullptr;
    std::uint64_t resident = 0;
    if (!sampler.rss_scale ||
        __builtin_mul_overflow(usage->resident_pages, *sampler.rss_scale, &resident)) {
      unavailable.push_back(unavailable_entry(pid, "rss_unavailable"));
    } else {
      rss = resident;
      std::uint64_t sum = 0;
      if (__builtin_add_overflow(rss_sum, resident, &sum)) {
        unavailable.push_back(unavailable_entry(pid, "rss_overflow"));
      } else {
        rss_sum = sum;
        rss_summed = true;
      }
    }

    nlohmann::json cores = nullptr;
    const auto old = sampler.baseline.find(pid);
    if (sampler.cpu_scale && *sampler.cpu_scale != 0 && old != sampler.baseline.end() &&
        old->second.start_ticks == usage->start_ticks && sample_ns > old->second.sample_ns &&
        cpu_ns >= old->second.cpu_ns) {
      const double value = static_cast<double>(cpu_ns - old->second.cpu_ns) * 1e9 /
                           static_cast<double>(*sampler.cpu_scale) /
                           static_cast<double>(sample_ns - old->second.sample_ns);
      cores = value;
      cpu_sum += value;
      ++cpu_sampled;
    }
    const bool has_cpu = !cores.is_null();
    processes.push_back({{"cpu_cores", std::move(cores)},
                         {"cpu_status", has_cpu ? "available" : "baseline_or_reset"},
                         {"pid", pid},
                         {"role", pid == sampler.backend_pid ? "backend" : "engine"},
                         {"rss_bytes", std::move(rss)}});
    next_baseline[pid] = ResourceBaseline{cpu_ns, usage->start_ticks, sample_ns};
    ++sampled;
  }
  sampler.baseline = std::move(next_baseline);

  const bool rss_complete = unavailable.empty() && omitted == 0 && sampler.rss_scale.has_value();
  const bool cpu_complete = sampled > 0 && rss_complete && cpu_sampled == sampled;
  nlohmann::json document = nlohmann::json::object();
  document["available"] = sampled > 0;
  document["scope"] = kResourceScope;
  document["monotonic_ns"] = sample_ns;
  document["requested_child_entries"] = requested;
  document["omitted_child_entries"] = omitted;
  document["max_child_pids"] = kMaxChildPids;
  document["sampled_processes"] = sampled;
  document["rss_bytes"] =
      sampler.rss_scale && sampled > 0 && rss_summed ? nlohmann::json(rss_sum) : nlohmann::json();
  document["rss_complete"] = rss_complete;
  document["rss_accounting"] = kRssAccounting;
  document["cpu_cores"] = cpu_sampled > 0 ? nlohmann::json(cpu_sum) : nlohmann::json();
  document["cpu_complete"] = cpu_complete;
  document["cpu_sampled_processes"] = cpu_sampled;
  document["cpu_units"] = kCpuUnits;
  document["partial"] = !cpu_complete;
  document["processes"] = std::move(processes);
  document["unavailable_processes"] = std::move(unavailable);
  document["temperatures"] = {
      {"available", false},
      {"reason", sampler.temperatures_unsupported ? "unsupported_platform" : "disabled"},
      {"zones", nlohmann::json::array()}};
  return document;
}

}  // namespace server
