// The records a node's monitoring report and diagnostics pages carry to the fleet controller: its
// PTP lock status, its recording storage observation, one alarm, one source (tagged by "kind"),
// the totals of its sources and alarms, its configuration status, and the revision and digest of
// its configuration that the alarm-control documents name. A strict contract between node and
// controller: every key required (a value the node does not have is null, never left out), no
// other key, words compared exactly. Read from parsed values; written compactly with a tag first
// and members in declaration order. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/counters.hpp"
#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

// Vocabularies of a native source's status, in declaration order.
enum class NativeState : std::uint8_t {
  Unknown,
  Disabled,
  Configured,
  Lost,
  Analyzing,
  Degraded,
  Receiving,
};
enum class PcmQuality : std::uint8_t {
  Unknown,
  Current,
  Disabled,
  NotSelected,
  AwaitingValidPcm,
  StaleOrInvalidated,
  MissedOrInvalidatedAnalysis,
  PcmUnavailable,
};
enum class PacketCheck : std::uint8_t { Unknown, Consistent, Mismatch, Unsupported };
enum class DeclaredClockCheck : std::uint8_t {
  Unknown,
  Consistent,
  Mismatch,
  Conflicting,
  Malformed
};

struct Ptp {
  PtpStatus status = PtpStatus::Unknown;
  std::optional<std::uint64_t> age_ms;
  std::optional<std::uint64_t> measurement_age_ms;

  bool operator==(const Ptp&) const = default;
};

struct Storage {
  bool active = false;
  StorageObservationState observation_state = StorageObservationState::Unknown;
  StorageCondition condition = StorageCondition::Unknown;
  bool observation_valid_at_sample = false;
  bool root_cause_confirmed = false;

  bool operator==(const Storage&) const = default;
};

struct Alarm {
  std::string source_ref;
  std::string alarm_ref;
  AlarmKind kind = AlarmKind::Unknown;
  AlarmState state = AlarmState::Unknown;
  bool active = false;
  bool acknowledged = false;
  bool muted = false;
  bool observation_valid_at_sample = false;
  std::optional<std::uint16_t> channel;      // none: the alarm concerns no single channel
  std::optional<std::string> programme_ref;  // none: outside any programme

  bool operator==(const Alarm&) const = default;
};

// A source that the capture engine receives as RTP.
struct NativeRtpSource {
  std::string source_ref;
  bool enabled = false;
  NativeState state = NativeState::Unknown;
  std::optional<std::uint64_t> telemetry_age_ms;
  std::optional<std::uint64_t> packet_age_ms;
  std::optional<std::uint64_t> pcm_age_ms;
  bool packet_valid_at_sample = false;
  bool pcm_valid_at_sample = false;
  PcmQuality quality = PcmQuality::Unknown;
  PacketCheck payload_length = PacketCheck::Unknown;
  PacketCheck timestamp_step = PacketCheck::Unknown;
  DeclaredClockCheck declared_clock = DeclaredClockCheck::Unknown;
  bool clock_source_current_at_sample = false;

  bool operator==(const NativeRtpSource&) const = default;
};

// A software source, such as an HTTP audio source.
struct SoftwareAudioSource {
  std::string source_ref;
  bool observation_valid_at_sample = false;
  std::optional<std::uint64_t> observation_age_ms;
  std::optional<std::string> context_ref;

  bool operator==(const SoftwareAudioSource&) const = default;
};

// "native_rtp" or "software_audio".
struct Source {
  using NativeRtp = NativeRtpSource;
  using SoftwareAudio = SoftwareAudioSource;
  std::variant<NativeRtp, SoftwareAudio> variant;

  bool operator==(const Source&) const = default;
};

// Counts of a node's sources and alarms (the report's "totals").
struct Totals {
  std::uint32_t native_sources = 0;
  std::uint32_t software_sources = 0;
  std::uint32_t native_enabled = 0;
  std::uint32_t native_pcm_eligible = 0;
  std::uint32_t native_lost = 0;
  std::uint32_t native_degraded = 0;
  std::uint32_t no_current_packet_observation = 0;
  std::uint32_t no_current_pcm_observation = 0;
  std::uint32_t software_unobserved = 0;
  std::uint32_t active_alarms = 0;
  std::uint32_t unacknowledged_active_alarms = 0;
  std::uint32_t unobserved_active_alarms = 0;

  bool operator==(const Totals&) const = default;
};

// A node's configuration revision (a positive counter text) and the digest of that configuration,
// compared as exact texts by their readers.
struct NodeConfig {
  std::uint64_t revision = 0;
  std::string digest;

  bool operator==(const NodeConfig&) const = default;
};

std::expected<Ptp, std::string> read_ptp(const nlohmann::json& value);
std::expected<Storage, std::string> read_storage(const nlohmann::json& value);
std::expected<Alarm, std::string> read_alarm(const nlohmann::json& value);
std::expected<Source, std::string> read_source(const nlohmann::json& value);
// The report's "alarms" and "sources": arrays, the first failing element ends the read.
std::expected<std::vector<Alarm>, std::string> read_alarms(const nlohmann::json& value);
std::expected<std::vector<Source>, std::string> read_sources(const nlohmann::json& value);
// The configuration status record (config's reader); null refused: a document whose status is
// nullable maps null to none first.
std::expected<common::Configuration, std::string> read_configuration_status(
    const nlohmann::json& value);
// null is no totals.
std::expected<std::optional<Totals>, std::string> read_monitoring_totals(
    const nlohmann::json& value);
// null refused.
std::expected<NodeConfig, std::string> read_node_config(const nlohmann::json& value);

}  // namespace store

template <>
struct common::EnumWords<store::NativeState> {
  static constexpr std::string_view name = "NativeState";
  static constexpr std::array<std::string_view, 7> words{
      "unknown", "disabled", "configured", "lost", "analyzing", "degraded", "receiving"};
};
template <>
struct common::EnumWords<store::PcmQuality> {
  static constexpr std::string_view name = "PcmQuality";
  static constexpr std::array<std::string_view, 8> words{"unknown",
                                                         "current",
                                                         "disabled",
                                                         "not_selected",
                                                         "awaiting_valid_pcm",
                                                         "stale_or_invalidated",
                                                         "missed_or_invalidated_analysis",
                                                         "pcm_unavailable"};
};
template <>
struct common::EnumWords<store::PacketCheck> {
  static constexpr std::string_view name = "PacketCheck";
  static constexpr std::array<std::string_view, 4> words{"unknown", "consistent", "mismatch",
                                                         "unsupported"};
};
template <>
struct common::EnumWords<store::DeclaredClockCheck> {
  static constexpr std::string_view name = "DeclaredClockCheck";
  static constexpr std::array<std::string_view, 5> words{"unknown", "consistent", "mismatch",
                                                         "conflicting", "malformed"};
};

template <>
struct common::RecordSchema<store::Ptp> {
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Ptp";
  static constexpr auto fields = std::make_tuple(
      common::field<&store::Ptp::status>("status"), common::field<&store::Ptp::age_ms>("age_ms", N),
      common::field<&store::Ptp::measurement_age_ms>("measurement_age_ms", N));
};

template <>
struct common::RecordSchema<store::Storage> {
  using S = store::Storage;
  static constexpr std::string_view name = "Storage";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::active>("active"),
                      common::field<&S::observation_state>("observation_state"),
                      common::field<&S::condition>("condition"),
                      common::field<&S::observation_valid_at_sample>("observation_valid_at_sample"),
                      common::field<&S::root_cause_confirmed>("root_cause_confirmed"));
};

template <>
struct common::RecordSchema<store::Alarm> {
  using A = store::Alarm;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Alarm";
  static constexpr auto fields = std::make_tuple(
      common::field<&A::source_ref>("source_ref"), common::field<&A::alarm_ref>("alarm_ref"),
      common::field<&A::kind>("kind"), common::field<&A::state>("state"),
      common::field<&A::active>("active"), common::field<&A::acknowledged>("acknowledged"),
      common::field<&A::muted>("muted"),
      common::field<&A::observation_valid_at_sample>("observation_valid_at_sample"),
      common::field<&A::channel>("channel", N),
      common::field<&A::programme_ref>("programme_ref", N));
};

template <>
struct common::RecordSchema<store::NativeRtpSource> {
  using S = store::NativeRtpSource;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Source::NativeRtp";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field<&S::source_ref>("source_ref"), common::field<&S::enabled>("enabled"),
      common::field<&S::state>("state"), common::field<&S::telemetry_age_ms>("telemetry_age_ms", N),
      common::field<&S::packet_age_ms>("packet_age_ms", N),
      common::field<&S::pcm_age_ms>("pcm_age_ms", N),
      common::field<&S::packet_valid_at_sample>("packet_valid_at_sample"),
      common::field<&S::pcm_valid_at_sample>("pcm_valid_at_sample"),
      common::field<&S::quality>("quality"), common::field<&S::payload_length>("payload_length"),
      common::field<&S::timestamp_step>("timestamp_step"),
      common::field<&S::declared_clock>("declared_clock"),
      common::field<&S::clock_source_current_at_sample>("clock_source_current_at_sample"));
};

template <>
struct common::RecordSchema<store::SoftwareAudioSource> {
  using S = store::SoftwareAudioSource;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Source::SoftwareAudio";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&S::source_ref>("source_ref"),
                      common::field<&S::observation_valid_at_sample>("observation_valid_at_sample"),
                      common::field<&S::observation_age_ms>("observation_age_ms", N),
                      common::field<&S::context_ref>("context_ref", N));
};

template <>
struct common::JsonCodec<store::Source> {
  static ReadStatus read(const JsonNode& n, store::Source& out) {
    return store::read_tagged_variant(n, store::kSourceTags, out.variant);
  }
  static void write(JsonWriter& w, const store::Source& v) {
    store::write_tagged_variant(w, store::kSourceTags, v.variant);
  }
};

template <>
struct common::RecordSchema<store::Totals> {
  using T = store::Totals;
  static constexpr std::string_view name = "Totals";
  static constexpr auto fields = std::make_tuple(
      common::field<&T::native_sources>("native_sources"),
      common::field<&T::software_sources>("software_sources"),
      common::field<&T::native_enabled>("native_enabled"),
      common::field<&T::native_pcm_eligible>("native_pcm_eligible"),
      common::field<&T::native_lost>("native_lost"),
      common::field<&T::native_degraded>("native_degraded"),
      common::field<&T::no_current_packet_observation>("no_current_packet_observation"),
      common::field<&T::no_current_pcm_observation>("no_current_pcm_observation"),
      common::field<&T::software_unobserved>("software_unobserved"),
      common::field<&T::active_alarms>("active_alarms"),
      common::field<&T::unacknowledged_active_alarms>("unacknowledged_active_alarms"),
      common::field<&T::unobserved_active_alarms>("unobserved_active_alarms"));
};

template <>
struct common::RecordSchema<store::NodeConfig> {
  static constexpr std::string_view name = "NodeConfig";
  static constexpr auto fields = std::make_tuple(
      common::field_with<&store::NodeConfig::revision, common::PositiveCounter>("revision"),
      common::field<&store::NodeConfig::digest>("digest"));
};
