// Records nested in the recorder's saved settings ("logger-settings.json"): the programme
// selections, the per-source storage policies with their retention age (tagged by "mode"), the
// recording quota record with its per-source list (both lists checked, then sorted by source id
// as they are read), the recurring schedule and the one-shot recording windows. Read from parsed
// values with the shared record rules (no partial record); written with members in declaration
// order, a tag first. The recurrence rules are held as parsed for the recorder's own reader.
// Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "recording_quota/settings.hpp"
#include "store/tags.hpp"

namespace store {

// One programme of one source chosen for recording; the texts are not checked here.
struct RecordingSelection {
  std::string source_id;
  std::string programme_id;

  bool operator==(const RecordingSelection&) const = default;
};

struct StrictAgeInherit {
  bool operator==(const StrictAgeInherit&) const = default;
};
struct StrictAgeDisabled {
  bool operator==(const StrictAgeDisabled&) const = default;
};
struct StrictAgeHours {
  std::uint32_t hours = 0;

  bool operator==(const StrictAgeHours&) const = default;
};

// The age limit of a source's stored media: the general retention, none, or a number of hours.
struct StrictAge {
  using Inherit = StrictAgeInherit;
  using Disabled = StrictAgeDisabled;
  using Hours = StrictAgeHours;
  std::variant<Inherit, Disabled, Hours> variant;

  bool operator==(const StrictAge&) const = default;
};

// The storage policy of one source: its retention age and the completed media it aims to hold.
struct Policy {
  std::string source_id;
  StrictAge age;                                            // left out: "inherit"
  std::optional<std::uint32_t> completed_media_target_mib;  // none: no target

  bool operator==(const Policy&) const = default;
};

inline constexpr std::string_view kRuleName = "Rule";

// "recording_recurrence": the time zone the rules' local dates and times are read in, and the
// rules (each an object or an array, read by the recorder).
struct RecurrenceConfig {
  std::string timezone;
  std::vector<HeldRecord> rules;
};

// One one-shot recording window, [start, end) in Unix milliseconds; not checked against the
// others here.
struct RecordingWindow {
  std::string id;
  std::uint64_t start_unix_ms = 0;
  std::uint64_t end_unix_ms = 0;

  bool operator==(const RecordingWindow&) const = default;
};

// "recording_quota": an optional overall limit and the per-source limits, sorted by source id.
struct RecordingQuotaPolicy {
  std::optional<std::uint32_t> global_limit_mib;
  std::vector<recording_quota::SourcePolicy> sources;

  bool operator==(const RecordingQuotaPolicy&) const = default;
};

// "programme_selections", in stored order; an array, else "a sequence".
std::expected<std::vector<RecordingSelection>, std::string> read_recording_selections(
    const nlohmann::json& value);
// A policy's "age".
std::expected<StrictAge, std::string> read_strict_age(const nlohmann::json& value);
// The hours body alone (the members beside "mode", or the elements after it): "hours" required,
// no other key.
std::expected<StrictAge::Hours, common::JsonReadError> read_strict_age_hours(
    const common::JsonNode& content);
// "sources" of the quota record: read, checked (the check's sentence is the error), sorted by id.
std::expected<std::vector<recording_quota::SourcePolicy>, std::string> read_quota_source_policies(
    const nlohmann::json& value);
// "source_storage_policies": read, checked (the check's sentence is the error), sorted by id.
std::expected<std::vector<Policy>, std::string> read_source_storage_policies(
    const nlohmann::json& value);
// null is no recurring schedule.
std::expected<std::optional<RecurrenceConfig>, std::string> read_recurrence_config(
    const nlohmann::json& value);
// "recording_windows": an array (else "a sequence"), in its order.
std::expected<std::vector<RecordingWindow>, std::string> read_recording_windows(
    const nlohmann::json& value);
// "recording_quota": nothing is required; an unknown key is refused.
std::expected<RecordingQuotaPolicy, std::string> read_recording_quota_policy(
    const nlohmann::json& value);

// The member codec of a per-source quota list: the check and the sort belong to every read.
struct QuotaSourcePolicies {
  static common::ReadStatus read(const common::JsonNode& n,
                                 std::vector<recording_quota::SourcePolicy>& out);
  static void write(common::JsonWriter& w, const std::vector<recording_quota::SourcePolicy>& v);
};

// The member codec of a storage policy list, with its check and sort.
struct SourceStoragePolicies {
  static common::ReadStatus read(const common::JsonNode& n, std::vector<Policy>& out);
  static void write(common::JsonWriter& w, const std::vector<Policy>& v);
};

}  // namespace store

template <>
struct common::RecordSchema<store::RecordingSelection> {
  static constexpr std::string_view name = "RecordingSelection";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::RecordingSelection::source_id>("source_id"),
                      common::field<&store::RecordingSelection::programme_id>("programme_id"));
};

template <>
struct common::RecordSchema<store::StrictAgeInherit> {
  static constexpr std::string_view name = "StrictAge::Inherit";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct common::RecordSchema<store::StrictAgeDisabled> {
  static constexpr std::string_view name = "StrictAge::Disabled";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct common::RecordSchema<store::StrictAgeHours> {
  static constexpr std::string_view name = "StrictAge::Hours";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::StrictAgeHours::hours>("hours"));
};

// {"mode":"inherit"}, {"mode":"disabled"}, {"mode":"hours","hours":N}, or the array forms.
template <>
struct common::JsonCodec<store::StrictAge> {
  static ReadStatus read(const JsonNode& n, store::StrictAge& out) {
    return store::read_tagged_variant(n, store::kStrictAgeTags, out.variant);
  }
  static void write(JsonWriter& w, const store::StrictAge& v) {
    store::write_tagged_variant(w, store::kStrictAgeTags, v.variant);
  }
};

template <>
struct common::RecordSchema<store::RecordingQuotaPolicy> {
  using Q = store::RecordingQuotaPolicy;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "RecordingQuotaPolicy";
  static constexpr auto fields =
      std::make_tuple(common::field<&Q::global_limit_mib>("global_limit_mib", D),
                      common::field_with<&Q::sources, store::QuotaSourcePolicies>("sources", D));
  static constexpr std::size_t positional_minimum = 0;
};

// "age" and the target may be left out of the object, and off the end of the array.
template <>
struct common::RecordSchema<store::Policy> {
  using P = store::Policy;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Policy";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::source_id>("source_id"), common::field<&P::age>("age", D),
      common::field<&P::completed_media_target_mib>("completed_media_target_mib", D));
  static constexpr std::size_t positional_minimum = 1;
};

template <>
struct common::RecordSchema<store::RecurrenceConfig> {
  using C = store::RecurrenceConfig;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      common::field<&C::timezone>("timezone"),
      common::field_with<&C::rules, common::ListOf<store::HeldRecordOf<store::kRuleName>>>(
          "rules"));
};

template <>
struct common::RecordSchema<store::RecordingWindow> {
  using W = store::RecordingWindow;
  static constexpr std::string_view name = "Window";
  static constexpr auto fields = std::make_tuple(common::field<&W::id>("id"),
                                                 common::field<&W::start_unix_ms>("start_unix_ms"),
                                                 common::field<&W::end_unix_ms>("end_unix_ms"));
};
