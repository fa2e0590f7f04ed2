// The native engine's description of one accepted packet (or gap) of a source, passed with the
// packet's lease to the source's packet callback: where the audio lies inside the leased datagram
// and how it is laid out. The record is built from the engine's sink descriptor and checked
// against its lease before anyone reads audio through it. Pure functions; no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "capture_engine.h"

namespace rtc {

struct PacketLease;

enum class WireFormat : std::uint32_t { L16 = 1, L24 = 2, Am824 = 3 };

// Record flags.
inline constexpr std::uint32_t kRecordContinuous = 1;
inline constexpr std::uint32_t kRecordGap = 2;
inline constexpr std::uint32_t kRecordAfterRestart = 5;

struct NativePacketRecord {
  std::uint64_t packet_number = 0;  // 1-based count of the source's deliveries
  std::uint64_t frames_before = 0;  // frames of every earlier delivery
  std::uint64_t engine_word = 0;    // the engine's PCM epoch, passed through
  std::uint64_t engine_clock = 0;   // the engine's delivery instant
  std::uint64_t ingress_time = 0;   // the lease's
  std::uint64_t media_time = 0;     // the lease's
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_bytes = 0;
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t wire_format = 0;  // WireFormat
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t bytes_per_sample = 0;
  std::uint32_t flags = 0;
  // RTP timestamp, SSRC, sequence number and payload type of the packet, passed through.
  std::array<std::uint32_t, 4> engine_details{};
  std::uint32_t audio_offset = 0;  // inside one sample word: 1 for AM824 (behind the label)
  std::uint32_t audio_bytes = 0;   // audio bytes per sample word
  std::uint64_t am824_frame_mask = 0;
  std::uint64_t am824_resolved_mask = 0;
};

// The record of one engine delivery (a gap notice gives a gap record).
NativePacketRecord packet_record_from_sink(const NativeSinkDescriptor& descriptor);

// A gap record: flags 2, no payload, some frames; it comes without a lease.
bool is_gap_record(const NativePacketRecord& record);

// The mask of the low `frames` bits (all 64 at 64).
constexpr std::uint64_t low_frame_mask(std::uint32_t frames) {
  return frames >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << frames) - 1;
}

// Whether the record describes a packet of this lease: the format and its fixed triple, the
// AM824 masks, channels, frames, flags, strides, the payload range inside the lease and the
// lease's two clocks, checked in that order.
bool is_valid_packet_record(const NativePacketRecord& record, const PacketLease& lease);

}  // namespace rtc
