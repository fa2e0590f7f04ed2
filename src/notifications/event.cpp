// The alarm event's writer and readers. The writer goes through the record schema below, whose
// member order is the compact text's; the reader is tolerant of unknown members (other writers
// of the history add their own) but refuses repeated ones, at any depth of the software context.
#include "notifications/event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "common/counters.hpp"
#include "store/incident.hpp"

namespace notifications {
namespace {

// Fixed sentences.
constexpr std::string_view kDuplicateContextMember = "duplicate member in software event context";
constexpr std::string_view kColumnTypeHead = "invalid column type ";
constexpr std::string_view kColumnTypeTail = " at index 0";

constexpr std::array<std::string_view, 5> kSqliteTypeNames{"Integer", "Real", "Text", "Blob",
                                                           "Null"};

bool has_repeated_key(const common::JsonNode& node) {
  if (node.is_object()) {
    // Linear in the members squared; a context has at most a handful.
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      for (std::size_t j = i + 1; j < node.keys.size(); ++j)
        if (node.keys[i] == node.keys[j]) return true;
    }
  }
  for (const common::JsonNode& item : node.items)
    if (has_repeated_key(item)) return true;
  return false;
}

// The context through its one reader of parsed values, the repeated-member rule applied first
// (a value tree would keep only one of the two).
struct SoftwareContextCodec {
  static common::ReadStatus read(const common::JsonNode& n, store::SoftwareEventContext& out) {
    if (has_repeated_key(n)) return common::custom_error(std::string(kDuplicateContextMember), n);
    auto context = store::read_software_event_context(common::json_value_from_node(n));
    if (!context) return common::custom_error(std::move(context.error()), n);
    if (!*context) return common::invalid_type(n, "struct SoftwareEventContext");
    out = std::move(**context);
    return {};
  }
  static void write(common::JsonWriter& w, const store::SoftwareEventContext& context) {
    write_software_event_context(w, context);
  }
};

// A counter of the anchor: read as a JSON integer or a canonical decimal text, written as the
// text.
struct AnchorCounter {
  static common::ReadStatus read(const common::JsonNode& n, std::uint64_t& out) {
    auto value = store::parse_stored_decimal(n);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static void write(common::JsonWriter& w, std::uint64_t v) {
    common::write_decimal_u64_string(w, v);
  }
};

// Each member a JSON text or null, both optional when read.
struct AnchorClockCodec {
  static common::ReadStatus read(const common::JsonNode& n, AnchorClock& out);
  static void write(common::JsonWriter& w, const AnchorClock& clock) {
    w.begin_object().key("boot_id");
    clock.boot_id ? w.string(*clock.boot_id) : w.null();
    w.key("monotonic_namespace");
    clock.monotonic_namespace ? w.string(*clock.monotonic_namespace) : w.null();
    w.end_object();
  }
};

struct AnchorCodec {
  static common::ReadStatus read(const common::JsonNode& n, AudioAnchor& out);
  static void write(common::JsonWriter& w, const AudioAnchor& anchor) {
    serialize_audio_anchor(w, anchor);
  }
};

}  // namespace
}  // namespace notifications

template <>
struct common::RecordSchema<notifications::AnchorClock> {
  using C = notifications::AnchorClock;
  static constexpr std::string_view name = "ClockIdentity";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field<&C::boot_id>("boot_id", common::Presence::Defaulted),
      common::field<&C::monotonic_namespace>("monotonic_namespace", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<notifications::AudioAnchor> {
  using A = notifications::AudioAnchor;
  static constexpr std::string_view name = "Anchor";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field<&A::programme>("programme", common::Presence::Omitted),
      common::field<&A::version>("version"), common::field<&A::engine_run>("engine_run"),
      common::field_with<&A::pcm_epoch, common::OptionalOf<notifications::AnchorCounter>>(
          "pcm_epoch", common::Presence::Nullable),
      common::field_with<&A::monotonic_ns, notifications::AnchorCounter>("monotonic_ns"),
      common::field_with<&A::clock, notifications::AnchorClockCodec>("clock"));
};

template <>
struct common::RecordSchema<notifications::AlarmEvent> {
  using E = notifications::AlarmEvent;
  static constexpr auto O = common::Presence::Omitted;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Event";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field_with<&E::software, common::OptionalOf<notifications::SoftwareContextCodec>>(
          "software", O),
      common::field<&E::programme>("programme", O),
      common::field_with<&E::audio_anchor, common::OptionalOf<notifications::AnchorCodec>>(
          "audio_anchor", O),
      common::field<&E::source_id>("source_id"), common::field<&E::alarm_id>("alarm_id", D),
      common::field<&E::kind>("kind"), common::field<&E::channel>("channel", D),
      common::field<&E::state>("state"), common::field<&E::previous_state>("previous_state", D),
      common::field<&E::message>("message"), common::field<&E::monotonic_ns>("monotonic_ns"));
};

namespace notifications {

common::ReadStatus AnchorClockCodec::read(const common::JsonNode& n, AnchorClock& out) {
  return common::read_record(n, out);
}

common::ReadStatus AnchorCodec::read(const common::JsonNode& n, AudioAnchor& out) {
  return common::read_record(n, out);
}

void serialize_audio_anchor(common::JsonWriter& w, const AudioAnchor& anchor) {
  common::write_record(w, anchor);
}

std::string audio_anchor_text(const AudioAnchor& anchor) {
  return common::write_json_text(anchor);
}

std::expected<AudioAnchor, std::string> read_audio_anchor(std::string_view text) {
  return common::read_json_text<AudioAnchor>(text);
}

nlohmann::json observed_identity_to_value(const std::optional<store::SoftwareEventContext>& ctx) {
  if (!ctx) return nullptr;
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write_software_event_context(w, *ctx);
  return *common::parse_json_value(text);
}

void write_software_event_context(common::JsonWriter& w, const store::SoftwareEventContext& ctx) {
  w.begin_object();
  w.key("source_revision");
  common::write_decimal_u64_string(w, ctx.source_revision);
  w.key("fetch_epoch");
  common::write_decimal_u64_string(w, ctx.fetch_epoch);
  w.key("media").begin_object();
  if (const auto* opus = std::get_if<store::SoftwareEventMedia::OggOpus>(&ctx.media.variant)) {
    w.key("codec").string("ogg_opus");
    w.key("serial").u64(opus->serial);
  } else {
    const auto& mp3 = std::get<store::SoftwareEventMedia::Mp3>(ctx.media.variant);
    w.key("codec").string("mp3");
    w.key("rate").u64(mp3.rate);
    w.key("channels").u64(mp3.channels);
  }
  w.end_object();
  w.key("observation_ns");
  if (ctx.observation_ns) {
    common::write_decimal_u64_string(w, *ctx.observation_ns);
  } else {
    w.null();
  }
  w.end_object();
}

void write_alarm_event(common::JsonWriter& w, const AlarmEvent& event) {
  common::write_record(w, event);
}

void serialize_alarm_event(const AlarmEvent& event, std::string& out) {
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  write_alarm_event(w, event);
}

std::string alarm_event_text(const AlarmEvent& event) {
  std::string out;
  serialize_alarm_event(event, out);
  return out;
}

std::expected<AlarmEvent, std::string> read_alarm_event(std::string_view text) {
  return common::read_json_text<AlarmEvent>(text);
}

std::expected<std::optional<AlarmEvent>, std::string> next_stored_event(
    common::SqliteStatement& rows) {
  auto row = rows.step();
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return std::optional<AlarmEvent>();
  const common::SqliteType type = rows.column_type(0);
  if (type != common::SqliteType::Text) {
    return std::unexpected(fmt::format("{}{}{}", kColumnTypeHead,
                                       kSqliteTypeNames[static_cast<std::size_t>(type)],
                                       kColumnTypeTail));
  }
  auto event = read_alarm_event(rows.column_text(0).value_or(std::string_view()));
  if (!event) return std::unexpected(std::move(event.error()));
  return std::optional<AlarmEvent>(std::move(*event));
}

std::expected<std::vector<AlarmEvent>, std::string> read_stored_events(
    common::SqliteStatement& rows) {
  std::vector<AlarmEvent> events;
  for (;;) {
    auto next = next_stored_event(rows);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return events;
    events.push_back(std::move(**next));
  }
}

}  // namespace notifications
