// The packet record of a native delivery and its check against the lease that carries it.
#include "rtc/native_packet.hpp"

#include "rtc/packet_pool.hpp"

namespace rtc {

namespace {

struct FormatTriple {
  std::uint32_t bytes_per_sample, audio_offset, audio_bytes;
};

constexpr FormatTriple triple_of(std::uint32_t wire_format) {
  switch (wire_format) {
    case 1:
      return {2, 0, 2};
    case 2:
      return {3, 0, 3};
    default:
      return {4, 1, 3};
  }
}

}  // namespace

NativePacketRecord packet_record_from_sink(const NativeSinkDescriptor& d) {
  NativePacketRecord r;
  r.packet_number = d.delivery_sequence;
  r.frames_before = d.frames_before;
  r.engine_word = d.pcm_epoch;
  r.engine_clock = d.delivered_at;
  r.ingress_time = d.arrival_time;
  r.media_time = d.reference_time;
  r.payload_offset = d.payload_offset;
  r.payload_bytes = d.payload_bytes;
  r.frames = d.frames;
  r.channels = d.channels;
  r.sample_rate = d.sample_rate;
  r.flags = d.flags;
  if (d.flags == kRecordGap) return r;
  r.wire_format = d.sample_format;
  r.bytes_per_frame = d.bytes_per_frame;
  r.bytes_per_sample = d.bytes_per_sample;
  r.engine_details = {d.rtp_timestamp, d.ssrc, d.sequence, d.payload_type};
  r.audio_offset = d.am824 != 0 ? 1 : 0;
  r.audio_bytes = d.pcm_bytes_per_sample;
  r.am824_frame_mask = d.frame_mask;
  r.am824_resolved_mask = d.valid_mask;
  return r;
}

bool is_gap_record(const NativePacketRecord& r) {
  return r.flags == kRecordGap && r.payload_bytes == 0 && r.frames != 0;
}

bool is_valid_packet_record(const NativePacketRecord& r, const PacketLease& lease) {
  if (r.wire_format < 1 || r.wire_format > 3) return false;
  const FormatTriple t = triple_of(r.wire_format);
  if (r.bytes_per_sample != t.bytes_per_sample || r.audio_offset != t.audio_offset ||
      r.audio_bytes != t.audio_bytes)
    return false;
  if (r.wire_format == 3) {
    if (r.frames < 4 || r.frames > 64 || r.am824_frame_mask != low_frame_mask(r.frames) ||
        r.am824_resolved_mask > r.am824_frame_mask)
      return false;
  } else if (r.am824_frame_mask != 0 || r.am824_resolved_mask != 0) {
    return false;
  }
  const std::uint64_t stride = std::uint64_t{r.wire_format} + 1;
  if (r.channels == 0 || stride * r.channels >= (std::uint64_t{1} << 32)) return false;
  if (r.frames == 0) return false;
  if (r.flags != kRecordContinuous && r.flags != kRecordAfterRestart) return false;
  if (r.bytes_per_frame != stride * r.channels) return false;
  if (r.bytes_per_sample != stride) return false;
  if (std::uint64_t{r.frames} * r.bytes_per_frame != r.payload_bytes) return false;
  const PacketSlot* slot = lease.slot();
  if (slot == nullptr || r.payload_offset > SIZE_MAX || r.payload_bytes > SIZE_MAX ||
      lease_extent(*slot, lease.length, static_cast<std::size_t>(r.payload_offset),
                   static_cast<std::size_t>(r.payload_bytes)) == nullptr)
    return false;
  return r.ingress_time == lease.ingress_time && r.media_time == lease.media_time;
}

}  // namespace rtc
