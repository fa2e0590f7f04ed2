// Throughput of the asynchronous segment writer against fio writing the same files. S sources of
// 48 kHz x 8 channels of L24 each run their own writer shard (a writer thread and its
// "pcm-storage" thread) and stream 1 ms chunks as fast as they can into segments of 60 s (one
// full segment per source) or 2 s (thirty segments); fio then writes the same number of files of
// the same size with the same block size and an fsync at close. Reported: the writer's bytes
// per second, fio's, their ratio (the goal is at least 0.9) and the writer thread's chunk
// latency (p99 and max, which must stay flat while segments are synced and rolled).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/async_segment.hpp"
#include "logger/async_writer.hpp"
#include "recording_quota/ledger.hpp"
#include "fio_reference.hpp"

namespace {

constexpr std::uint64_t kChannels = 8;
constexpr std::uint64_t kFramesPerChunk = 48;
constexpr std::uint64_t kChunkBytes = kFramesPerChunk * kChannels * 3;

// One source: its own shard on its own directory, `seconds` of audio in segments of
// `segment_seconds`.
bench_support::WriterRun run_source(const std::string& root, std::uint64_t seconds,
                                    std::uint64_t segment_seconds, int index) {
  bench_support::WriterRun out;
  recording_quota::InstalledLedger ledger(std::make_shared<recording_quota::QuotaLedger>());
  logger::AsyncShard shard;
  logger::AsyncWriterSetup setup;
  setup.root_path = root;
  setup.writer_session = fmt::format("{:032x}", index + 1);
  setup.owner_session = "fedcba9876543210fedcba9876543210";
  setup.queue_depth = 8;
  setup.file_bound = 4;
  setup.deadline_sec = std::numeric_limits<std::int64_t>::max();
  setup.metadata_budget = std::make_shared<logger::BoundedBudget>(setup.owner_session, 1ULL << 40);
  setup.ring_budget = std::make_shared<logger::BoundedBudget>(setup.owner_session, 1ULL << 40);
  setup.data_budget = std::make_shared<logger::BoundedBudget>(setup.owner_session, 1ULL << 40);
  if (!logger::setup_async_writer(shard, setup)) return out;
  auto state = logger::async_write_state(shard, setup);
  state.segment_seconds = segment_seconds;
  const std::uint64_t chunks = seconds * 1000;
  out.latency_ns.reserve(chunks);
  std::vector<std::uint8_t> pcm(kChunkBytes, 0x55);
  for (std::uint64_t k = 0; k < chunks; ++k) {
    logger::PcmChunk chunk{"bench-" + std::to_string(index),
                           "run-1",
                           k * kFramesPerChunk,
                           k + 1,
                           kFramesPerChunk,
                           kChannels,
                           48000,
                           true,
                           1,
                           false,
                           {},
                           {}};
    if (!state.chunk_buffer) state.chunk_buffer.emplace();
    auto& buffer = *state.chunk_buffer;
    buffer.sequence = k + 1;
    buffer.first_sample_position = k * kFramesPerChunk;
    buffer.total_frames = kFramesPerChunk;
    buffer.channels = kChannels;
    buffer.bytes_per_sample = 3;
    if (buffer.bytes.size() != kChunkBytes) buffer.bytes = pcm;
    const auto start = std::chrono::steady_clock::now();
    if (!logger::write_chunk(state, chunk)) return out;
    out.latency_ns.push_back(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
    out.bytes += kChunkBytes;
  }
  std::vector<std::optional<logger::AsyncSegment>> open;
  if (state.segment) open.push_back(std::move(state.segment));
  state.segment.reset();
  if (logger::finalise_all(std::move(open), *state.lane, {}).error) return out;
  for (;;) {
    auto step = logger::shutdown_async_storage(shard, &state);
    if (!step) return out;
    if (*step == logger::ShutdownProgress::Done) break;
    std::this_thread::yield();
  }
  out.ok = true;
  return out;
}

void BM_AsyncWriterAgainstFio(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const std::uint64_t segment_seconds = static_cast<std::uint64_t>(state.range(1));
  const std::uint64_t seconds = 60;
  const std::string base = "/tmp/tolvane-async-writer-bench";
  const std::uint64_t file_bytes = segment_seconds * 48000 * kChannels * 3 + 44;
  bench_support::run_writers_against_fio(
      state, base, sources, seconds, segment_seconds, file_bytes, kChunkBytes,
      [&](const std::string& root, int index) {
        return run_source(root, seconds, segment_seconds, index);
      },
      "chunk");
}

BENCHMARK(BM_AsyncWriterAgainstFio)
    ->ArgsProduct({{1, 4}, {60, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
