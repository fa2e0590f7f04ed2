// Recorder commit of the owner packet path: skipped duplicates, refusals kept once, the shard
// binding borrowed for one commit, and a refused lease commit that still returns its slot.
#include "rtc/recorder_commit.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Shard final : rtc::RecorderShard {
  std::optional<std::uint8_t> answer;
  std::vector<std::uint64_t> committed;
  rtc::RecorderCommitState* state = nullptr;
  bool saw_borrowed = false;
  std::optional<std::uint8_t> commit(const rtc::StagedPacketRecord& r,
                                     const common::RawClockPair&) override {
    if (state != nullptr) saw_borrowed = state->borrowed;
    if (!answer) committed.push_back(r.sequence);
    return answer;
  }
};

rtc::StagedPacketRecord staged(std::uint64_t position, std::uint64_t sequence) {
  return {rtc::kStagedPacket, 48, sequence, position, 3};
}

TEST(RecorderCommit, StagedRecords) {
  rtc::RecorderCommitState s;
  Shard shard;
  shard.state = &s;
  EXPECT_EQ(rtc::commit_staged_record(s, staged(10, 1)), 0) << "no entry installed";
  s.installed = true;
  s.shard = &shard;
  EXPECT_EQ(rtc::commit_staged_record(s, staged(10, 1)), 1);
  EXPECT_TRUE(shard.saw_borrowed);
  EXPECT_FALSE(s.borrowed);
  EXPECT_EQ(rtc::commit_staged_record(s, staged(10, 1)), 0) << "same position, same sequence";
  EXPECT_EQ(rtc::commit_staged_record(s, staged(9, 5)), 0) << "older position";
  EXPECT_EQ(rtc::commit_staged_record(s, staged(10, 2)), 1);
  EXPECT_FALSE(s.failed);
  // A malformed record, then a shard refusal: the first refusal stays.
  rtc::StagedPacketRecord overflow = staged(UINT64_MAX, 3);
  EXPECT_EQ(rtc::commit_staged_record(s, overflow), 255);
  shard.answer = 5;
  EXPECT_EQ(rtc::commit_staged_record(s, staged(20, 4)), 255);
  ASSERT_TRUE(s.first_failure);
  EXPECT_EQ(s.first_failure->reason, rtc::kRecorderRefused);
  EXPECT_EQ(s.first_failure->record.position, UINT64_MAX);
  EXPECT_TRUE(s.failed);
  s.shard = nullptr;
  EXPECT_EQ(rtc::commit_staged_record(s, staged(30, 5)), 255) << "no shard: unavailable";
  EXPECT_EQ(shard.committed, (std::vector<std::uint64_t>{1, 2}));
}

TEST(RecorderCommit, LeaseCommitReturnsTheSlot) {
  rtc::PacketPool pool(1, 64);
  rtc::PacketSlot* slot = rtc::claim_slot(pool);
  std::memset(slot->buffer(), 0x11, 64);
  auto lease = rtc::make_lease(*slot, 64, 12 + 2 * 4 * 3, 7, 8);
  rtc::NativePacketRecord packet;
  packet.wire_format = 2;
  packet.channels = 2;
  packet.frames = 4;
  packet.sample_rate = 48000;
  packet.flags = 1;
  packet.bytes_per_sample = 3;
  packet.bytes_per_frame = 6;
  packet.audio_bytes = 3;
  packet.payload_offset = 12;
  packet.payload_bytes = 24;
  packet.ingress_time = 7;
  packet.media_time = 8;
  rtc::RecorderCommitState s;
  Shard shard;
  shard.answer = 6;
  s.installed = true;
  s.shard = &shard;
  s.generation = 3;
  EXPECT_EQ(rtc::commit_packet_lease(s, std::move(*lease), packet, staged(10, 1)), 255);
  EXPECT_FALSE(slot->is_busy()) << "the refused lease's slot came back";
  EXPECT_EQ(slot->buffer()[0], 0) << "and was zeroed";
  // Another generation is refused without reaching the shard.
  rtc::RecorderCommitState t;
  t.installed = true;
  t.shard = &shard;
  t.generation = 4;
  rtc::PacketSlot* again = rtc::claim_slot(pool);
  auto second = rtc::make_lease(*again, 0, 36, 7, 8);
  EXPECT_EQ(rtc::commit_packet_lease(t, std::move(*second), packet, staged(10, 1)), 255);
  EXPECT_EQ(t.first_failure->reason, rtc::kRecorderRefused);
  EXPECT_FALSE(again->is_busy());
}

}  // namespace
