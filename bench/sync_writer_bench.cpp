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

bench_support::WriterRun run_sync_source(const std::string& root, std::uint64_t seconds,
                                         std::uint32_t segment_seconds, int index) {
  bench_support::WriterRun out;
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
  out.latency_ns.reserve(blocks);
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
    out.latency_ns.push_back(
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
  const std::uint64_t file_bytes = segment_seconds * 48000 * kChannels * 3 + 44;
  bench_support::run_writers_against_fio(
      state, base, sources, seconds, segment_seconds, file_bytes, kBlockBytes,
      [&](const std::string& root, int index) {
        return run_sync_source(root, seconds, segment_seconds, index);
      },
      "block");
}

BENCHMARK(BM_SyncWriterAgainstFio)
    ->ArgsProduct({{1, 4}, {60, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace sync_writer_bench
