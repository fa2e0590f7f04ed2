// Closed tag sets of the stored and exchanged documents, and how a tag is read from a parsed
// JSON value: a string, or an object of one member whose value is null. A tag is its index in
// its set; there is no catch-all, and a text outside the set is an error that ends the read of
// the enclosing record (never turned into "unknown"). Also the tag keys and tag sets of the
// tagged records and the key tables of Fault and Endpoint. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/counters.hpp"
#include "common/programme.hpp"
#include "common/record.hpp"

namespace store {

// ---------------------------------------------------------------------------------------
// Plain enumerations, in tag order (the order of their error texts).

enum class LabelScope : std::uint8_t { RecordedManifest };
enum class AppendRefusal : std::uint8_t {
  TimingNotProvided,
  TimingInvalid,
  TimingUnavailable,
  ProgrammeUnsupported,
  SpanBudget,
  ByteBudget,
  AppendIdentityMismatch,
};
enum class OutputKind : std::uint8_t { Pcm, ProgrammeUnsupported };
enum class PcmSampleFormat : std::uint8_t { L16, L24 };
enum class PtpStatus : std::uint8_t {
  Unknown,
  Disabled,
  Unavailable,
  Locking,
  Locked,
  Degraded,
  Stale,
};
enum class StorageObservationState : std::uint8_t { Unknown, Disabled, Fault, Healthy, Recovering };
enum class StorageCondition : std::uint8_t {
  Unknown,
  AwaitingObservation,
  RecordingDisabled,
  ConfigurationPending,
  RecordingQuotaStopped,
  RecordingQuotaExistingDebt,
  RecordingQuotaAccountingUnavailable,
  CapacityWarning,
  CapacityReserve,
  StorageReadOnly,
  InodesExhausted,
  WriterFailed,
  WriterStalled,
  WriterNotReady,
  RetentionUnavailable,
  CapacityUnavailable,
  CapacityObserved,
  ObserverStale,
  ObservationClockRegressed,
  AwaitingPostFaultCommit,
  RecoveryHold,
};
enum class AlarmKind : std::uint8_t {
  Unknown,
  StreamLoss,
  LegALoss,
  LegBLoss,
  Silence,
  NearFullScale,
  LoudnessHigh,
  LoudnessLow,
  TruePeak,
  ChannelImbalance,
  PhaseInversion,
  RepeatedAudio,
  MissingChannel,
};
enum class AlarmState : std::uint8_t {
  Unknown,
  Inactive,
  PendingRaise,
  Active,
  PendingClear,
  Disabled,
};
enum class HttpSourceKind : std::uint8_t { HttpOggOpus, HttpMp3 };
enum class HttpSourceProfile : std::uint8_t { Stereo48k20msV1, Mpeg1Layer344k1Or48kMonoStereoV1 };
enum class ExportFormat : std::uint8_t {
  Recommended,
  Wav,
  Bwf,
  Rf64,
  Flac,
  DolbyE,
  Ac3,
  Ec3,
  Evidence,
  Original,
};
// ChannelLayout and RevisionRelation are the shared ones of common, with their words there.

// ---------------------------------------------------------------------------------------
// Reading a plain tag from a parsed value. Errors: a one-member object whose value is not null
// expects "unit"; an object of another size expects "map with a single key"; any other
// non-string expects "string or map"; an unknown text lists the set.

common::ReadStatus read_tag_index(const common::JsonNode& n, std::span<const std::string_view> tags,
                                  std::size_t& index);

template <common::HasEnumWords E>
std::expected<E, std::string> read_tag(const nlohmann::json& value);

// A record member holding a tag: the shared enumeration codec reads exactly these rules.
template <common::HasEnumWords E>
using Tag = common::JsonCodec<E>;

// ---------------------------------------------------------------------------------------
// Tagged records: an object whose tag key names the kind (or an array whose first element does).

struct TaggedRecordTags {
  std::string_view record;   // e.g. "Source"
  std::string_view tag_key;  // e.g. "kind"
  std::span<const std::string_view> tags;
};

inline constexpr std::array<std::string_view, 3> kMediaTagList{"pcm", "am824_wire",
                                                               "original_radio"};
inline constexpr std::array<std::string_view, 2> kSourceKnowledgeTagList{"unknown", "ordered"};
inline constexpr std::array<std::string_view, 2> kSourceTagList{"native_rtp", "software_audio"};
inline constexpr std::array<std::string_view, 3> kModeTagList{"disabled", "wireguard_hub",
                                                              "wireguard_client"};
inline constexpr std::array<std::string_view, 3> kQueryTagList{"archive", "sources", "alarms"};
inline constexpr std::array<std::string_view, 3> kStrictAgeTagList{"inherit", "disabled", "hours"};
inline constexpr std::array<std::string_view, 1> kTimingPolicyTagList{"st2110_direct_zero_48k_v1"};

inline constexpr TaggedRecordTags kMediaTags{"Media", "kind", kMediaTagList};
inline constexpr TaggedRecordTags kSourceKnowledgeTags{"SourceKnowledge", "state",
                                                       kSourceKnowledgeTagList};
inline constexpr TaggedRecordTags kSourceTags{"Source", "kind", kSourceTagList};
inline constexpr TaggedRecordTags kModeTags{"Mode", "kind", kModeTagList};
inline constexpr TaggedRecordTags kQueryTags{"Query", "kind", kQueryTagList};
inline constexpr TaggedRecordTags kStrictAgeTags{"StrictAge", "mode", kStrictAgeTagList};
inline constexpr TaggedRecordTags kTimingPolicyTags{"TimingPolicy", "kind", kTimingPolicyTagList};

// The value found under the tag key: a JSON string (else the invalid type expecting "variant
// identifier") naming one of the set.
std::expected<std::size_t, common::JsonReadError> read_tag_text(
    const common::JsonNode& tag, std::span<const std::string_view> tags);

// A tagged record split into its kind and its body: the object without the tag key, or the
// array without its first element. A missing tag key is the missing-field error naming it, a
// second one the duplicate-field error; a value that is neither object nor array expects
// "internally tagged enum <record>".
struct TaggedBody {
  std::size_t kind = 0;
  common::JsonNode body;
};
std::expected<TaggedBody, common::JsonReadError> split_tagged_record(const common::JsonNode& n,
                                                                     const TaggedRecordTags& tags);

// The members of a variant whose own reader belongs to another module, held as parsed for it:
// the object of the members beside the tag, or the array of the elements after the tag.
struct VariantBody {
  common::JsonNode members;

  bool is_array() const { return members.is_array(); }
};

// A record nested here whose own reader belongs to another module, held as parsed until that
// reader takes it: an object or an array, the two forms a record reader accepts.
struct HeldRecord {
  common::JsonNode value;
};

// The member codec of a held record named Name: anything but an object or an array is the
// invalid type expecting "struct <Name>".
void write_held_record(common::JsonWriter& w, const HeldRecord& record);
template <const std::string_view& Name>
struct HeldRecordOf {
  static common::ReadStatus read(const common::JsonNode& n, HeldRecord& out) {
    if (!n.is_object() && !n.is_array())
      return common::invalid_type(n, common::expectation_text(common::RecordForm::Struct, Name));
    out.value = n;
    return {};
  }
  static void write(common::JsonWriter& w, const HeldRecord& v) { write_held_record(w, v); }
};

// Reads a tagged record into the alternative its tag selects (alternatives in tag order), the
// body read by the alternative's own codec. A variant without members is a record of no fields,
// so a member beside its tag is "unknown field `x`, there are no fields".
template <class... Alts>
common::ReadStatus read_tagged_variant(const common::JsonNode& n, const TaggedRecordTags& tags,
                                       std::variant<Alts...>& out);

// Writes {"<tag key>":"<tag>", members in declaration order}; a held body in array form is
// written as the array ["<tag>", elements...].
template <class... Alts>
void write_tagged_variant(common::JsonWriter& w, const TaggedRecordTags& tags,
                          const std::variant<Alts...>& value);

// The members of a held object body, in their order, into the object open on w.
void write_variant_body_members(common::JsonWriter& w, const common::JsonNode& members);
// The elements of a held array body, into the array open on w.
void write_variant_body_elements(common::JsonWriter& w, const common::JsonNode& members);

// ---------------------------------------------------------------------------------------
// Key tables matched here.

inline constexpr std::array<std::string_view, 12> kFaultKeys{"administratively_retired",
                                                             "programme",
                                                             "software",
                                                             "source_id",
                                                             "alarm_id",
                                                             "kind",
                                                             "channel",
                                                             "active",
                                                             "raised_ms",
                                                             "recovered_ms",
                                                             "event_ids",
                                                             "pruned_event_ids"};
inline constexpr std::array<std::string_view, 2> kEndpointKeys{"host", "port"};

// The member index of a Fault key in table order; nothing means the key is skipped.
std::optional<std::size_t> match_fault_key(std::string_view key);
// The member index of an Endpoint key; any other key is the unknown-field error.
std::expected<std::size_t, std::string> match_endpoint_key(std::string_view key);

}  // namespace store

// ---------------------------------------------------------------------------------------
// Words of the sets.

template <>
struct common::EnumWords<store::LabelScope> {
  static constexpr std::string_view name = "LabelScope";
  static constexpr std::array<std::string_view, 1> words{"recorded_manifest"};
};
template <>
struct common::EnumWords<store::AppendRefusal> {
  static constexpr std::string_view name = "AppendRefusal";
  static constexpr std::array<std::string_view, 7> words{
      "timing_not_provided", "timing_invalid", "timing_unavailable",      "programme_unsupported",
      "span_budget",         "byte_budget",    "append_identity_mismatch"};
};
template <>
struct common::EnumWords<store::OutputKind> {
  static constexpr std::string_view name = "OutputKind";
  static constexpr std::array<std::string_view, 2> words{"pcm", "programme_unsupported"};
};
template <>
struct common::EnumWords<store::PcmSampleFormat> {
  static constexpr std::string_view name = "PcmSampleFormat";
  static constexpr std::array<std::string_view, 2> words{"L16", "L24"};
};
template <>
struct common::EnumWords<store::PtpStatus> {
  static constexpr std::string_view name = "PtpStatus";
  static constexpr std::array<std::string_view, 7> words{
      "unknown", "disabled", "unavailable", "locking", "locked", "degraded", "stale"};
};
template <>
struct common::EnumWords<store::StorageObservationState> {
  static constexpr std::string_view name = "StorageObservationState";
  static constexpr std::array<std::string_view, 5> words{"unknown", "disabled", "fault", "healthy",
                                                         "recovering"};
};
template <>
struct common::EnumWords<store::StorageCondition> {
  static constexpr std::string_view name = "StorageCondition";
  static constexpr std::array<std::string_view, 21> words{"unknown",
                                                          "awaiting_observation",
                                                          "recording_disabled",
                                                          "configuration_pending",
                                                          "recording_quota_stopped",
                                                          "recording_quota_existing_debt",
                                                          "recording_quota_accounting_unavailable",
                                                          "capacity_warning",
                                                          "capacity_reserve",
                                                          "storage_read_only",
                                                          "inodes_exhausted",
                                                          "writer_failed",
                                                          "writer_stalled",
                                                          "writer_not_ready",
                                                          "retention_unavailable",
                                                          "capacity_unavailable",
                                                          "capacity_observed",
                                                          "observer_stale",
                                                          "observation_clock_regressed",
                                                          "awaiting_post_fault_commit",
                                                          "recovery_hold"};
};
template <>
struct common::EnumWords<store::AlarmKind> {
  static constexpr std::string_view name = "AlarmKind";
  static constexpr std::array<std::string_view, 13> words{
      "unknown",         "stream_loss",    "leg_a_loss",     "leg_b_loss", "silence",
      "near_full_scale", "loudness_high",  "loudness_low",   "true_peak",  "channel_imbalance",
      "phase_inversion", "repeated_audio", "missing_channel"};
};
template <>
struct common::EnumWords<store::AlarmState> {
  static constexpr std::string_view name = "AlarmState";
  static constexpr std::array<std::string_view, 6> words{
      "unknown", "inactive", "pending_raise", "active", "pending_clear", "disabled"};
};
template <>
struct common::EnumWords<store::HttpSourceKind> {
  static constexpr std::string_view name = "HttpSourceKind";
  static constexpr std::array<std::string_view, 2> words{"http_ogg_opus", "http_mp3"};
};
template <>
struct common::EnumWords<store::HttpSourceProfile> {
  static constexpr std::string_view name = "HttpSourceProfile";
  static constexpr std::array<std::string_view, 2> words{"stereo_48k_20ms_v1",
                                                         "mpeg1_layer3_44k1_or_48k_mono_stereo_v1"};
};
template <>
struct common::EnumWords<store::ExportFormat> {
  static constexpr std::string_view name = "ExportFormat";
  static constexpr std::array<std::string_view, 10> words{
      "recommended", "wav", "bwf", "rf64", "flac", "dolby_e", "ac3", "ec3", "evidence", "original"};
};

// A held body is taken as it stands; its own reader checks it later.
template <>
struct common::JsonCodec<store::VariantBody> {
  static ReadStatus read(const JsonNode& n, store::VariantBody& out) {
    out.members = n;
    return {};
  }
  static void write(JsonWriter& w, const store::VariantBody& v);
};

namespace store {

template <class... Alts>
common::ReadStatus read_tagged_variant(const common::JsonNode& n, const TaggedRecordTags& tags,
                                       std::variant<Alts...>& out) {
  auto split = split_tagged_record(n, tags);
  if (!split) return std::unexpected(std::move(split.error()));
  common::ReadStatus r;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == split->kind ? (
                                   r =
                                       [&] {
                                         std::variant_alternative_t<I, std::variant<Alts...>> alt{};
                                         auto read = common::JsonCodec<decltype(alt)>::read(
                                             split->body, alt);
                                         if (read) out.template emplace<I>(std::move(alt));
                                         return read;
                                       }(),
                                   true)
                             : false) ||
           ...);
  }
  (std::index_sequence_for<Alts...>{});
  return r;
}

template <class... Alts>
void write_tagged_variant(common::JsonWriter& w, const TaggedRecordTags& tags,
                          const std::variant<Alts...>& value) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        const std::string_view tag = tags.tags[value.index()];
        if constexpr (std::is_same_v<Alt, VariantBody>) {
          if (alt.is_array()) {
            w.begin_array();
            w.string(tag);
            write_variant_body_elements(w, alt.members);
            w.end_array();
            return;
          }
          w.begin_object();
          w.key(tags.tag_key).string(tag);
          write_variant_body_members(w, alt.members);
          w.end_object();
        } else {
          w.begin_object();
          w.key(tags.tag_key).string(tag);
          common::write_record_members(w, alt);
          w.end_object();
        }
      },
      value);
}

template <common::HasEnumWords E>
std::expected<E, std::string> read_tag(const nlohmann::json& value) {
  common::JsonNode node = common::json_node_from_value(value);
  E out{};
  auto r = Tag<E>::read(node, out);
  if (!r) return std::unexpected(std::move(r.error().message));
  return out;
}

}  // namespace store
