// The reference the segment writer benchmarks compare with: fio writing the same number and size
// of files, one after another per job, each synced when it is closed; and the harness that runs
// a writer per source at once and then fio on the same files.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench_support {

// fio's write bandwidth in bytes per second for `files` files of `bytes` each, `jobs` at a time,
// written in blocks of `block_bytes`; 0 when fio did not run or gave no figure.
inline double fio_write_bytes_per_second(const std::string& dir, int jobs, std::uint64_t files,
                                         std::uint64_t bytes, std::uint64_t block_bytes) {
  const std::string command = fmt::format(
      "fio --name=segments --directory={} --rw=write --bs={} --filesize={} --nrfiles={} "
      "--file_service_type=sequential --numjobs={} --fsync_on_close=1 --ioengine=psync "
      "--group_reporting --output-format=json 2>/dev/null",
      dir, block_bytes, bytes, files, jobs);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("jobs") || parsed["jobs"].empty()) return 0;
  return parsed["jobs"][0]["write"]["bw_bytes"].get<double>();
}

// What one source's writer did: bytes written and the latency of each write call.
struct WriterRun {
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> latency_ns;
  bool ok = false;
};

using WriterSource = std::function<WriterRun(const std::string& root, int index)>;

// Runs `sources` writers at once, each in its own private directory under `base`, then fio on
// as many files of `file_bytes` as the writers made (`seconds` / `segment_seconds` each). Sets
// the counters writer_MBps, fio_MBps, ratio and `<latency>_p99_us` / `<latency>_max_us`.
inline void run_writers_against_fio(benchmark::State& state, const std::string& base, int sources,
                                    std::uint64_t seconds, std::uint64_t segment_seconds,
                                    std::uint64_t file_bytes, std::uint64_t block_bytes,
                                    const WriterSource& run_one, const std::string& latency) {
  double writer_rate = 0, fio_rate = 0, p99 = 0, worst = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(base);
    std::vector<std::string> roots;
    for (int i = 0; i < sources; ++i) {
      roots.push_back(base + "/source-" + std::to_string(i));
      std::filesystem::create_directories(roots.back());
      ::chmod(roots.back().c_str(), 0700);
    }
    ::chmod(base.c_str(), 0700);
    std::vector<WriterRun> runs(static_cast<std::size_t>(sources));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < sources; ++i)
      threads.emplace_back([&, i] { runs[i] = run_one(roots[i], i); });
    for (auto& t : threads) t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t total = 0;
    std::vector<std::uint64_t> latencies;
    for (const auto& r : runs) {
      if (!r.ok) {
        state.SkipWithError("the writer failed");
        return;
      }
      total += r.bytes;
      latencies.insert(latencies.end(), r.latency_ns.begin(), r.latency_ns.end());
    }
    std::sort(latencies.begin(), latencies.end());
    writer_rate = static_cast<double>(total) / elapsed;
    p99 = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    worst = static_cast<double>(latencies.back()) / 1000.0;
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    fio_rate = fio_write_bytes_per_second(base, sources, seconds / segment_seconds, file_bytes,
                                          block_bytes);
    std::filesystem::remove_all(base);
  }
  state.counters["writer_MBps"] = writer_rate / 1e6;
  state.counters["fio_MBps"] = fio_rate / 1e6;
  state.counters["ratio"] = fio_rate > 0 ? writer_rate / fio_rate : 0;
  state.counters[latency + "_p99_us"] = p99;
  state.counters[latency + "_max_us"] = worst;
}

}  // namespace bench_support
