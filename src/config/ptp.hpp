// The PTP settings of the configuration file: the management poll of a local PTP endpoint and
// the passive observer of PTP packets on one interface. Read at every start from the file and
// never edited at run time. Readers check form only (every member optional, defaults valid);
// the value ranges are checked by the PTP services' own checks when the file is loaded.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace config {

enum class PtpProfile : std::uint8_t {
  Unspecified,
  SmpteSt2059_2_2021,
  Aes67Media,
  Ieee1588_2008DefaultE2e,
  Ieee1588_2008DefaultP2p,
};

enum class PacketObserverProfile : std::uint8_t { Unspecified, St2059_2_2021 };

struct PtpConfig {
  bool enabled = false;
  std::string endpoint;  // Unix socket path of the management endpoint; empty for none
  std::uint8_t domain = 0;
  std::uint8_t transport_specific = 0;
  std::uint64_t poll_ms = 5000;
  std::uint64_t timeout_ms = 2500;
  std::uint64_t stale_ms = 20000;
  std::uint64_t offset_threshold_ns = 1000;
  std::uint32_t required_good = 3;
  std::uint64_t alert_after_ms = 15000;
  PtpProfile expected_profile = PtpProfile::Unspecified;

  bool operator==(const PtpConfig&) const = default;
};

struct PacketObserverConfig {
  bool enabled = false;
  bool required = false;
  std::uint64_t alert_after_ms = 3000;
  std::uint64_t no_observation_ms = 10000;
  std::uint32_t recovery_observations = 3;
  std::string interface;
  PacketObserverProfile profile = PacketObserverProfile::Unspecified;
  std::uint64_t stale_ms = 3000;

  bool operator==(const PacketObserverConfig&) const = default;
};

// An object, or the array of member values in declaration order with any tail left off.
std::expected<PtpConfig, common::JsonReadError> read_ptp_config(const common::JsonNode& n);
std::expected<PacketObserverConfig, common::JsonReadError> read_packet_observer_config(
    const common::JsonNode& n);

}  // namespace config

template <>
struct common::EnumWords<config::PtpProfile> {
  static constexpr std::string_view name = "PtpProfile";
  static constexpr std::array<std::string_view, 5> words{"unspecified", "smpte_st2059_2_2021",
                                                         "aes67_media", "ieee1588_2008_default_e2e",
                                                         "ieee1588_2008_default_p2p"};
};

template <>
struct common::EnumWords<config::PacketObserverProfile> {
  static constexpr std::string_view name = "PacketObserverProfile";
  static constexpr std::array<std::string_view, 2> words{"unspecified", "st2059_2_2021"};
};

template <>
struct common::RecordSchema<config::PtpConfig> {
  using P = config::PtpConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "PtpConfig";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::enabled>("enabled", D), common::field<&P::endpoint>("endpoint", D),
      common::field<&P::domain>("domain", D),
      common::field<&P::transport_specific>("transport_specific", D),
      common::field<&P::poll_ms>("poll_ms", D), common::field<&P::timeout_ms>("timeout_ms", D),
      common::field<&P::stale_ms>("stale_ms", D),
      common::field<&P::offset_threshold_ns>("offset_threshold_ns", D),
      common::field<&P::required_good>("required_good", D),
      common::field<&P::alert_after_ms>("alert_after_ms", D),
      common::field<&P::expected_profile>("expected_profile", D));
  static constexpr std::size_t positional_minimum = 0;
};

template <>
struct common::RecordSchema<config::PacketObserverConfig> {
  using P = config::PacketObserverConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "PacketObserverConfig";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::enabled>("enabled", D), common::field<&P::required>("required", D),
      common::field<&P::alert_after_ms>("alert_after_ms", D),
      common::field<&P::no_observation_ms>("no_observation_ms", D),
      common::field<&P::recovery_observations>("recovery_observations", D),
      common::field<&P::interface>("interface", D), common::field<&P::profile>("profile", D),
      common::field<&P::stale_ms>("stale_ms", D));
  static constexpr std::size_t positional_minimum = 0;
};
