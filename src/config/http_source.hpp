// Declarations of HTTP audio sources: one Ogg Opus or MP3 stream fetched over HTTP or HTTPS,
// with its recording form, reconnection budget, URL, transport policy and optional destination
// policy. The strict reader checks form only; the declaration check applies every value rule
// and names the first broken one. The compact text form is fixed to the byte because the status
// model digests it. Plain values; all functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "config/destination_policy.hpp"

namespace config {

enum class HttpAudioKind : std::uint8_t { HttpOggOpus, HttpMp3 };
// The profile of each kind sits at the kind's position.
enum class HttpAudioProfile : std::uint8_t { Stereo48k20msV1, Mpeg1Layer3Mono44k1Or48kV1 };
enum class RecordingRepresentation : std::uint8_t { OriginalEncoded, DecodedPcm };
enum class HttpTransportPolicy : std::uint8_t { VerifiedHttps, UnauthenticatedHttp };

// The four limits of a bounded reconnection budget.
struct HttpReconnectBounds {
  std::uint8_t max_retries = 0;
  std::uint64_t initial_backoff_ms = 0;
  std::uint64_t max_backoff_ms = 0;
  std::uint64_t max_elapsed_ms = 0;

  bool operator==(const HttpReconnectBounds&) const = default;
};

// Off (no bounds) or bounded.
struct HttpReconnectBudget {
  std::optional<HttpReconnectBounds> bounded;

  bool operator==(const HttpReconnectBudget&) const = default;
  bool is_off() const { return !bounded.has_value(); }
};

struct HttpAudioSourceConfig {
  std::string source_id;
  std::string label;
  HttpAudioKind kind = HttpAudioKind::HttpOggOpus;
  HttpAudioProfile profile = HttpAudioProfile::Stereo48k20msV1;
  RecordingRepresentation recording_representation = RecordingRepresentation::OriginalEncoded;
  HttpReconnectBudget reconnect;
  std::string url;
  HttpTransportPolicy transport_policy = HttpTransportPolicy::VerifiedHttps;
  std::optional<DestinationPolicy> destination_policy;

  bool operator==(const HttpAudioSourceConfig&) const = default;
};

// Readers: an object of the nine members or the array of their values in member order.
std::expected<HttpAudioSourceConfig, common::JsonReadError> read_http_audio_source(
    const common::JsonNode& n);
// The list "http_audio_sources": a JSON array of declarations, in order; null is refused.
std::expected<std::vector<HttpAudioSourceConfig>, common::JsonReadError> read_http_audio_sources(
    const common::JsonNode& n);

// The compact form (or the indented one, by the writer): "recording_representation" only when
// decoded PCM, "reconnect" only when bounded, "destination_policy" only when present.
void write_http_audio_source(common::JsonWriter& w, const HttpAudioSourceConfig& source);
// The compact text of one declaration, the text that source definition digests are taken over.
std::string http_audio_source_text(const HttpAudioSourceConfig& source);

// The identifier check alone: the 16 bytes of a non-zero compact lower-case 32-hex UUID.
std::expected<std::array<std::uint8_t, 16>, std::string> validate_http_audio_source_id(
    const HttpAudioSourceConfig& source);
// The whole check of one declaration; the first failing rule's sentence.
std::expected<void, std::string> validate_http_audio_source(const HttpAudioSourceConfig& source);

// The reader of "reconnect": {"mode":"off"} or {"mode":"bounded"} with the four limits, the
// tag anywhere among the members; or the array ["off"] or ["bounded", the four limits].
struct HttpReconnectWire {
  static common::ReadStatus read(const common::JsonNode& n, HttpReconnectBudget& out);
  static void write(common::JsonWriter& w, const HttpReconnectBudget& budget);
};

}  // namespace config

template <>
struct common::EnumWords<config::HttpAudioKind> {
  static constexpr std::string_view name = "HttpAudioKind";
  static constexpr std::array<std::string_view, 2> words{"http_ogg_opus", "http_mp3"};
};

template <>
struct common::EnumWords<config::HttpAudioProfile> {
  static constexpr std::string_view name = "HttpAudioProfile";
  static constexpr std::array<std::string_view, 2> words{"stereo_48k_20ms_v1",
                                                         "mpeg1_layer3_44k1_or_48k_mono_stereo_v1"};
};

template <>
struct common::EnumWords<config::RecordingRepresentation> {
  static constexpr std::string_view name = "RecordingRepresentation";
  static constexpr std::array<std::string_view, 2> words{"original_encoded", "decoded_pcm"};
};

template <>
struct common::EnumWords<config::HttpTransportPolicy> {
  static constexpr std::string_view name = "HttpTransportPolicy";
  static constexpr std::array<std::string_view, 2> words{"verified_https", "unauthenticated_http"};
};

template <>
struct common::RecordSchema<config::HttpReconnectBounds> {
  using B = config::HttpReconnectBounds;
  static constexpr std::string_view name = "Wire::Bounded";
  static constexpr common::RecordForm form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&B::max_retries>("max_retries"),
                      common::field<&B::initial_backoff_ms>("initial_backoff_ms"),
                      common::field<&B::max_backoff_ms>("max_backoff_ms"),
                      common::field<&B::max_elapsed_ms>("max_elapsed_ms"));
};

template <>
struct common::RecordSchema<config::HttpAudioSourceConfig> {
  using S = config::HttpAudioSourceConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "HttpAudioSourceConfig";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::source_id>("source_id"), common::field<&S::label>("label"),
      common::field<&S::kind>("kind"), common::field<&S::profile>("profile"),
      common::field<&S::recording_representation>("recording_representation", D),
      common::field_with<&S::reconnect, config::HttpReconnectWire>("reconnect", D),
      common::field<&S::url>("url"), common::field<&S::transport_policy>("transport_policy"),
      common::field<&S::destination_policy>("destination_policy", common::Presence::Omitted));
  // The last required member is transport_policy, the 8th.
  static constexpr std::size_t positional_minimum = 8;
};

// The record reader with the compact writer above.
template <>
struct common::JsonCodec<config::HttpAudioSourceConfig> {
  static ReadStatus read(const JsonNode& n, config::HttpAudioSourceConfig& out) {
    return read_record(n, out);
  }
  static void write(JsonWriter& w, const config::HttpAudioSourceConfig& v) {
    config::write_http_audio_source(w, v);
  }
};
