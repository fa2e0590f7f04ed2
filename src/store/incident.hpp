// The faults of a notification incident: which alarm of which source (with its programme or
// software context where there is one) was raised, when, when it ended, and its events. Read from
// the incident's parsed "faults" map, keys outside a fault skipped; written as the incident
// writer keeps them (an unretired flag and absent contexts left out, every other key present).
// Also the incident's administrative scope (the configuration revision whose change retired
// alarms of the incident, keys outside it skipped) and the stored decimal that anchors read
// their PCM epoch with: a JSON integer, or a decimal text in its one canonical form.
// Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "common/record.hpp"
#include "store/event_context.hpp"
#include "store/tags.hpp"

namespace store {

struct Fault {
  bool administratively_retired = false;
  std::optional<common::ProgrammeIdentity> programme;
  std::optional<SoftwareEventContext> software;
  std::string source_id;
  std::string alarm_id;
  std::string kind;
  std::optional<std::uint64_t> channel;
  bool active = false;
  std::int64_t raised_ms = 0;
  std::optional<std::int64_t> recovered_ms;
  std::vector<std::string> event_ids;
  std::uint64_t pruned_event_ids = 0;  // how many event ids were pruned, not which

  bool operator==(const Fault&) const = default;
};

// Faults by their names, in key order.
using FaultMap = std::map<std::string, Fault>;

// Alarms retired by a configuration change: the revision, the retired ids (a set, ascending by
// bytes) and whether the retirement counts as a measured recovery.
struct AdministrativeScope {
  std::uint64_t revision = 0;
  std::set<std::string> retired_alarm_ids;
  bool retirement_is_measured_recovery = false;

  bool operator==(const AdministrativeScope&) const = default;
};

// null is no scope; an object (unknown keys skipped) or the array of the three values.
std::expected<std::optional<AdministrativeScope>, std::string> read_administrative_scope(
    const nlohmann::json& value);

// A JSON integer, or a JSON string parsed as an unsigned decimal that must be canonical
// ("noncanonical decimal"), with the parse's own three messages; anything else is
// "invalid decimal". A caller whose member may be null handles null first.
std::expected<std::uint64_t, std::string> parse_stored_decimal(const nlohmann::json& value);
std::expected<std::uint64_t, common::JsonReadError> parse_stored_decimal(
    const common::JsonNode& node);

// Member codecs: the set of retired ids (an array of strings, written in order), and a stored
// decimal (written as a JSON integer).
struct RetiredAlarmIds {
  static common::ReadStatus read(const common::JsonNode& n, std::set<std::string>& out);
  static void write(common::JsonWriter& w, const std::set<std::string>& v);
};
struct StoredDecimal {
  static common::ReadStatus read(const common::JsonNode& n, std::uint64_t& out);
  static void write(common::JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

// An incident's "faults": an object (else "a map") whose every value is a fault; the first
// failing entry ends the read.
std::expected<FaultMap, std::string> read_faults(const nlohmann::json& value);
// One fault as the incident writer writes it.
void write_fault(common::JsonWriter& w, const Fault& fault);
// The "faults" object, in key order.
void write_faults(common::JsonWriter& w, const FaultMap& faults);

}  // namespace store

template <>
struct common::RecordSchema<store::Fault> {
  using F = store::Fault;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr const auto& keys = store::kFaultKeys;
  static constexpr std::string_view name = "Fault";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field<&F::administratively_retired>(keys[0], D),
      common::field<&F::programme>(keys[1], D), common::field<&F::software>(keys[2], D),
      common::field<&F::source_id>(keys[3]), common::field<&F::alarm_id>(keys[4]),
      common::field<&F::kind>(keys[5]), common::field<&F::channel>(keys[6], D),
      common::field<&F::active>(keys[7]), common::field<&F::raised_ms>(keys[8]),
      common::field<&F::recovered_ms>(keys[9], D), common::field<&F::event_ids>(keys[10]),
      common::field<&F::pruned_event_ids>(keys[11], D));
  // The pruned count, last, may be left out of the array form.
  static constexpr std::size_t positional_minimum = 11;
};

template <>
struct common::JsonCodec<store::Fault> {
  static ReadStatus read(const JsonNode& n, store::Fault& out) { return read_record(n, out); }
  static void write(JsonWriter& w, const store::Fault& v) { store::write_fault(w, v); }
};

template <>
struct common::RecordSchema<store::AdministrativeScope> {
  using A = store::AdministrativeScope;
  static constexpr std::string_view name = "AdministrativeScope";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field<&A::revision>("revision"),
      common::field_with<&A::retired_alarm_ids, store::RetiredAlarmIds>("retired_alarm_ids"),
      common::field<&A::retirement_is_measured_recovery>("retirement_is_measured_recovery"));
};
