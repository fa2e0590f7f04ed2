// Reading a software event context from a parsed value. The record is tolerant of unknown keys
// (other writers add members to it); its counters follow the software counter rule, whose two
// messages are the only texts of this module's own.
#include "store/event_context.hpp"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "store/tags.hpp"

namespace store {
namespace {

constexpr std::array<std::string_view, 2> kCodecTagList{"ogg_opus", "mp3"};
constexpr TaggedRecordTags kSoftwareEventMediaTags{"SoftwareEventMedia", "codec", kCodecTagList};

struct SoftwareCounter {
  static common::ReadStatus read(const common::JsonNode& n, std::uint64_t& out) {
    if (!n.is_string()) return common::invalid_type(n, "a string");
    auto value = common::parse_software_counter(n.text);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static void write(common::JsonWriter& w, std::uint64_t v) {
    common::write_decimal_u64_string(w, v);
  }
};

}  // namespace
}  // namespace store

template <>
struct common::RecordSchema<store::SoftwareEventMedia::OggOpus> {
  static constexpr std::string_view name = "SoftwareEventMedia::OggOpus";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::SoftwareEventMedia::OggOpus::serial>("serial"));
};

template <>
struct common::RecordSchema<store::SoftwareEventMedia::Mp3> {
  static constexpr std::string_view name = "SoftwareEventMedia::Mp3";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::SoftwareEventMedia::Mp3::rate>("rate"),
                      common::field<&store::SoftwareEventMedia::Mp3::channels>("channels"));
};

template <>
struct common::RecordSchema<store::SoftwareObservation> {
  using O = store::SoftwareObservation;
  static constexpr std::string_view name = "SoftwareObservation";
  static constexpr auto N = common::Presence::Nullable;
  static constexpr auto fields = std::make_tuple(
      common::field_with<&O::source_revision, common::CanonicalCounter>("source_revision"),
      common::field_with<&O::runtime_generation, common::OptionalOf<common::CanonicalCounter>>(
          "runtime_generation", N),
      common::field_with<&O::fetch_epoch, common::OptionalOf<common::CanonicalCounter>>(
          "fetch_epoch", N));
};

template <>
struct common::RecordSchema<store::SoftwareEventContext> {
  using C = store::SoftwareEventContext;
  static constexpr std::string_view name = "SoftwareEventContext";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field_with<&C::source_revision, store::SoftwareCounter>("source_revision"),
      common::field_with<&C::fetch_epoch, store::SoftwareCounter>("fetch_epoch"),
      common::field<&C::media>("media"),
      common::field_with<&C::observation_ns, common::OptionalOf<store::SoftwareCounter>>(
          "observation_ns", common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 3;
};

namespace common {

ReadStatus JsonCodec<store::SoftwareEventMedia>::read(const JsonNode& n,
                                                      store::SoftwareEventMedia& out) {
  return store::read_tagged_variant(n, store::kSoftwareEventMediaTags, out.variant);
}

void JsonCodec<store::SoftwareEventMedia>::write(JsonWriter& w,
                                                 const store::SoftwareEventMedia& v) {
  store::write_tagged_variant(w, store::kSoftwareEventMediaTags, v.variant);
}

ReadStatus JsonCodec<store::SoftwareEventContext>::read(const JsonNode& n,
                                                        store::SoftwareEventContext& out) {
  return read_record(n, out);
}

void JsonCodec<store::SoftwareEventContext>::write(JsonWriter& w,
                                                   const store::SoftwareEventContext& v) {
  write_record(w, v);
}

}  // namespace common

namespace store {

std::expected<std::optional<SoftwareEventContext>, std::string> read_software_event_context(
    const nlohmann::json& value) {
  if (value.is_null()) return std::optional<SoftwareEventContext>{};
  auto context = common::read_json_value<SoftwareEventContext>(value);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::optional<SoftwareEventContext>(std::move(*context));
}

std::expected<SoftwareEventMedia, std::string> read_software_event_media(
    const nlohmann::json& value) {
  return common::read_json_value<SoftwareEventMedia>(value);
}

}  // namespace store

namespace store {
namespace {

constexpr std::string_view kNativeRtpKind = "native_rtp";
constexpr std::string_view kSoftwareAudioKind = "software_audio";

nlohmann::json optional_counter_value(const std::optional<std::uint64_t>& value) {
  return value ? common::decimal_u64_string_value(*value) : nlohmann::json(nullptr);
}

void write_optional_counter(common::JsonWriter& w, std::string_view key,
                            const std::optional<std::uint64_t>& value) {
  w.key(key);
  if (value)
    common::write_decimal_u64_string(w, *value);
  else
    w.null();
}

nlohmann::json observation_value(const NativeObservation& o) {
  nlohmann::json v = nlohmann::json::object();
  v["engine_run"] = o.engine_run;
  v["telemetry_stream_generation"] =
      common::decimal_u64_string_value(o.telemetry_stream_generation);
  v["pcm_epoch"] = common::decimal_u64_string_value(o.pcm_epoch);
  return v;
}

nlohmann::json observation_value(const SoftwareObservation& o) {
  nlohmann::json v = nlohmann::json::object();
  v["source_revision"] = common::decimal_u64_string_value(o.source_revision);
  v["runtime_generation"] = optional_counter_value(o.runtime_generation);
  v["fetch_epoch"] = optional_counter_value(o.fetch_epoch);
  return v;
}

void write_observation(common::JsonWriter& w, const NativeObservation& o) {
  w.begin_object();
  w.key("engine_run").string(o.engine_run);
  w.key("telemetry_stream_generation");
  common::write_decimal_u64_string(w, o.telemetry_stream_generation);
  w.key("pcm_epoch");
  common::write_decimal_u64_string(w, o.pcm_epoch);
  w.end_object();
}

void write_observation(common::JsonWriter& w, const SoftwareObservation& o) {
  w.begin_object();
  w.key("source_revision");
  common::write_decimal_u64_string(w, o.source_revision);
  write_optional_counter(w, "runtime_generation", o.runtime_generation);
  write_optional_counter(w, "fetch_epoch", o.fetch_epoch);
  w.end_object();
}

template <class Identity>
std::string_view identity_kind() {
  return std::is_same_v<Identity, SourceIdentity::NativeRtp> ? kNativeRtpKind : kSoftwareAudioKind;
}

}  // namespace

void write_source_identity_value(nlohmann::json& map, const SourceIdentity& identity) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        nlohmann::json v = nlohmann::json::object();
        v["kind"] = identity_kind<Alt>();
        v["source_ref"] = alt.source_ref;
        v["observation"] =
            alt.observation ? observation_value(*alt.observation) : nlohmann::json(nullptr);
        map["identity"] = std::move(v);
      },
      identity.variant);
}

void write_source_identity_text(common::JsonWriter& w, const SourceIdentity& identity) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        w.key("identity").begin_object();
        w.key("kind").string(identity_kind<Alt>());
        w.key("source_ref").string(alt.source_ref);
        w.key("observation");
        if (alt.observation)
          write_observation(w, *alt.observation);
        else
          w.null();
        w.end_object();
      },
      identity.variant);
}

std::expected<SoftwareObservation, std::string> read_software_observation(
    const common::JsonNode& n) {
  auto observation = common::read_json_node<SoftwareObservation>(n);
  if (!observation) return std::unexpected(std::move(observation.error().message));
  return std::move(*observation);
}

std::expected<SoftwareObservation, std::string> read_software_observation(std::string_view text) {
  return common::read_json_text<SoftwareObservation>(text);
}

std::expected<EventMediaCodec, std::string> read_event_media_codec(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  auto split = split_tagged_record(*node, kSoftwareEventMediaTags);
  if (!split) return std::unexpected(std::move(split.error().message));
  return static_cast<EventMediaCodec>(split->kind);
}

std::expected<EventMediaCodec, std::string> read_event_media_codec(const nlohmann::json& value) {
  const std::string text = common::dump_json_value(value);
  return read_event_media_codec(std::string_view(text));
}

std::expected<OggOpusMedia, std::string> read_ogg_opus_media(const common::JsonNode& body) {
  auto media = common::read_json_node<OggOpusMedia>(body);
  if (!media) return std::unexpected(std::move(media.error().message));
  return *media;
}

std::expected<Mp3Media, std::string> read_mp3_media(const common::JsonNode& body) {
  auto media = common::read_json_node<Mp3Media>(body);
  if (!media) return std::unexpected(std::move(media.error().message));
  return *media;
}

}  // namespace store
