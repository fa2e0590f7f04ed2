// Readers of the recorder settings' nested records from parsed values. The two per-source lists
// are checked before they are sorted, so their checks see the order the operator wrote.
#include "store/recorder_settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "storage/source_policies.hpp"

namespace store {

common::ReadStatus QuotaSourcePolicies::read(const common::JsonNode& n,
                                             std::vector<recording_quota::SourcePolicy>& out) {
  std::vector<recording_quota::SourcePolicy> list;
  auto r = common::JsonCodec<std::vector<recording_quota::SourcePolicy>>::read(n, list);
  if (!r) return r;
  if (auto checked = recording_quota::validate_quota_settings(list); !checked)
    return common::custom_error(std::move(checked.error()), n);
  // Byte order of the ids; they are unique, so the order is total.
  std::stable_sort(
      list.begin(), list.end(),
      [](const recording_quota::SourcePolicy& a, const recording_quota::SourcePolicy& b) {
        return a.source_id < b.source_id;
      });
  out = std::move(list);
  return {};
}

void QuotaSourcePolicies::write(common::JsonWriter& w,
                                const std::vector<recording_quota::SourcePolicy>& v) {
  common::JsonCodec<std::vector<recording_quota::SourcePolicy>>::write(w, v);
}

common::ReadStatus SourceStoragePolicies::read(const common::JsonNode& n,
                                               std::vector<Policy>& out) {
  std::vector<Policy> list;
  auto r = common::JsonCodec<std::vector<Policy>>::read(n, list);
  if (!r) return r;
  if (auto checked = storage::validate_source_storage_policies(list); !checked)
    return common::custom_error(std::move(checked.error()), n);
  // Byte order of the ids (unsigned bytes, a prefix first); stable for equal ids.
  std::stable_sort(list.begin(), list.end(),
                   [](const Policy& a, const Policy& b) { return a.source_id < b.source_id; });
  out = std::move(list);
  return {};
}

void SourceStoragePolicies::write(common::JsonWriter& w, const std::vector<Policy>& v) {
  common::JsonCodec<std::vector<Policy>>::write(w, v);
}

std::expected<std::vector<RecordingSelection>, std::string> read_recording_selections(
    const nlohmann::json& value) {
  return common::read_json_value<std::vector<RecordingSelection>>(value);
}

std::expected<StrictAge, std::string> read_strict_age(const nlohmann::json& value) {
  return common::read_json_value<StrictAge>(value);
}

std::expected<StrictAge::Hours, common::JsonReadError> read_strict_age_hours(
    const common::JsonNode& content) {
  return common::read_json_node<StrictAge::Hours>(content);
}

std::expected<std::vector<recording_quota::SourcePolicy>, std::string> read_quota_source_policies(
    const nlohmann::json& value) {
  common::JsonNode node = common::json_node_from_value(value);
  std::vector<recording_quota::SourcePolicy> out;
  auto r = QuotaSourcePolicies::read(node, out);
  if (!r) return std::unexpected(std::move(r.error().message));
  return out;
}

std::expected<std::vector<Policy>, std::string> read_source_storage_policies(
    const nlohmann::json& value) {
  common::JsonNode node = common::json_node_from_value(value);
  std::vector<Policy> out;
  auto r = SourceStoragePolicies::read(node, out);
  if (!r) return std::unexpected(std::move(r.error().message));
  return out;
}

std::expected<std::optional<RecurrenceConfig>, std::string> read_recurrence_config(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<RecurrenceConfig>>(value);
}

std::expected<std::vector<RecordingWindow>, std::string> read_recording_windows(
    const nlohmann::json& value) {
  return common::read_json_value<std::vector<RecordingWindow>>(value);
}

std::expected<RecordingQuotaPolicy, std::string> read_recording_quota_policy(
    const nlohmann::json& value) {
  return common::read_json_value<RecordingQuotaPolicy>(value);
}

}  // namespace store
