// The coverage record of a report: how many of the node's sources (and alarms) a monitoring or
// gateway report could have carried and how many it does, and whether it left entries out. Two
// forms share the key "coverage": the full record and the source-only record. Read strictly
// (object or positional array, every key once, none other); written with keys in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record.hpp"

namespace store {

struct Coverage {
  std::optional<std::uint32_t> sources_total;
  std::uint32_t sources_included = 0;
  std::optional<std::uint32_t> alarms_total;
  std::uint32_t alarms_included = 0;
  bool truncated = false;
  bool operator==(const Coverage&) const = default;
};

struct SourceCoverage {
  std::uint32_t sources_total = 0;
  std::uint32_t sources_included = 0;
  bool truncated = false;
  bool operator==(const SourceCoverage&) const = default;
};

// The full record from a value: an object of the five keys or an array of exactly five values;
// null reads as absent for the two totals only.
std::expected<Coverage, common::JsonReadError> read_coverage(const common::JsonNode& value);

// Sets object["coverage"] to the record, its keys in declared order.
void set_coverage_member(nlohmann::ordered_json& object, const Coverage& coverage);
void set_coverage_member(nlohmann::ordered_json& object, const SourceCoverage& coverage);

// Writes "coverage": and the compact object into the object the writer has open.
void write_coverage_member(common::JsonWriter& w, const Coverage& coverage);
void write_coverage_member(common::JsonWriter& w, const SourceCoverage& coverage);

}  // namespace store

template <>
struct common::RecordSchema<store::Coverage> {
  using C = store::Coverage;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Coverage";
  static constexpr auto fields =
      std::make_tuple(common::field<&C::sources_total>("sources_total", N),
                      common::field<&C::sources_included>("sources_included"),
                      common::field<&C::alarms_total>("alarms_total", N),
                      common::field<&C::alarms_included>("alarms_included"),
                      common::field<&C::truncated>("truncated"));
};

template <>
struct common::RecordSchema<store::SourceCoverage> {
  using C = store::SourceCoverage;
  static constexpr std::string_view name = "SourceCoverage";
  static constexpr auto fields =
      std::make_tuple(common::field<&C::sources_total>("sources_total"),
                      common::field<&C::sources_included>("sources_included"),
                      common::field<&C::truncated>("truncated"));
};
