// Reading a software event context from a parsed value. The record is tolerant of unknown keys
// (other writers add members to it); its counters follow the software counter rule, whose two
// messages are the only texts of this module's own.
#include "store/event_context.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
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
