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
                             std::size_t& lanes_filled, const SampleExtent& samples) {
  const NativePacketRecord& r = *samples.record;
  if (r.channels != accumulator.channels || r.channels > kCheckerMaxChannels)
    return MeasureResult::Mismatch;
  const bool am824 = r.wire_format == static_cast<std::uint32_t>(WireFormat::Am824);
  if (am824 && r.frames > 64) return MeasureResult::Mismatch;
  MeasurementLane& block = accumulator.block;
  // Linear in frames x channels: at most 64 channels and one packet's frames.
  for (std::uint32_t f = 0; f < r.frames; ++f) {
    if (am824 && ((r.am824_resolved_mask >> f) & 1u) == 0) continue;
    for (std::uint32_t c = 0; c < r.channels; ++c) {
      const auto sample = read_sample(samples, f, c);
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
