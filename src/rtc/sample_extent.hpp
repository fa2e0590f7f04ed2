// The audio of a leased packet as every consumer reads it: the checked extent of its payload and
// one sample at a time (L16 and L24 big-endian words, AM824 four-byte words with the label byte
// first). Pure functions over the lease; the failure texts are fixed and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "rtc/native_packet.hpp"

namespace rtc {

struct PacketLease;

inline constexpr const char* kUnsupportedWireFormat = "unsupported wire format";
inline constexpr const char* kInvalidSampleGeometry = "invalid sample geometry";
inline constexpr const char* kInvalidAm824Geometry = "invalid AM824 geometry";
inline constexpr const char* kUnresolvedAm824Frame = "unresolved AM824 frame";
inline constexpr const char* kExtentOutsidePacket = "sample extent outside original packet";

// The payload of one packet inside its lease, with the record that lays it out.
struct SampleExtent {
  const std::uint8_t* payload = nullptr;
  std::size_t length = 0;
  const NativePacketRecord* record = nullptr;
};

// The extent of a packet's audio, or the first failing check's text.
std::expected<SampleExtent, const char*> resolve_sample_extent(const PacketLease& lease,
                                                               const NativePacketRecord& record);

// One sample, sign-extended to 32 bits; nothing for a frame or channel beyond the packet or an
// AM824 frame whose label was not resolved as audio.
std::optional<std::int32_t> read_sample(const SampleExtent& extent, std::uint32_t frame,
                                        std::uint32_t channel);

}  // namespace rtc
