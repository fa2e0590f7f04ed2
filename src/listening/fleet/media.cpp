// Fleet media messages. The age is rounded up to whole milliseconds, so a frame 99.5 ms old
// counts as 100 and is refused.
#include "listening/fleet/media.hpp"

#include <algorithm>

namespace listening {

namespace {

bool frame_matches_session(const ListenFrame& frame, const FleetListenBinding& binding,
                           const fleet::PcmBinding& grant) {
  return frame.valid && frame.listen_generation == grant.generation &&
         frame.engine_run == binding.engine_run &&
         frame.stream_generation == binding.stream_generation && frame.rate == binding.rate &&
         frame.frames == binding.frames_per_block && frame.channels == binding.channels &&
         frame.channel_indices == binding.channel_indices &&
         frame.sample_format == binding.sample_format && frame.data.size() == grant.block_bytes;
}

std::uint64_t ceil_ms(std::uint64_t ns) {
  return ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackFailure> pack_media_message(
    std::span<const ListenFrame> frames, std::uint64_t dropped, bool discontinuity,
    const FleetListenSession& session, const fleet::PcmBinding& grant, std::uint64_t credit,
    std::uint64_t now) {
  if (session.closed || !session.binding) return std::unexpected(PackFailure::Invalid);
  if (frames.empty() || frames.size() > fleet::kMaxPcmBlocks)
    return std::unexpected(PackFailure::Invalid);
  for (const ListenFrame& frame : frames)
    if (!frame_matches_session(frame, *session.binding, grant))
      return std::unexpected(PackFailure::Invalid);

  std::uint64_t oldest_age = 0;
  fleet::Header header;
  std::size_t data_bytes = 0;
  for (const ListenFrame& frame : frames) {
    if (frame.monotonic_ns > now) return std::unexpected(PackFailure::Age);
    oldest_age = std::max(oldest_age, now - frame.monotonic_ns);
    header.sequences.push_back(frame.sequence);
    data_bytes += frame.data.size();
  }
  header.grant_id = grant.grant_id;
  header.binding_digest = grant.binding_digest;
  header.generation = grant.generation;
  header.credit = credit;
  header.age_upper_ms = ceil_ms(oldest_age);
  header.dropped = dropped;
  header.discontinuity = discontinuity;
  if (!fleet::pcm_header_matches(grant, header, data_bytes))
    return std::unexpected(PackFailure::Invalid);
  if (header.age_upper_ms >= kPackedAgeLimitMs) return std::unexpected(PackFailure::Age);
  const std::string text = fleet::write_header(header);

  if (text.size() > fleet::kMaxLiveHeaderBytes ||
      4 + text.size() + data_bytes > fleet::kMaxPcmFrameBytes)
    return std::unexpected(PackFailure::TooLarge);
  std::vector<std::uint8_t> message;
  message.reserve(4 + text.size() + data_bytes);
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    message.push_back(static_cast<std::uint8_t>(length >> shift));
  message.insert(message.end(), text.begin(), text.end());
  for (const ListenFrame& frame : frames)
    message.insert(message.end(), frame.data.begin(), frame.data.end());
  return message;
}

}  // namespace listening
