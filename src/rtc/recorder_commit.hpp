// The owner packet path's hand-over of a recorded source's packets to its recorder entry: a
// staged packet record, or the packet's pool lease itself. Packets the entry already holds are
// skipped, newer ones are committed through the recorder shard, and a refusal marks the source's
// recorder entry failed while the first refusal is kept for the status documents. Runs on the
// socket owner thread; the shard binding is borrowed for exactly one commit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/packet_pool.hpp"

namespace rtc {

// A packet as the recorder entry commits it.
struct StagedPacketRecord {
  std::uint8_t kind = 0;  // kStagedPacket for a packet
  std::uint64_t length = 0;
  std::uint64_t sequence = 0;
  std::uint64_t position = 0;
  std::uint64_t generation = 0;  // the source generation it was staged for
};
inline constexpr std::uint8_t kStagedPacket = 1;

// Refusal reasons kept in the first-failure field.
inline constexpr std::uint8_t kRecorderUnavailable = 5;
inline constexpr std::uint8_t kRecorderRefused = 6;

// The recorder shard a source's entry is bound to: commits one record with the clock pair read
// for it; nothing when committed, the shard's refusal reason otherwise.
class RecorderShard {
 public:
  virtual ~RecorderShard() = default;
  virtual std::optional<std::uint8_t> commit(const StagedPacketRecord& record,
                                             const common::RawClockPair& clocks) = 0;
};

struct RecorderFailure {
  std::uint8_t reason = 0;
  StagedPacketRecord record;
};

// The recorder side of a source's owner record.
struct RecorderCommitState {
  bool installed = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last;  // position, sequence
  RecorderShard* shard = nullptr;
  bool borrowed = false;
  bool failed = false;
  std::optional<RecorderFailure> first_failure;
  std::optional<StagedPacketRecord> first_refused;
  std::array<std::uint64_t, 3> stage_times{};
  std::uint64_t generation = 0;  // the source generation of the entry
  common::ClockSource* clock = &common::system_clock_source();
};

// Answers: 0 nothing done (none installed, already held, not committed), 1 committed, 255
// refused (the source is marked).
std::uint8_t commit_staged_record(RecorderCommitState& source, const StagedPacketRecord& record);

// The same for a packet's lease; the lease's hold is released after the attempt in every case.
std::uint8_t commit_packet_lease(RecorderCommitState& source, PacketLease lease,
                                 const NativePacketRecord& packet,
                                 const StagedPacketRecord& record);

// Adds the time since `start` (ns of the stopwatch; 0: not running) to stage 0, 1 or the third.
void add_stage_time(std::array<std::uint64_t, 3>& totals, std::uint64_t start, unsigned stage);

}  // namespace rtc
