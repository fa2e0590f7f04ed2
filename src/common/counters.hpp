// Unsigned 64-bit counters (sequences, revisions, epochs, byte counts, frame positions) as they
// cross JSON documents: strings of decimal digits in canonical form, exactly the text that
// formatting the value gives. Every reader refuses any other spelling of the same value and
// never clamps, trims or strips. Each acceptance rule is written once here:
//   canonical counter           1-20 digits, no leading zero but "0" itself, 0..2^64-1
//   canonical positive decimal  1-20 digits, no leading zero, 1..2^64-1
//   positive counter            1-19 digits, no leading zero, 1..2^63-1
//   canonical by re-formatting  the ordinary u64 parse (one leading "+" allowed) whose value
//                               formats back to the same text
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace common {

// The sum, or 2^64 - 1 when it would overflow: a counter that saturates stays at its maximum.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// ---------------------------------------------------------------------------------------
// Writers: the canonical text of the value.

// The value as a JSON string of its decimal digits.
void write_decimal_u64_string(JsonWriter& writer, std::uint64_t value);
// The same as a string value in a value tree.
nlohmann::json decimal_u64_string_value(std::uint64_t value);
// {"start":"S","end":"E"}, in that order.
void write_start_end_range(JsonWriter& writer, std::uint64_t start, std::uint64_t end);

// ---------------------------------------------------------------------------------------
// JSON readers: a JSON string under the rule; anything else is the JSON layer's own type error.

// Canonical counter; "invalid canonical counter" for every malformed or overflowing text.
std::expected<std::uint64_t, JsonReadError> read_decimal_u64_string(const JsonNode& node);
// Positive counter; "invalid positive canonical counter" when the digits break the rule,
// "counter out of range" above 9223372036854775807.
std::expected<std::uint64_t, JsonReadError> read_positive_counter_string(const JsonNode& node);

// Codecs for record members, e.g. field_with<&Status::sequence, CanonicalCounter>("sequence").
struct CanonicalCounter {
  static ReadStatus read(const JsonNode& node, std::uint64_t& out);
  static void write(JsonWriter& writer, std::uint64_t value) {
    write_decimal_u64_string(writer, value);
  }
};

struct PositiveCounter {
  static ReadStatus read(const JsonNode& node, std::uint64_t& out);
  static void write(JsonWriter& writer, std::uint64_t value) {
    write_decimal_u64_string(writer, value);
  }
};

// A frame position: canonical by re-formatting, with the ordinary parse's messages.
struct FrameCoordinate {
  static ReadStatus read(const JsonNode& node, std::uint64_t& out);
  static void write(JsonWriter& writer, std::uint64_t value) {
    write_decimal_u64_string(writer, value);
  }
};

// ---------------------------------------------------------------------------------------
// The ordinary decimal parse of an unsigned integer, with its three messages. Every reader
// that reports the parse's own refusal (frame coordinates, stored decimals, query integers)
// goes through it, so the same text gives the same message everywhere.

enum class DecimalParseError : std::uint8_t { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string", "number too large
// to fit in target type".
std::string_view decimal_parse_message(DecimalParseError error);

// Digits only, up to max. Characters are taken left to right and the first one that is not a
// digit, or the first digit that takes the value above max, decides the error.
std::expected<std::uint64_t, DecimalParseError> scan_decimal_digits(
    std::string_view digits, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// The unsigned 64-bit parse: one leading "+" allowed, then scan_decimal_digits; a lone "+" or
// "-" is an invalid digit.
std::expected<std::uint64_t, DecimalParseError> parse_u64_decimal(std::string_view text);

// ---------------------------------------------------------------------------------------
// Plain text parsers and tests.

// Canonical by re-formatting, at most 20 characters. Messages: "cannot parse integer from
// empty string", "invalid digit found in string" (also a lone "+" or "-"), "number too large to
// fit in target type", "noncanonical frame coordinate".
std::expected<std::uint64_t, std::string> parse_frame_coordinate(std::string_view text);

// Canonical positive decimal: "Invalid canonical positive decimal" for a malformed text,
// "Positive decimal is out of range" for 20 digits above 18446744073709551615.
std::expected<std::uint64_t, std::string> parse_canonical_positive_decimal(std::string_view text);

// Canonical counter, or nothing.
std::optional<std::uint64_t> parse_canonical_counter(std::string_view text);

// Canonical counter as a JSON reader error (no position): "software counter exceeds u64" when
// 1 to 20 digits without a bad leading zero overflow, "noncanonical software counter" otherwise.
std::expected<std::uint64_t, JsonReadError> parse_software_counter(std::string_view text);

// Canonical by re-formatting with a value from 1 to 9223372036854775807.
bool is_canonical_positive_decimal(std::string_view text);

// The member `key` of a JSON object when it is a string of 1 to 20 characters, canonical by
// re-formatting ("0" included); nothing when the key is missing, the value is not such a string
// or the value is not an object.
std::optional<std::uint64_t> get_canonical_decimal_field(const nlohmann::json& object,
                                                         std::string_view key);

// ---------------------------------------------------------------------------------------
// The configuration revision status record a node reports (the member "configuration" of every
// document that tells how far a node's configuration has got). One record for every reader: its
// reader and writer are config's (config/status.hpp); the revisions are texts taken unchanged.

enum class RevisionRelation : std::uint8_t { Unknown, Pending, Aligned };

struct Configuration {
  std::optional<std::string> desired_revision;
  std::optional<std::string> model_revision;
  std::optional<std::string> applied_revision;
  RevisionRelation revision_relation = RevisionRelation::Unknown;
  bool apply_failed = false;

  bool operator==(const Configuration&) const = default;
};

// Every present revision is canonical by re-formatting within 1..9223372036854775807, and an
// "aligned" record has all three revisions, equal, and no failed apply.
bool is_consistent_revision_relation(const Configuration& configuration);

}  // namespace common

template <>
struct common::EnumWords<common::RevisionRelation> {
  static constexpr std::string_view name = "RevisionRelation";
  static constexpr std::array<std::string_view, 3> words{"unknown", "pending", "aligned"};
};

// All five members required, null allowed only for the revisions; unknown and repeated members
// refused; the positional array of exactly five elements reads the same.
template <>
struct common::RecordSchema<common::Configuration> {
  using C = common::Configuration;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Configuration";
  static constexpr auto fields =
      std::make_tuple(common::field<&C::desired_revision>("desired_revision", N),
                      common::field<&C::model_revision>("model_revision", N),
                      common::field<&C::applied_revision>("applied_revision", N),
                      common::field<&C::revision_relation>("revision_relation"),
                      common::field<&C::apply_failed>("apply_failed"));
};
