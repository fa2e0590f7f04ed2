// What a PCM checker worker computes from one packet's samples: per-channel peak and energy
// blocks of a tenth of a second, published as lane records, and the bounded table through which
// the source's analysis kernel queues its measurements for publication. Everything here runs on
// the checker thread that owns the worker: measuring never allocates; recording a measurement
// allocates its one shared record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/sample_extent.hpp"

namespace rtc {

inline constexpr std::uint32_t kCheckerMaxChannels = 64;
inline constexpr std::size_t kCheckerLanes = 8;
inline constexpr std::size_t kCheckerResultEntries = 64;

// One block: the block sequence through the aligned flag of the accumulator. The aligned flag
// doubles as the lane tag: 0 partial, 1 full, 2 an empty lane.
struct MeasurementLane {
  std::uint64_t block_sequence = 0;
  std::array<std::uint32_t, kCheckerMaxChannels> peak{};
  std::array<std::int64_t, kCheckerMaxChannels> sum_squares{};
  std::int32_t frames = 0;
  std::int32_t aligned = 2;

  bool empty() const { return aligned == 2; }
  bool operator==(const MeasurementLane&) const = default;
};

inline constexpr std::int32_t kLanePartial = 0;
inline constexpr std::int32_t kLaneFull = 1;
inline constexpr std::int32_t kLaneEmpty = 2;

struct BlockAccumulator {
  std::uint64_t channels = 1;         // 1 to 64
  MeasurementLane block;              // the block being filled (aligned 0 or 1)
  std::uint32_t block_length = 4800;  // sample rate / 10
};

using MeasurementLanes = std::array<MeasurementLane, kCheckerLanes>;

// A fresh accumulator for a source of `channels` channels at `sample_rate`, positioned like a
// restart at block 1 with no frames elapsed.
BlockAccumulator make_block_accumulator(std::uint64_t channels, std::uint32_t sample_rate);

// Restarts at `block_sequence` with `elapsed` frames already gone (below the block length): the
// first block after it is tagged partial because it may have begun before the restart point.
void restart_accumulator(BlockAccumulator& accumulator, std::uint64_t block_sequence,
                         std::int32_t elapsed);

enum class MeasureResult : std::uint8_t { Ok, Mismatch };

// Adds one packet, read through its sample extent. Every block it completes fills the next lane
// and raises `lanes_filled`; a ninth completed block, a channel count that differs or a sample
// that cannot be read give Mismatch, keeping what was added before.
MeasureResult measure_packet(BlockAccumulator& accumulator, MeasurementLanes& lanes,
                             std::size_t& lanes_filled, const SampleExtent& samples);

// ---------------------------------------------------------------------------------------
// Kernel results

// One list of a measurement with its label.
struct MeasurementList {
  std::vector<double> values;  // at most 64
  std::string label;           // at most 136 bytes
  bool operator==(const MeasurementList&) const = default;
};

struct MeasurementGroup {
  std::uint64_t count = 0;                  // at most 24
  std::array<std::uint64_t, 9> counters{};  // each at most 256
  std::vector<MeasurementList> members;     // within the list bounds
  bool operator==(const MeasurementGroup&) const = default;
};

// The measurement record of the analysis kernel as far as the checker keeps and bounds it.
struct CheckerMeasurement {
  std::uint64_t channels = 0;               // at most 64
  std::array<std::uint64_t, 9> counters{};  // each at most 256
  std::array<MeasurementList, 4> lists;
  std::vector<MeasurementList> keyed;    // at most 16
  std::vector<MeasurementGroup> groups;  // at most 8, members 64 over all groups
  std::string measured_at;               // uptime-raw ns of the measurement as decimal text
  bool operator==(const CheckerMeasurement&) const = default;
};

// Whether a measurement keeps within every bound above.
bool measurement_within_bounds(const CheckerMeasurement& measurement);

using MeasurementRef = std::shared_ptr<const CheckerMeasurement>;

// What the analysis kernel reports for a packet: a new measurement with its companion
// reference, or a clearing of the latest measurement.
struct KernelResult {
  bool clears = false;
  std::uint64_t value = 0;
  CheckerMeasurement measurement;  // unless clears
  MeasurementRef companion;
};

enum class ResultKind : std::uint8_t { Cleared = 0, Measurement = 1, Empty = 2 };

struct ResultEntry {
  ResultKind kind = ResultKind::Empty;
  std::uint64_t value = 0;
  MeasurementRef record;
};

struct ResultTable {
  std::array<ResultEntry, kCheckerResultEntries> entries;
  std::size_t write_cursor = 0;
  std::size_t read_cursor = 0;
};

struct LatestMeasurement {
  MeasurementRef measurement;
  MeasurementRef companion;
  std::uint64_t value = 0;
};

enum class RecordResult : std::uint8_t { Accepted, Refused };

// Queues one result: the 65th result before the table drains sets `overflow`, one outside the
// measurement bounds sets `invalid`; both are dropped and refused.
RecordResult record_result(ResultTable& table, LatestMeasurement& latest, bool& overflow,
                           bool& invalid, KernelResult result);
// The next entry to publish, or nothing when every recorded result has been taken.
std::optional<ResultEntry> take_result(ResultTable& table);
// Whether every recorded result has been taken.
inline bool results_drained(const ResultTable& table) {
  return table.read_cursor == table.write_cursor;
}
// Moves both cursors back to the start once the table has drained; false otherwise.
bool rewind_results(ResultTable& table);

}  // namespace rtc
