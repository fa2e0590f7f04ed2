// The packing of frames taken from a fleet lease into one PCM media message for the controller:
// the frames must belong exactly to the live session's binding and grant, be no older than the
// header allows, and fit the message bounds. Pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fleet/live_pcm.hpp"
#include "listening/frame.hpp"

namespace listening {

// What the fleet session's binding says the frames must be.
struct FleetListenBinding {
  std::string engine_run;
  std::uint64_t stream_generation = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames_per_block = 0;
  std::uint64_t channels = 0;
  std::vector<std::uint64_t> channel_indices;
  SampleFormat sample_format = SampleFormat::L16;
};

struct FleetListenSession {
  bool closed = false;
  std::optional<FleetListenBinding> binding;
};

enum class PackFailure : std::uint8_t { Invalid, Age, TooLarge };

// A packed message's age limit: its oldest block at most this many whole milliseconds old.
inline constexpr std::uint64_t kPackedAgeLimitMs = 100;

// 1 to 5 frames from one take: the header length as a 32-bit big-endian number, the header
// JSON, then each frame's samples in order.
std::expected<std::vector<std::uint8_t>, PackFailure> pack_media_message(
    std::span<const ListenFrame> frames, std::uint64_t dropped, bool discontinuity,
    const FleetListenSession& session, const fleet::PcmBinding& grant, std::uint64_t credit,
    std::uint64_t now);

}  // namespace listening
