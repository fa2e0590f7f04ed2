// The native configuration block of a source: clock metadata checked first, then the timing
// binding, then the block written whole.
#include "rtc/runtime.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/sdp_binding.hpp"

namespace rtc {
namespace {

constexpr const char* kMissingTimingBinding = "missing source timing binding";
constexpr const char* kChannelCount = "channel count";

std::uint32_t native_format_of(const config::SourceConfig& source) {
  if (source.original_sdp) return NATIVE_FORMAT_TRANSPORT_ONLY;
  if (source.input_encoding == config::InputEncoding::Am824) return NATIVE_FORMAT_AM824;
  return source.format == config::PcmFormat::L24 ? NATIVE_FORMAT_L24 : NATIVE_FORMAT_L16;
}

}  // namespace

std::expected<void, std::string> bind_source_timing(NativeSourceConfig& out,
                                                    const config::SourceConfig& source,
                                                    const pcm::TimingBinding* binding,
                                                    std::uint32_t prefill_packets) {
  if (auto checked = config::validate_source_clock_metadata(source); !checked)
    return std::unexpected(checked.error());
  if (binding == nullptr || binding->number == 0 ||
      std::all_of(binding->id.begin(), binding->id.end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(std::string(kMissingTimingBinding));
  char name[NATIVE_NAME_BYTES] = {};
  std::memcpy(name, source.source_id.data(),
              std::min<std::size_t>(source.source_id.size(), NATIVE_NAME_BYTES - 1));
  if (source.channels > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kChannelCount));
  NativeSourceConfig c{};
  c.version = NATIVE_CONFIG_VERSION;
  c.size = NATIVE_CONFIG_SIZE;
  c.channels = static_cast<std::uint32_t>(source.channels);
  c.sample_rate = source.sample_rate;
  c.format = native_format_of(source);
  c.frames_per_packet = source.samples_per_packet;
  c.payload_type = source.payload_type;
  c.expected_ssrc = source.ssrc;
  c.learn_ssrc = source.ssrc_auto ? 1 : 0;
  c.legs = source.leg_b ? 2 : 1;
  c.prefill_packets = prefill_packets;
  c.reserved = 1;
  c.binding_handle = binding->number;
  std::memcpy(c.binding_identity, binding->id.data(), sizeof c.binding_identity);
  std::memcpy(c.name, name, sizeof c.name);
  out = c;
  return {};
}

}  // namespace rtc
