// A received packet for tests that read audio through a lease: a pool of one slot holding the
// datagram, its lease, and the native packet record that lays out its payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "rtc/native_packet.hpp"
#include "rtc/packet_pool.hpp"

namespace test_support {

// The record of a packet whose payload starts at `offset`; every frame resolved for AM824.
inline rtc::NativePacketRecord packet_record(std::uint32_t format, std::uint32_t channels,
                                             std::uint32_t frames, std::uint32_t rate = 48'000,
                                             std::uint64_t offset = 12) {
  rtc::NativePacketRecord r;
  r.packet_number = 1;
  r.ingress_time = 100;
  r.media_time = 101;
  r.wire_format = format;
  r.channels = channels;
  r.frames = frames;
  r.sample_rate = rate;
  r.flags = rtc::kRecordContinuous;
  r.bytes_per_sample = format + 1;
  r.bytes_per_frame = (format + 1) * channels;
  r.audio_offset = format == 3 ? 1 : 0;
  r.audio_bytes = format == 1 ? 2 : 3;
  r.payload_offset = offset;
  r.payload_bytes = std::uint64_t{frames} * r.bytes_per_frame;
  if (format == 3) r.am824_frame_mask = r.am824_resolved_mask = rtc::low_frame_mask(frames);
  return r;
}

// A pool of one slot whose lease holds `offset` header bytes and then `payload`.
struct LeasedPacket {
  rtc::PacketPool pool;
  rtc::PacketLease lease;
  rtc::NativePacketRecord record;

  LeasedPacket(const std::vector<std::uint8_t>& payload, rtc::NativePacketRecord r)
      : pool(1, std::max<std::size_t>(1540, r.payload_offset + payload.size())), record(r) {
    std::vector<std::uint8_t> datagram(r.payload_offset, 0x80);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    rtc::PacketSlot* slot = rtc::claim_slot(pool);
    std::memcpy(slot->buffer(), datagram.data(), datagram.size());
    lease = std::move(
        *rtc::make_lease(*slot, datagram.size(), datagram.size(), r.ingress_time, r.media_time));
  }
};

// Big-endian samples of `bytes` bytes each (2 or 3), frame by frame.
inline std::vector<std::uint8_t> big_endian_samples(const std::vector<std::int32_t>& samples,
                                                    unsigned bytes) {
  std::vector<std::uint8_t> out;
  for (std::int32_t s : samples) {
    const auto u = static_cast<std::uint32_t>(s);
    for (unsigned b = bytes; b-- > 0;) out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
  }
  return out;
}

// AM824 words: label 0x40 and the 24-bit sample, frame by frame.
inline std::vector<std::uint8_t> am824_samples(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int32_t s : samples) {
    const auto u = static_cast<std::uint32_t>(s);
    out.insert(out.end(), {0x40, static_cast<std::uint8_t>(u >> 16),
                           static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
  }
  return out;
}

}  // namespace test_support
