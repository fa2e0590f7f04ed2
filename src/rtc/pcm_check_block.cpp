// Peak and energy blocks of a checked source and the result table of its analysis kernel. The
// block length is a tenth of a second of frames, so a block's sum of squares of 24-bit samples
// stays far inside 63 bits (9600 x 2^46).
#include "rtc/pcm_check_block.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace rtc {

namespace {

constexpr std::size_t kMeasurementListValues = 64;
constexpr std::size_t kMeasurementLabelBytes = 136;
constexpr std::uint64_t kMeasurementCounterMax = 256;
constexpr std::size_t kMeasurementKeyed = 16;
constexpr std::size_t kMeasurementGroups = 8;
constexpr std::uint64_t kMeasurementGroupCount = 24;
constexpr std::size_t kMeasurementGroupMembers = 64;

std::uint32_t sample_stride(CheckerSampleFormat format) {
  switch (format) {
    case CheckerSampleFormat::L16:
      return 2;
    case CheckerSampleFormat::L24:
      return 3;
    case CheckerSampleFormat::Am824:
      return 4;
  }
  return 0;
}

void clear_block(MeasurementLane& block) {
  block.peak.fill(0);
  block.sum_squares.fill(0);
  block.frames = 0;
}

bool list_within_bounds(const MeasurementList& list) {
  return list.values.size() <= kMeasurementListValues &&
         list.label.size() <= kMeasurementLabelBytes;
}

bool counters_within_bounds(const std::array<std::uint64_t, 9>& counters) {
  return std::all_of(counters.begin(), counters.end(),
                     [](std::uint64_t c) { return c <= kMeasurementCounterMax; });
}

}  // namespace

std::optional<std::int32_t> checker_sample(const CheckerSamples& samples, std::uint32_t frame,
                                           std::uint32_t channel) {
  const std::uint32_t stride = sample_stride(samples.format);
  if (stride == 0 || channel >= samples.channels || frame >= samples.frames) return std::nullopt;
  const std::uint64_t at =
      (static_cast<std::uint64_t>(frame) * samples.channels + channel) * stride;
  if (at + stride > samples.bytes.size()) return std::nullopt;
  const std::uint8_t* p = samples.bytes.data() + at;
  switch (samples.format) {
    case CheckerSampleFormat::L16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
    case CheckerSampleFormat::Am824:
      ++p;  // the label byte
      [[fallthrough]];
    case CheckerSampleFormat::L24: {
      const std::uint32_t raw = (static_cast<std::uint32_t>(p[0]) << 24) |
                                (static_cast<std::uint32_t>(p[1]) << 16) |
                                (static_cast<std::uint32_t>(p[2]) << 8);
      return static_cast<std::int32_t>(raw) >> 8;
    }
  }
  return std::nullopt;
}

BlockAccumulator make_block_accumulator(std::uint64_t channels, std::uint32_t sample_rate) {
  BlockAccumulator accumulator;
  accumulator.channels = channels;
  accumulator.block_length = sample_rate / 10;
  restart_accumulator(accumulator, 1, 0);
  return accumulator;
}

void restart_accumulator(BlockAccumulator& accumulator, std::uint64_t block_sequence,
                         std::int32_t elapsed) {
  accumulator.block.block_sequence = block_sequence;
  clear_block(accumulator.block);
  accumulator.block.frames = elapsed;
  accumulator.block.aligned = kLanePartial;
}

MeasureResult measure_packet(BlockAccumulator& accumulator, MeasurementLanes& lanes,
                             std::size_t& lanes_filled, const CheckerSamples& samples) {
  if (samples.channels != accumulator.channels || samples.channels > kCheckerMaxChannels)
    return MeasureResult::Mismatch;
  const bool am824 = samples.format == CheckerSampleFormat::Am824;
  if (am824 && samples.frames > 64) return MeasureResult::Mismatch;
  MeasurementLane& block = accumulator.block;
  // Linear in frames x channels: at most 64 channels and one packet's frames.
  for (std::uint32_t f = 0; f < samples.frames; ++f) {
    if (am824 && ((samples.resolved_mask >> f) & 1u) == 0) continue;
    for (std::uint32_t c = 0; c < samples.channels; ++c) {
      const auto sample = checker_sample(samples, f, c);
      if (!sample) return MeasureResult::Mismatch;
      const std::int64_t v = *sample;
      const auto magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
      block.peak[c] = std::max(block.peak[c], magnitude);
      block.sum_squares[c] += v * v;
    }
    block.frames += 1;
    if (static_cast<std::uint32_t>(block.frames) == accumulator.block_length) {
      const MeasurementLane completed = block;
      block.block_sequence += 1;
      clear_block(block);
      block.aligned = kLaneFull;
      if (lanes_filled == kCheckerLanes) return MeasureResult::Mismatch;
      lanes[lanes_filled++] = completed;
    }
  }
  return MeasureResult::Ok;
}

bool measurement_within_bounds(const CheckerMeasurement& m) {
  if (m.channels > kCheckerMaxChannels || !counters_within_bounds(m.counters)) return false;
  for (const MeasurementList& list : m.lists)
    if (!list_within_bounds(list)) return false;
  if (m.keyed.size() > kMeasurementKeyed) return false;
  for (const MeasurementList& list : m.keyed)
    if (!list_within_bounds(list)) return false;
  if (m.groups.size() > kMeasurementGroups) return false;
  std::size_t members = 0;
  for (const MeasurementGroup& group : m.groups) {
    if (group.count > kMeasurementGroupCount || !counters_within_bounds(group.counters))
      return false;
    for (const MeasurementList& list : group.members)
      if (!list_within_bounds(list)) return false;
    members += group.members.size();
  }
  return members <= kMeasurementGroupMembers;
}

RecordResult record_result(ResultTable& table, LatestMeasurement& latest, bool& overflow,
                           bool& invalid, KernelResult result) {
  if (table.write_cursor == kCheckerResultEntries) {
    overflow = true;
    return RecordResult::Refused;
  }
  ResultEntry entry;
  if (result.clears) {
    latest = LatestMeasurement{};
    entry = ResultEntry{ResultKind::Cleared, result.value, std::move(result.companion)};
  } else {
    if (!measurement_within_bounds(result.measurement)) {
      invalid = true;
      return RecordResult::Refused;
    }
    auto record = std::make_shared<const CheckerMeasurement>(std::move(result.measurement));
    latest = LatestMeasurement{record, std::move(result.companion), result.value};
    entry = ResultEntry{ResultKind::Measurement, result.value, std::move(record)};
  }
  // Whatever the slot still held is released here.
  table.entries[table.write_cursor] = std::move(entry);
  table.write_cursor += 1;
  return RecordResult::Accepted;
}

std::optional<ResultEntry> take_result(ResultTable& table) {
  if (table.read_cursor == table.write_cursor) return std::nullopt;
  ResultEntry& slot = table.entries[table.read_cursor];
  ResultEntry out = std::move(slot);
  slot = ResultEntry{};
  table.read_cursor += 1;
  return out;
}

bool rewind_results(ResultTable& table) {
  if (!results_drained(table)) return false;
  table.read_cursor = 0;
  table.write_cursor = 0;
  return true;
}

}  // namespace rtc
