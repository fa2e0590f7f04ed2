// Throughput of the synchronous PCM writer against fio writing the same files: the workload of
// the asynchronous writer's benchmark (S sources of 48 kHz x 8 channels of L24, 1 ms blocks,
// segments of 60 s or 2 s), each source on its own writer thread with its own sealed finalizer.
// fio writes the same number of files of the same size with the same block size and an fsync at
// close. Reported: the writer's bytes per second, fio's, their ratio (the goal is at least 0.9)
// and the writer's block latency (p99 and max).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/writer.hpp"
#include "logger/writer_finalizer.hpp"
#include "recording_quota/ledger.hpp"
#include "fio_reference.hpp"

namespace sync_writer_bench {

constexpr std::uint64_t kChannels = 8;
constexpr std::uint64_t kFramesPerBlock = 48;
constexpr std::uint64_t kBlockBytes = kFramesPerBlock * kChannels * 3;

struct SyncSourceRun {
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> block_ns;
  bool ok = false;
};

SyncSourceRun run_sync_source(const std::string& root, std::uint64_t seconds,
                              std::uint32_t segment_seconds, int index) {
  SyncSourceRun out;
  recording_quota::InstalledLedger ledger(std::make_shared<recording_quota::QuotaLedger>());
  const std::string source = "bench-" + std::to_string(index);
  logger::LoggerWriter writer;
  writer.root_settings.enabled = true;
  writer.root_settings.output_path = root;
  writer.root_settings.source_ids = {source};
  writer.root_settings.segment_seconds = segment_seconds;
  writer.writer_session = fmt::format("{:032x}", index + 1);
  writer.archive_owner = "fedcba9876543210fedcba9876543210";
  auto finalizer = logger::start_sealed_finalizer(2, 4);
  if (!finalizer) return out;
  writer.finalizer = *finalizer;
  const std::vector<std::uint8_t> pcm(kBlockBytes, 0x55);
  const std::uint64_t blocks = seconds * 1000;
  out.block_ns.reserve(blocks);
  for (std::uint64_t k = 0; k < blocks; ++k) {
    logger::PcmBlock block;
    block.producer = "run-1";
    block.samples = pcm;
    block.block_sequence = k + 1;
    block.first_sample_position = k * kFramesPerBlock;
    block.frames = kFramesPerBlock;
    block.channels = kChannels;
    block.sample_rate = 48000;
    block.is_24bit = true;
    if (k % 100 == 0) logger::take_sealed_completions(writer);
    const auto start = std::chrono::steady_clock::now();
    auto written = logger::write_block(writer, source, source, block, std::nullopt, std::nullopt);
    if (!written && written.error().kind() == common::IoErrorKind::WouldBlock) {
      logger::wait_sealed_idle(writer);
      written = logger::write_block(writer, source, source, block, std::nullopt, std::nullopt);
    }
    out.block_ns.push_back(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
    if (!written) return out;
    out.bytes += kBlockBytes;
  }
  for (const auto& c : logger::wait_sealed_idle(writer))
    if (!c.result) return out;
  if (!logger::finalise_all(writer)) return out;
  out.ok = true;
  return out;
}

void BM_SyncWriterAgainstFio(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const auto segment_seconds = static_cast<std::uint32_t>(state.range(1));
  const std::uint64_t seconds = 60;
  const std::string base = "/tmp/tolvane-sync-writer-bench";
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
    std::vector<SyncSourceRun> runs(static_cast<std::size_t>(sources));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < sources; ++i)
      threads.emplace_back(
          [&, i] { runs[i] = run_sync_source(roots[i], seconds, segment_seconds, i); });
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
      latencies.insert(latencies.end(), r.block_ns.begin(), r.block_ns.end());
    }
    std::sort(latencies.begin(), latencies.end());
    writer_rate = static_cast<double>(total) / elapsed;
    p99 = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    worst = static_cast<double>(latencies.back()) / 1000.0;
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const std::uint64_t files = seconds / segment_seconds;
    const std::uint64_t file_bytes = segment_seconds * 48000 * kChannels * 3 + 44;
    fio_rate =
        bench_support::fio_write_bytes_per_second(base, sources, files, file_bytes, kBlockBytes);
    std::filesystem::remove_all(base);
  }
  state.counters["writer_MBps"] = writer_rate / 1e6;
  state.counters["fio_MBps"] = fio_rate / 1e6;
  state.counters["ratio"] = fio_rate > 0 ? writer_rate / fio_rate : 0;
  state.counters["block_p99_us"] = p99;
  state.counters["block_max_us"] = worst;
}

BENCHMARK(BM_SyncWriterAgainstFio)
    ->ArgsProduct({{1, 4}, {60, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace sync_writer_bench
