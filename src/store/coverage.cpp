// The coverage record's reader and writers.
#include "store/coverage.hpp"

namespace store {

namespace {

constexpr std::string_view kCoverageKey = "coverage";

nlohmann::ordered_json optional_count(const std::optional<std::uint32_t>& count) {
  return count ? nlohmann::ordered_json(*count) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<Coverage, common::JsonReadError> read_coverage(const common::JsonNode& value) {
  return common::read_json_node<Coverage>(value);
}

void set_coverage_member(nlohmann::ordered_json& object, const Coverage& c) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["sources_total"] = optional_count(c.sources_total);
  value["sources_included"] = c.sources_included;
  value["alarms_total"] = optional_count(c.alarms_total);
  value["alarms_included"] = c.alarms_included;
  value["truncated"] = c.truncated;
  object[std::string(kCoverageKey)] = std::move(value);
}

void set_coverage_member(nlohmann::ordered_json& object, const SourceCoverage& c) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["sources_total"] = c.sources_total;
  value["sources_included"] = c.sources_included;
  value["truncated"] = c.truncated;
  object[std::string(kCoverageKey)] = std::move(value);
}

void write_coverage_member(common::JsonWriter& w, const Coverage& c) {
  w.key(kCoverageKey);
  common::write_record(w, c);
}

void write_coverage_member(common::JsonWriter& w, const SourceCoverage& c) {
  w.key(kCoverageKey);
  common::write_record(w, c);
}

}  // namespace store
