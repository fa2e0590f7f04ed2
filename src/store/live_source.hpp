// The outcome of a live-source snapshot that a node reports to the controller: captured, with the
// capture descriptor (held as parsed for the live-source code's own reader), or unavailable, with
// one of four reasons. Tagged by "status", the variant's one member beside it; read from a parsed
// value in object or array form, written with the tag first. Plain values; pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

inline constexpr std::string_view kDescriptorName = "Descriptor";
inline constexpr std::array<std::string_view, 2> kOutcomeTagList{"captured", "unavailable"};
inline constexpr TaggedRecordTags kOutcomeTags{"Outcome", "status", kOutcomeTagList};

enum class SnapshotUnavailableReason : std::uint8_t {
  SourceChanged,
  SourceAbsent,
  CaptureUnavailable,
  UnsupportedSourceKind,
};

struct OutcomeCaptured {
  HeldRecord descriptor;  // the live-source capture descriptor, object or array
};

struct OutcomeUnavailable {
  SnapshotUnavailableReason reason = SnapshotUnavailableReason::SourceChanged;

  bool operator==(const OutcomeUnavailable&) const = default;
};

struct LiveSourceOutcome {
  using Captured = OutcomeCaptured;
  using Unavailable = OutcomeUnavailable;
  std::variant<Captured, Unavailable> variant;
};

std::expected<LiveSourceOutcome, std::string> read_live_source_outcome(const nlohmann::json& value);
// The key matcher of a variant body whose only member is "reason": index 0, or the unknown-field
// refusal expecting `reason`.
std::expected<std::size_t, std::string> read_reason_variant(std::string_view key);

// The array form of a one-member variant body: none is an invalid length naming the variant,
// more than one counts them all and expects "1 element in sequence".
common::ReadStatus check_single_member_body(const common::JsonNode& body);

}  // namespace store

template <>
struct common::EnumWords<store::SnapshotUnavailableReason> {
  static constexpr std::string_view name = "SnapshotUnavailableReason";
  static constexpr std::array<std::string_view, 4> words{
      "source_changed", "source_absent", "capture_unavailable", "unsupported_source_kind"};
};

template <>
struct common::RecordSchema<store::OutcomeCaptured> {
  static constexpr std::string_view name = "Outcome::Captured";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field_with<&store::OutcomeCaptured::descriptor,
                         store::HeldRecordOf<store::kDescriptorName>>("descriptor"));
};

template <>
struct common::RecordSchema<store::OutcomeUnavailable> {
  static constexpr std::string_view name = "Outcome::Unavailable";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::OutcomeUnavailable::reason>("reason"));
};

template <>
struct common::JsonCodec<store::OutcomeCaptured> {
  static ReadStatus read(const JsonNode& n, store::OutcomeCaptured& out) {
    if (auto r = store::check_single_member_body(n); !r) return r;
    return read_record(n, out);
  }
  static void write(JsonWriter& w, const store::OutcomeCaptured& v) { write_record(w, v); }
};

template <>
struct common::JsonCodec<store::OutcomeUnavailable> {
  static ReadStatus read(const JsonNode& n, store::OutcomeUnavailable& out) {
    if (auto r = store::check_single_member_body(n); !r) return r;
    return read_record(n, out);
  }
  static void write(JsonWriter& w, const store::OutcomeUnavailable& v) { write_record(w, v); }
};

// {"status":"captured","descriptor":...} or {"status":"unavailable","reason":...}, or the arrays
// ["captured", descriptor] and ["unavailable", reason].
template <>
struct common::JsonCodec<store::LiveSourceOutcome> {
  static ReadStatus read(const JsonNode& n, store::LiveSourceOutcome& out) {
    return store::read_tagged_variant(n, store::kOutcomeTags, out.variant);
  }
  static void write(JsonWriter& w, const store::LiveSourceOutcome& v) {
    store::write_tagged_variant(w, store::kOutcomeTags, v.variant);
  }
};
