// Source set structure check. The document is bounded to 256 KiB but its lists are not
// otherwise limited, so every uniqueness test uses a hash set instead of comparing pairs.
#include "logger/config_structure.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/sdp_binding.hpp"
#include "model/software_thresholds.hpp"

namespace logger {
namespace {

constexpr std::string_view kUnsupportedVersion = "unsupported configuration version";
constexpr std::string_view kHttpCapacity = "HTTP audio implementation capacity is 512 sources";
constexpr std::string_view kProgrammeCapacity =
    "programme analysis permits at most 128 programmes and 512 channel assignments across all "
    "configured sources";
constexpr std::string_view kChannelOverflow =
    "configured channel count overflows platform accounting";
constexpr std::string_view kDuplicateSourceId = "duplicate source ID";
constexpr std::string_view kDuplicateUnicast =
    "duplicate unicast address/port cannot be isolated by interface";
constexpr std::string_view kDuplicateBinding = "duplicate receive address/port/interface";
constexpr std::string_view kDuplicateAcrossKinds =
    "duplicate source ID across native and HTTP audio sources";
constexpr std::string_view kAnalysisOnlyThresholds =
    "audio thresholds are unavailable for analysis-only sources";
constexpr std::string_view kUnknownThresholdSource = "unknown threshold source";
constexpr std::string_view kInvalidChannelGroup = "invalid threshold channel group";
constexpr std::string_view kOverlappingGroups = "duplicate or overlapping threshold channel groups";

constexpr std::size_t kMaxHttpSources = 512;
constexpr std::uint64_t kMaxProgrammes = 128;
constexpr std::uint64_t kMaxProgrammeChannels = 512;
constexpr std::uint64_t kHttpSourceChannels = 2;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool is_multicast(const config::Ipv4Address& address) {
  return address.octets[0] >= 224 && address.octets[0] <= 239;
}

std::uint64_t endpoint_key(const config::Ipv4Address& address, std::uint16_t port) {
  const auto& o = address.octets;
  return (std::uint64_t{o[0]} << 40) | (std::uint64_t{o[1]} << 32) | (std::uint64_t{o[2]} << 24) |
         (std::uint64_t{o[3]} << 16) | port;
}

// Receive bindings of the enabled sources seen so far.
struct Bindings {
  std::unordered_set<std::uint64_t> endpoints;  // (address, port)
  std::unordered_set<std::string> bindings;     // (address, port, interface)

  std::expected<void, std::string> add(const config::Ipv4Address& address, std::uint16_t port,
                                       const std::string& media_interface) {
    const std::uint64_t endpoint = endpoint_key(address, port);
    if (!is_multicast(address) && endpoints.contains(endpoint)) return fail(kDuplicateUnicast);
    std::string binding = fmt::format("{}/{}", endpoint, media_interface);
    if (!bindings.insert(std::move(binding)).second) return fail(kDuplicateBinding);
    endpoints.insert(endpoint);
    return {};
  }
};

std::expected<void, std::string> check_sources(std::span<const config::SourceConfig> sources) {
  std::unordered_set<std::string_view> ids;
  Bindings seen;
  for (const config::SourceConfig& source : sources) {
    if (auto r = config::validate_source_clock_metadata(source); !r) return r;
    if (!ids.insert(source.source_id).second) return fail(kDuplicateSourceId);
    if (!source.enabled) continue;
    // The primary leg is recorded before leg B is checked, so a leg B that repeats its own
    // primary leg is refused like one that repeats another source's.
    if (auto r = seen.add(source.address, source.port, source.media_interface); !r) return r;
    if (source.leg_b) {
      if (auto r =
              seen.add(source.leg_b->address, source.leg_b->port, source.leg_b->media_interface);
          !r)
        return r;
    }
  }
  return {};
}

std::expected<void, std::string> check_http_sources(
    std::span<const config::SourceConfig> sources,
    std::span<const config::HttpAudioSourceConfig> http_sources) {
  std::unordered_set<std::string_view> ids;
  for (const auto& source : sources) ids.insert(source.source_id);
  for (const config::HttpAudioSourceConfig& source : http_sources) {
    if (auto r = config::validate_http_audio_source(source); !r) return r;
    // One identifier for two sources would give their alarms one identity: acknowledging one
    // would act on the other.
    if (!ids.insert(source.source_id).second) return fail(kDuplicateAcrossKinds);
  }
  return {};
}

std::expected<void, std::string> check_thresholds(
    std::span<const config::SourceConfig> sources,
    std::span<const config::HttpAudioSourceConfig> http_sources,
    std::span<const config::ThresholdGroup> groups) {
  if (groups.empty()) return {};
  std::unordered_map<std::string_view, const config::SourceConfig*> native;
  for (const auto& source : sources) native.emplace(source.source_id, &source);
  std::unordered_set<std::string_view> http;
  for (const auto& source : http_sources) http.insert(source.source_id);

  std::unordered_set<std::string> assigned;  // "channel/source"
  for (const config::ThresholdGroup& group : groups) {
    if (auto r = model::validate_detector_thresholds(group.thresholds); !r) return r;
    std::uint64_t bound = 0;
    if (auto it = native.find(group.source_id); it != native.end()) {
      if (it->second->analysis) return fail(kAnalysisOnlyThresholds);
      bound = it->second->channels;
    } else if (http.contains(group.source_id)) {
      bound = kHttpSourceChannels;
    } else {
      return fail(kUnknownThresholdSource);
    }
    if (group.channels.empty()) return fail(kInvalidChannelGroup);
    for (std::uint64_t channel : group.channels) {
      if (channel < 1 || channel > bound) return fail(kInvalidChannelGroup);
      if (!assigned.insert(fmt::format("{}/{}", channel, group.source_id)).second)
        return fail(kOverlappingGroups);
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_config_structure(
    std::uint32_t version, std::span<const config::SourceConfig> sources,
    std::span<const config::HttpAudioSourceConfig> http_sources,
    std::span<const config::ThresholdGroup> thresholds) {
  if (version != 1) return fail(kUnsupportedVersion);
  if (http_sources.size() > kMaxHttpSources) return fail(kHttpCapacity);

  std::uint64_t programmes = 0;
  std::uint64_t programme_channels = 0;
  std::uint64_t channels = 0;
  bool channels_overflow = false;
  for (const config::SourceConfig& source : sources) {
    programmes = saturating_add(programmes, source.programmes.size());
    for (const config::Programme& programme : source.programmes)
      programme_channels = saturating_add(programme_channels, programme.channels.size());
    if (source.channels > std::numeric_limits<std::uint64_t>::max() - channels)
      channels_overflow = true;
    else
      channels += source.channels;
  }
  if (programmes > kMaxProgrammes || programme_channels > kMaxProgrammeChannels)
    return fail(kProgrammeCapacity);
  if (channels_overflow) return fail(kChannelOverflow);

  if (auto r = check_sources(sources); !r) return r;
  if (auto r = check_http_sources(sources, http_sources); !r) return r;
  return check_thresholds(sources, http_sources, thresholds);
}

}  // namespace logger
