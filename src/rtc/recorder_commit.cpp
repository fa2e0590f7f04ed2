// Recorder commit of the owner packet path: a record not newer than the last committed one is
// skipped (position, then sequence); a refusal is remembered once, never overwritten.
#include "rtc/recorder_commit.hpp"

#include "rtc/owner_timing.hpp"
#include "rtc/sample_extent.hpp"

namespace rtc {

namespace {

std::uint8_t refuse(RecorderCommitState& s, std::uint8_t reason, const StagedPacketRecord& r) {
  s.failed = true;
  if (!s.first_failure) s.first_failure = RecorderFailure{reason, r};
  if (!s.first_refused) s.first_refused = r;
  return 255;
}

bool already_held(const RecorderCommitState& s, const StagedPacketRecord& r) {
  if (!s.last) return false;
  const auto [position, sequence] = *s.last;
  return r.position < position || (r.position == position && r.sequence <= sequence);
}

std::uint8_t commit_through_shard(RecorderCommitState& s, const StagedPacketRecord& r) {
  if (s.shard == nullptr) return refuse(s, kRecorderUnavailable, r);
  if (s.borrowed) return refuse(s, kRecorderRefused, r);
  s.borrowed = true;
  const auto clocks = common::read_raw_clock_pair(*s.clock);
  std::optional<std::uint8_t> refusal =
      clocks ? s.shard->commit(r, *clocks) : std::optional<std::uint8_t>(kRecorderRefused);
  s.borrowed = false;
  if (refusal) return refuse(s, *refusal, r);
  s.last = {r.position, r.sequence};
  return 1;
}

bool well_formed(const StagedPacketRecord& r) {
  return r.kind == kStagedPacket && r.length != 0 && r.sequence != 0 && r.position != 0 &&
         r.position <= UINT64_MAX - r.length;
}

}  // namespace

std::uint8_t commit_staged_record(RecorderCommitState& s, const StagedPacketRecord& r) {
  if (!s.installed) return 0;
  if (!well_formed(r)) return refuse(s, kRecorderRefused, r);
  if (already_held(s, r)) return 0;
  return commit_through_shard(s, r);
}

std::uint8_t commit_packet_lease(RecorderCommitState& s, PacketLease lease,
                                 const NativePacketRecord& packet, const StagedPacketRecord& r) {
  std::uint8_t answer = 0;
  if (s.installed) {
    const bool current = resolve_sample_extent(lease, packet).has_value() &&
                         packet.ingress_time == lease.ingress_time &&
                         packet.media_time == lease.media_time && r.generation == s.generation;
    if (!well_formed(r) || !current)
      answer = refuse(s, kRecorderRefused, r);
    else if (!already_held(s, r))
      answer = commit_through_shard(s, r);
  }
  lease.reset();  // the last hold zeroes the slot and returns it to the pool
  return answer;
}

void add_stage_time(std::array<std::uint64_t, 3>& totals, std::uint64_t start, unsigned stage) {
  if (start == 0) return;
  add_elapsed(totals[stage < 2 ? stage : 2], start);
}

}  // namespace rtc
