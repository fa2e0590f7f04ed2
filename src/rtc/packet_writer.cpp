// The packet writer and the owned writer runs. Both walk the packet's frames once, collect the
// maximal runs of frames that carry audio (every frame for L16 and L24, the resolved frames for
// AM824) and copy each selected sample's audio bytes reversed: big-endian in, little-endian out.
#include "rtc/packet_writer.hpp"

#include <algorithm>
#include <bitset>
#include <limits>

#include "rtc/packet_pool.hpp"
#include "rtc/sample_extent.hpp"

namespace rtc {

namespace {

constexpr const char* kWriterExtentInvariant = "validated original sample extent";
constexpr const char* kWriterChunkInvariant = "prepared original chunk backing";

struct WriterRun {
  std::uint32_t first = 0;
  std::uint32_t frames = 0;
};

// The runs of a packet's audio frames, at most kOwnedChunkRuns + 1 (a 33rd run is reported as
// such); the frames skipped are counted as unresolved.
struct WriterRuns {
  std::array<WriterRun, kOwnedChunkRuns + 1> runs{};
  std::size_t count = 0;
  bool too_many = false;
  std::uint64_t unresolved = 0;
};

bool writer_frame_resolved(const NativePacketRecord& r, std::uint32_t frame) {
  return r.wire_format != 3 || ((r.am824_resolved_mask >> frame) & 1) != 0;
}

WriterRuns writer_collect_runs(const NativePacketRecord& r) {
  WriterRuns out;
  // Linear in the packet's frames (at most 480).
  for (std::uint32_t f = 0; f < r.frames; ++f) {
    if (!writer_frame_resolved(r, f)) {
      ++out.unresolved;
      continue;
    }
    if (out.count > 0) {
      WriterRun& last = out.runs[out.count - 1];
      if (last.first + last.frames == f) {
        ++last.frames;
        continue;
      }
    }
    if (out.count == out.runs.size()) {
      out.too_many = true;
      continue;
    }
    out.runs[out.count++] = WriterRun{f, 1};
  }
  return out;
}

bool writer_selection_valid(std::optional<std::span<const std::uint32_t>> selection,
                            std::uint32_t channels) {
  if (!selection) return true;
  std::bitset<64> seen;
  for (std::uint32_t c : *selection) {
    if (c >= channels || c >= 64 || seen.test(c)) return false;
    seen.set(c);
  }
  return true;
}

std::uint32_t writer_audio_bytes(const NativePacketRecord& r) {
  return r.wire_format == 1 ? 2 : 3;
}

// The admitted packet profiles of the writers. `frame_bound` is the owned writer's.
bool writer_profile_admitted(const NativePacketRecord& r) {
  const std::uint64_t frames = r.frames;
  const std::uint64_t channels = r.channels;
  if (r.wire_format == 3) {
    return r.sample_rate == 48'000 && (frames == 4 || frames == 6 || frames == 48) &&
           channels % 2 == 0 && channels >= 2 && channels <= 64 && frames * channels <= 360;
  }
  if (r.wire_format != 1 && r.wire_format != 2) return false;
  if (channels < 1 || channels > 64) return false;
  const std::uint64_t bytes = writer_audio_bytes(r) * channels * frames;
  switch (r.sample_rate) {
    case 44'100:
    case 48'000:
      if (frames != 6 && frames != 12 && frames != 24 && frames != 48 && frames != 64) return false;
      if (r.sample_rate == 48'000 && frames == 64) return channels <= 8;
      return bytes <= 1440;
    case 96'000:
      if (frames != 8 && frames != 12 && frames != 24 && frames != 48 && frames != 96) return false;
      return bytes <= 1440;
    default:
      return false;
  }
}

// Copies the selected samples of frames [first, first + frames) into `out`, audio bytes
// reversed; false when a position leaves the extent or the output.
bool writer_copy_run(const SampleExtent& extent, WriterRun run,
                     std::optional<std::span<const std::uint32_t>> selection,
                     std::span<std::uint8_t> out) {
  const NativePacketRecord& r = *extent.record;
  const std::uint32_t audio = r.audio_bytes;
  const std::uint32_t n = selection ? static_cast<std::uint32_t>(selection->size()) : r.channels;
  std::size_t at = 0;
  // Linear in run frames x output channels (at most 480 x 64).
  for (std::uint32_t f = run.first; f < run.first + run.frames; ++f) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t c = selection ? (*selection)[i] : i;
      const std::size_t from =
          std::size_t{f} * r.bytes_per_frame + std::size_t{c} * r.bytes_per_sample + r.audio_offset;
      if (from + audio > extent.length || at + audio > out.size()) return false;
      for (std::uint32_t b = 0; b < audio; ++b) out[at + b] = extent.payload[from + audio - 1 - b];
      at += audio;
    }
  }
  return at == out.size();
}

bool writer_source_id_valid(std::string_view id) {
  return !id.empty() && id.size() <= 256;
}

// The block's origin against its output and the block's own bounds.
bool writer_origin_valid(const WriterOutput& output, const WriterPcmBlock& block,
                         const NativePacketRecord& r, WriterRun run, std::string_view source_id) {
  if (output.programme) {
    const WriterProgramme& p = *output.programme;
    if (!writer_programme_valid(p) || p.source_id != source_id || p.channels != block.channels ||
        output.name != programme_output_name(p.source_id, p.mapping_name))
      return false;
  } else if (output.name != source_id) {
    return false;
  }
  const std::uint64_t frame_bytes = std::uint64_t{block.channels} * (block.bits24 ? 3 : 2);
  return r.frames != 0 && r.frames <= r.sample_rate / 100 &&
         std::uint64_t{run.first} + run.frames <= r.frames && writer_source_id_valid(source_id) &&
         (r.sample_rate == 44'100 || r.sample_rate == 48'000 || r.sample_rate == 96'000) &&
         block.channels <= 64 && block.samples.size() == std::uint64_t{run.frames} * frame_bytes;
}

bool writer_advance_progress(std::atomic<std::uint64_t>& ordinal) {
  std::uint64_t current = ordinal.load(std::memory_order_acquire);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return false;
  } while (!ordinal.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
  return true;
}

}  // namespace

std::string programme_output_name(std::string_view source_id, std::string_view mapping_name) {
  std::string name = "programme";
  name.push_back('\0');
  name.append(source_id);
  name.push_back('\0');
  name.append(mapping_name);
  return name;
}

bool writer_programme_valid(const WriterProgramme& p) {
  return writer_source_id_valid(p.source_id) && !p.mapping_name.empty() && p.channels >= 1 &&
         p.channels <= 64;
}

std::expected<WrittenCounts, WriteFailure> write_packet_samples(WriterOutput& output,
                                                                const WriteRequest& request) {
  if (request.scratch == nullptr) invariant_breach(kWriterScratchMissing);
  WrittenCounts counts;
  auto fail = [&counts](std::string text) {
    return std::unexpected(WriteFailure{std::move(text), counts});
  };
  if (request.lease == nullptr || request.record == nullptr) return fail(kWriterInvalidSamples);
  const NativePacketRecord& r = *request.record;
  std::vector<std::uint8_t>& scratch = *request.scratch;

  const std::uint64_t n = request.selection ? request.selection->size() : r.channels;
  const std::uint64_t audio = writer_audio_bytes(r);
  if (!writer_profile_admitted(r) ||
      n > std::numeric_limits<std::uint64_t>::max() / audio / r.frames ||
      r.frames > r.sample_rate / 100 || scratch.capacity() < std::uint64_t{r.frames} * n * audio)
    return fail(kWriterGeometry);
  auto extent = resolve_sample_extent(*request.lease, r);
  if (!extent) return fail(kWriterInvalidSamples);
  if (!writer_selection_valid(request.selection, r.channels)) return fail(kWriterInvalidSelection);

  const WriterRuns runs = writer_collect_runs(r);
  counts.unresolved_frames = runs.unresolved;
  const std::uint64_t frame_bytes = n * audio;
  bool first_block = true;
  for (std::size_t i = 0; i < runs.count; ++i) {
    const WriterRun run = runs.runs[i];
    scratch.clear();
    scratch.resize(std::size_t{run.frames} * frame_bytes);  // within capacity: no allocation
    if (!writer_copy_run(*extent, run, request.selection, scratch))
      invariant_breach(kWriterExtentInvariant);
    if (r.frames_before > std::numeric_limits<std::uint64_t>::max() - run.first)
      return fail(kWriterPositionOverflow);
    std::uint32_t mark = kBlockContinuous;
    if (first_block) {
      if (r.flags == kRecordAfterRestart && output.restart_pending) mark = kBlockRestart;
      output.restart_pending = false;
      first_block = false;
    }
    const WriterPcmBlock block{output.name,
                               r.packet_number,
                               r.frames_before + run.first,
                               run.frames,
                               static_cast<std::uint32_t>(n),
                               audio == 3,
                               r.sample_rate,
                               mark,
                               scratch,
                               r.ingress_time,
                               r.media_time};
    if (!writer_origin_valid(output, block, r, run, request.source_id))
      return fail(kWriterOriginMismatch);
    if (output.port == nullptr) return fail(kWriterOutputRefused);
    auto committed = output.port->commit_packet_write(block);
    if (!committed) return fail(std::move(committed.error()));
    if (*committed == 0) {
      if (!writer_advance_progress(output.progress_ordinal)) return fail(kWriterProgressExhausted);
    } else if (*committed != 1) {
      return fail(kWriterOutputRefused);
    }
    counts.frames += run.frames;
    counts.bytes += scratch.size();
    counts.blocks += 1;
    counts.next_frame = run.first + run.frames;
  }
  if (runs.count == 0) counts.next_frame = r.frames;
  return counts;
}

// ---------------------------------------------------------------------------------------
// Owned chunks

OwnedChunk prepare_owned_chunk(std::size_t capacity) {
  OwnedChunk chunk;
  chunk.buffer.reserve(capacity);
  chunk.runs.resize(kOwnedChunkRuns);
  return chunk;
}

std::expected<OwnedFormat, const char*> format_owned_chunk(
    OwnedChunk& chunk, const PacketLease& lease, const NativePacketRecord& r,
    std::optional<std::span<const std::uint32_t>> selection) {
  if (chunk.runs.size() != kOwnedChunkRuns) return std::unexpected(kOwnedNotPrepared);
  auto extent = resolve_sample_extent(lease, r);
  if (!extent) return std::unexpected(extent.error());
  if (!writer_profile_admitted(r) || !writer_selection_valid(selection, r.channels))
    return std::unexpected(kOwnedProfile);

  const std::uint64_t n = selection ? selection->size() : r.channels;  // at most 64 here
  const std::uint64_t audio = writer_audio_bytes(r);
  if (n > std::numeric_limits<std::uint64_t>::max() / audio)
    return std::unexpected(kOwnedStrideOverflow);
  const std::uint64_t frame_bytes = n * audio;
  if (frame_bytes != 0 && r.frames > std::numeric_limits<std::uint64_t>::max() / frame_bytes)
    return std::unexpected(kOwnedFormatOverflow);
  const std::uint64_t frame_bound =
      (r.wire_format == 3 || (r.sample_rate == 48'000 && r.frames == 64)) ? 480
                                                                          : r.sample_rate / 100;
  if (r.frames > frame_bound || chunk.buffer.capacity() < r.frames * frame_bytes ||
      r.frames_before > std::numeric_limits<std::uint64_t>::max() - r.frames)
    return std::unexpected(kOwnedWholePacketBound);

  const WriterRuns runs = writer_collect_runs(r);
  if (runs.too_many) return std::unexpected(kOwnedRunBound);
  std::array<OwnedRunSlot, kOwnedChunkRuns> slots{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < runs.count; ++i) {
    const WriterRun run = runs.runs[i];
    const std::uint64_t length = run.frames * frame_bytes;
    slots[i] =
        OwnedRunSlot{true, r.packet_number, run.first, run.frames, r.frames_before + run.first,
                     n,    audio,           total,     length};
    total += length;
  }

  chunk.buffer.clear();
  chunk.buffer.resize(total);  // within the reserved capacity
  for (std::size_t i = 0; i < runs.count; ++i) {
    const OwnedRunSlot& slot = slots[i];
    if (!writer_copy_run(*extent, runs.runs[i], selection,
                         std::span(chunk.buffer).subspan(slot.offset, slot.length)))
      invariant_breach(kWriterExtentInvariant);
  }
  if (chunk.runs.size() != kOwnedChunkRuns) invariant_breach(kWriterChunkInvariant);
  std::copy(slots.begin(), slots.end(), chunk.runs.begin());
  chunk.run_count = runs.count;
  chunk.current_run = 0;
  return OwnedFormat{runs.count, runs.unresolved};
}

std::span<const std::uint8_t> chunk_run_bytes(const OwnedChunk& chunk) {
  if (chunk.run_count == 0) return chunk.buffer;
  auto run = chunk_run(chunk, chunk.current_run);
  if (!run) return {};
  return run->second;
}

std::optional<std::pair<OwnedRunSlot, std::span<const std::uint8_t>>> chunk_run(
    const OwnedChunk& chunk, std::size_t index) {
  if (index >= chunk.run_count || index >= chunk.runs.size() || !chunk.runs[index].present)
    return std::nullopt;
  const OwnedRunSlot& slot = chunk.runs[index];
  if (slot.offset > chunk.buffer.size() || slot.length > chunk.buffer.size() - slot.offset)
    invariant_breach("owned chunk run outside its buffer");
  return std::pair{slot,
                   std::span<const std::uint8_t>(chunk.buffer).subspan(slot.offset, slot.length)};
}

}  // namespace rtc
