// Listen frames. The build runs its checks in a fixed order so that each fault gives one fixed
// message, then checks the finished frame with the same check an offer runs.
#include "listening/frame.hpp"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "common/ids.hpp"

namespace listening {

namespace {

constexpr std::string_view kFrameType = "pcm";
constexpr std::uint32_t kFrameProtocol = 1;

bool capture_time_fits(std::uint64_t capture_ns, std::uint64_t now) {
  return now >= capture_ns && now - capture_ns <= kFrameStaleNs;
}

std::uint64_t frames_per_block(std::uint32_t rate) {
  return rate / 100;
}

}  // namespace

std::string_view sample_format_text(SampleFormat format) {
  return format == SampleFormat::L24 ? "S24LE" : "S16LE";
}

std::size_t sample_bytes(SampleFormat format) {
  return format == SampleFormat::L24 ? 3 : 2;
}

bool is_listen_rate(std::uint32_t rate) {
  return rate == 44'100 || rate == 48'000 || rate == 96'000;
}

bool is_valid_listen_profile(const ListenProfile& profile) {
  return common::is_valid_source_id(profile.source_id) && profile.source_channels >= 1 &&
         is_listen_rate(profile.rate);
}

bool is_valid_selection(std::span<const std::uint64_t> channels, std::uint64_t source_channels) {
  if (channels.empty() || channels.size() > kMaxFrameSelection) return false;
  for (std::uint64_t c : channels)
    if (c < 1 || c > source_channels) return false;
  return channels.size() == 1 || channels[0] != channels[1];
}

bool is_engine_run_text(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void discard_samples(std::vector<std::uint8_t>& samples) {
  if (!samples.empty()) ::explicit_bzero(samples.data(), samples.size());
  std::vector<std::uint8_t>().swap(samples);
}

std::expected<ListenFrame, std::string_view> build_listen_frame(
    const ListenProfile& profile, FrameIdentity identity, std::span<const std::uint64_t> channels,
    SampleFormat requested_format, std::vector<std::uint8_t>&& block, std::uint64_t now) {
  std::vector<std::uint8_t> samples = std::move(block);
  auto refuse = [&samples](std::string_view message) {
    discard_samples(samples);
    return std::unexpected(message);
  };
  if (!is_valid_listen_profile(profile) || requested_format != profile.sample_format)
    return refuse(kInvalidPcmProfile);
  if (!is_valid_selection(channels, profile.source_channels))
    return refuse(kInvalidByteCountOrSelection);
  const std::uint64_t frames = frames_per_block(profile.rate);
  if (samples.size() != sample_bytes(profile.sample_format) * channels.size() * frames)
    return refuse(kInvalidByteCountOrSelection);
  if (!is_engine_run_text(identity.engine_run)) return refuse(kInvalidPcmGeneration);
  if (identity.stream_generation == 0 || identity.listen_generation == 0)
    return refuse(kInvalidPcmGeneration);
  if (!capture_time_fits(identity.capture_ns, now)) return refuse(kStaleOrFutureFrame);

  ListenFrame frame;
  frame.protocol = kFrameProtocol;
  frame.type = kFrameType;
  frame.source_id = profile.source_id;
  frame.engine_run = std::move(identity.engine_run);
  frame.stream_generation = identity.stream_generation;
  frame.listen_generation = identity.listen_generation;
  frame.sequence = identity.sequence;
  frame.monotonic_ns = identity.capture_ns;
  frame.rate = profile.rate;
  frame.channels = channels.size();
  frame.frames = frames;
  frame.sample_format = profile.sample_format;
  frame.channel_indices.assign(channels.begin(), channels.end());
  frame.valid = true;
  frame.data = std::move(samples);
  if (auto checked = check_listen_frame(frame, profile.source_channels, profile.sample_format,
                                        profile.rate, now);
      !checked) {
    discard_samples(frame.data);
    return std::unexpected(checked.error());
  }
  return frame;
}

std::expected<void, std::string_view> check_listen_frame(const ListenFrame& frame,
                                                         std::uint64_t source_channels,
                                                         SampleFormat format, std::uint32_t rate,
                                                         std::uint64_t now) {
  const bool profile_fits =
      frame.protocol == kFrameProtocol && frame.type == kFrameType && is_listen_rate(rate) &&
      frame.rate == rate && frame.frames == frames_per_block(rate) &&
      (frame.channels == 1 || frame.channels == 2) && frame.sample_format == format &&
      frame.channels == frame.channel_indices.size() &&
      is_valid_selection(frame.channel_indices, source_channels);
  if (!profile_fits) return std::unexpected(kInvalidProfileOrSelection);
  if (!is_engine_run_text(frame.engine_run) || frame.stream_generation == 0 ||
      frame.listen_generation == 0)
    return std::unexpected(kInvalidPcmGeneration);
  if (!capture_time_fits(frame.monotonic_ns, now)) return std::unexpected(kStaleOrFutureFrame);
  if (frame.data.size() != frame.frames * frame.channels * sample_bytes(frame.sample_format))
    return std::unexpected(kInvalidByteCount);
  return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // Whole blocks of at most INT_MAX bytes; a frame is at most 5760.
  const int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

void write_listen_frame(common::JsonWriter& w, const ListenFrame& frame) {
  w.begin_object();
  w.key("protocol").u64(frame.protocol);
  w.key("type").string(frame.type);
  w.key("source_id").string(frame.source_id);
  w.key("engine_run").string(frame.engine_run);
  w.key("stream_generation").u64(frame.stream_generation);
  w.key("listen_generation").u64(frame.listen_generation);
  w.key("sequence").u64(frame.sequence);
  w.key("monotonic_ns").u64(frame.monotonic_ns);
  w.key("rate").u64(frame.rate);
  w.key("channels").u64(frame.channels);
  w.key("frames").u64(frame.frames);
  w.key("sample_format").string(sample_format_text(frame.sample_format));
  w.key("channel_indices").begin_array();
  for (std::uint64_t index : frame.channel_indices) w.u64(index);
  w.end_array();
  w.key("valid").boolean(frame.valid);
  w.key("data").string(base64_encode(frame.data));
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// The producer step

std::expected<void, std::string_view> ListenProducer::step(const ListenBinding& binding,
                                                           PcmBlock block, std::uint64_t now) {
  auto fail = [&](std::string_view message) {
    discard_samples(block.bytes);
    reset();
    return std::unexpected(message);
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seen_ &&
      (block.stream_generation != stream_generation_ || block.position != expected_position_)) {
    staged_.clear();
    if (sequence_ == kMax) return fail(kSequenceExhausted);
    ++sequence_;
  }
  if (staged_.size() >= kStagedFrameLimit) staged_.pop_front();
  if (sequence_ == kMax) return fail(kSequenceExhausted);
  ++sequence_;
  FrameIdentity identity{binding.engine_run, block.stream_generation, binding.listen_generation,
                         sequence_, block.capture_ns};
  auto frame = build_listen_frame(binding.profile, std::move(identity), binding.channels,
                                  binding.sample_format, std::move(block.bytes), now);
  if (!frame) {
    reset();
    return std::unexpected(frame.error());
  }
  seen_ = true;
  stream_generation_ = block.stream_generation;
  expected_position_ = block.position + block.frame_count;
  staged_.push_back(std::move(*frame));
  return {};
}

std::deque<ListenFrame> ListenProducer::take_staged() {
  return std::exchange(staged_, {});
}

void ListenProducer::reset() {
  seen_ = false;
  stream_generation_ = 0;
  expected_position_ = 0;
  staged_.clear();
}

}  // namespace listening
