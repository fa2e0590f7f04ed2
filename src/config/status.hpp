// Small records that carry a node's configuration state between subsystems: the configuration
// status record (the member "configuration" of every document that tells how far a node's
// configuration has got), the unavailability reason of a source capability, and the alarm-control
// intent the fleet controller names a remote acknowledgement control by. Plain values with their
// strict readers and their writers; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/counters.hpp"
#include "common/record.hpp"

namespace config {

// ---------------------------------------------------------------------------------------
// Configuration status

// How the committed, adopted and applied revisions of a node relate. Revisions are decimal texts
// taken unchanged (their digits are not checked here); none when not known. The record itself is
// common's, so that its consistency check there and every reader here share one type.
using RevisionRelation = common::RevisionRelation;
using Configuration = common::Configuration;

// All five members required (null allowed only for the revisions), unknown and repeated members
// refused; the positional array of exactly five elements reads the same.
std::expected<Configuration, common::JsonReadError> read_configuration_status_v2(
    const common::JsonNode& n);
// "unknown", "pending" or "aligned" as a string or as the one-member object form with null.
std::expected<RevisionRelation, common::JsonReadError> read_revision_relation(
    const common::JsonNode& n);
// The value of a name; any other text is an unknown variant listing the three names.
std::expected<RevisionRelation, std::string> revision_relation_from_name(std::string_view name);
// Members in declaration order, revisions as strings or null.
void write_configuration_status(common::JsonWriter& w, const Configuration& status);
// The same five members as a JSON object value, for documents assembled as value trees (whose
// members leave in ascending byte order: "applied_revision" first, "revision_relation" last).
nlohmann::json configuration_status_value(const Configuration& status);

// ---------------------------------------------------------------------------------------
// Capability unavailability reasons

// The closed list of reason texts. The sources API maps its internal causes onto these; a cause
// without a text of its own is RuntimeNotObserved.
enum class UnavailableReason : std::uint8_t {
  SourceNotStarted,
  SourceNotRunning,
  DecodeUnsupported,
  FeatureDisabled,
  SignedTestOnly,
  OperationNotAdmitted,
  CommonRecorderNotIntegrated,
  ProgrammeUnsupported,
  RawOutputUnsupported,
  WindowUnsupported,
  RecurrenceUnsupported,
  RestartUnsupported,
  RuntimeNotObserved,
};

// The reason's text; a code beyond the list gives "runtime_not_observed".
std::string_view unavailable_reason_text(UnavailableReason reason);

// Appends the member "unavailable_reason" to the capability object open in w: null for none,
// else the reason's text. Fails only with the writer's failure.
common::IoResult<void> write_unavailable_reason(common::JsonWriter& w,
                                                std::optional<UnavailableReason> reason);

// One capability of a source as held in memory, written as
// {"supported":...,"available":...,"unavailable_reason":...}.
struct Capability {
  bool supported = false;
  bool available = false;
  std::optional<UnavailableReason> reason;
};
common::IoResult<void> write_capability(common::JsonWriter& w, const Capability& capability);
// The same object as a value, for documents assembled as value trees.
nlohmann::json capability_value(const Capability& capability);
// Sets the member `key` of the object value `map` to the capability's object.
void write_capability_entry(nlohmann::json& map, std::string_view key,
                            const Capability& capability);

// ---------------------------------------------------------------------------------------
// Alarm-control intent

inline constexpr std::array<std::string_view, 4> kIntentFields{
    "controller_database_identity", "intent_id", "intent_digest", "offer"};

// The intent an alarm-control status or execute operation names. `Offer` is the signed
// alarm-control offer record of the fleet protocol, read with its own codec; its refusals are the
// refusal of the whole intent. The three texts are taken unchanged.
template <class Offer>
struct Intent {
  std::string controller_database_identity;
  std::string intent_id;
  std::string intent_digest;
  Offer offer{};
};

// The body of those two operations: exactly the member "intent".
template <class Offer>
struct OperationIntent {
  Intent<Offer> intent;
};

// The index of an intent member name, or an unknown field listing the four names.
std::expected<std::size_t, std::string> intent_field_from_name(std::string_view name);
// Accepts "intent" only (index 0); any other name is an unknown field expecting `intent`.
std::expected<std::size_t, std::string> operation_intent_field_from_name(std::string_view name);

// Every member required; unknown and repeated members refused; the array of four reads the same.
template <class Offer>
std::expected<Intent<Offer>, common::JsonReadError> read_alarm_control_intent(
    const common::JsonNode& n) {
  return common::read_json_node<Intent<Offer>>(n);
}

}  // namespace config

template <class Offer>
struct common::RecordSchema<config::Intent<Offer>> {
  using I = config::Intent<Offer>;
  static constexpr std::string_view name = "Intent";
  static constexpr auto fields = std::make_tuple(
      common::field<&I::controller_database_identity>("controller_database_identity"),
      common::field<&I::intent_id>("intent_id"), common::field<&I::intent_digest>("intent_digest"),
      common::field<&I::offer>("offer"));
};

template <class Offer>
struct common::RecordSchema<config::OperationIntent<Offer>> {
  using O = config::OperationIntent<Offer>;
  static constexpr std::string_view name = "OperationIntent";
  static constexpr auto fields = std::make_tuple(common::field<&O::intent>("intent"));
};
