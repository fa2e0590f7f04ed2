// Sample extents: the geometry rules of a packet's audio and the read of one sample.
#include "rtc/sample_extent.hpp"

#include "rtc/packet_pool.hpp"

namespace rtc {

std::expected<SampleExtent, const char*> resolve_sample_extent(const PacketLease& lease,
                                                               const NativePacketRecord& r) {
  if (r.wire_format < 1 || r.wire_format > 3) return std::unexpected(kUnsupportedWireFormat);
  const std::uint64_t stride = std::uint64_t{r.wire_format} + 1;
  const bool am824 = r.wire_format == 3;
  const std::uint32_t audio_offset = am824 ? 1 : 0;
  const std::uint32_t audio_bytes = r.wire_format == 1 ? 2 : 3;
  if ((r.flags != kRecordContinuous && r.flags != kRecordAfterRestart) || r.frames == 0 ||
      r.channels < 1 || r.channels > 64 ||
      (r.sample_rate != 44100 && r.sample_rate != 48000 && r.sample_rate != 96000) ||
      r.bytes_per_sample != stride || r.audio_offset != audio_offset ||
      r.audio_bytes != audio_bytes || r.bytes_per_frame != r.channels * stride ||
      std::uint64_t{r.frames} * r.bytes_per_frame != r.payload_bytes)
    return std::unexpected(kInvalidSampleGeometry);
  if (am824) {
    if (r.channels % 2 != 0 || r.channels < 2 || r.frames > 64)
      return std::unexpected(kInvalidAm824Geometry);
    if (r.am824_frame_mask != low_frame_mask(r.frames) ||
        r.am824_resolved_mask > r.am824_frame_mask)
      return std::unexpected(kUnresolvedAm824Frame);
  }
  const PacketSlot* slot = lease.slot();
  const std::uint8_t* payload = nullptr;
  if (slot != nullptr && r.payload_offset <= SIZE_MAX && r.payload_bytes <= SIZE_MAX)
    payload = lease_extent(*slot, lease.length, static_cast<std::size_t>(r.payload_offset),
                           static_cast<std::size_t>(r.payload_bytes));
  if (payload == nullptr) return std::unexpected(kExtentOutsidePacket);
  return SampleExtent{payload, static_cast<std::size_t>(r.payload_bytes), &r};
}

std::optional<std::int32_t> read_sample(const SampleExtent& extent, std::uint32_t frame,
                                        std::uint32_t channel) {
  const NativePacketRecord& r = *extent.record;
  if (frame >= r.frames || channel >= r.channels) return std::nullopt;
  if (r.wire_format == 3 && ((r.am824_resolved_mask >> frame) & 1) == 0) return std::nullopt;
  const std::size_t at = std::size_t{frame} * r.bytes_per_frame +
                         std::size_t{channel} * r.bytes_per_sample + r.audio_offset;
  if (at + r.audio_bytes > extent.length) return std::nullopt;
  const std::uint8_t* p = extent.payload + at;
  if (r.audio_bytes == 2) return static_cast<std::int16_t>((p[0] << 8) | p[1]);
  const std::uint32_t word = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  return static_cast<std::int32_t>(word << 8) >> 8;
}

}  // namespace rtc
