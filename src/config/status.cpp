// Readers and writers of the configuration status record, the capability reason and the
// alarm-control intent's member names. The texts of the reason list are wire words compared by
// browsers and fleet peers: they never change.
#include "config/status.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace config {

namespace {

constexpr std::array<std::string_view, 13> kReasonTexts{
    "source_not_started",
    "source_not_running",
    "decode_unsupported",
    "feature_disabled",
    "signed_test_only",
    "operation_not_admitted",
    "common_recorder_not_integrated",
    "programme_unsupported",
    "raw_output_unsupported",
    "window_unsupported",
    "recurrence_unsupported",
    "restart_unsupported",
    "runtime_not_observed",
};
constexpr std::string_view kFallbackReason = "runtime_not_observed";

constexpr std::array<std::string_view, 1> kOperationIntentFields{"intent"};

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown field `{}`, expected {}", name, common::expected_names(names));
}

}  // namespace

std::expected<Configuration, common::JsonReadError> read_configuration_status_v2(
    const common::JsonNode& n) {
  return common::read_json_node<Configuration>(n);
}

std::expected<RevisionRelation, common::JsonReadError> read_revision_relation(
    const common::JsonNode& n) {
  return common::read_json_node<RevisionRelation>(n);
}

std::expected<RevisionRelation, std::string> revision_relation_from_name(std::string_view name) {
  if (auto value = common::enum_from_word<RevisionRelation>(name)) return *value;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}", name,
                  common::expected_names(common::EnumWords<RevisionRelation>::words)));
}

void write_configuration_status(common::JsonWriter& w, const Configuration& status) {
  common::write_record(w, status);
}

nlohmann::json configuration_status_value(const Configuration& status) {
  const auto text = [](const std::optional<std::string>& revision) {
    return revision ? nlohmann::json(*revision) : nlohmann::json(nullptr);
  };
  nlohmann::json value = nlohmann::json::object();
  value["desired_revision"] = text(status.desired_revision);
  value["model_revision"] = text(status.model_revision);
  value["applied_revision"] = text(status.applied_revision);
  value["revision_relation"] = common::EnumWords<RevisionRelation>::words[static_cast<std::size_t>(
      status.revision_relation)];
  value["apply_failed"] = status.apply_failed;
  return value;
}

std::string_view unavailable_reason_text(UnavailableReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kReasonTexts.size() ? kReasonTexts[index] : kFallbackReason;
}

common::IoResult<void> write_unavailable_reason(common::JsonWriter& w,
                                                std::optional<UnavailableReason> reason) {
  w.key("unavailable_reason");
  // An available capability says null, never an empty text.
  if (reason)
    w.string(unavailable_reason_text(*reason));
  else
    w.null();
  return w.status();
}

common::IoResult<void> write_capability(common::JsonWriter& w, const Capability& capability) {
  w.begin_object();
  w.key("supported").boolean(capability.supported);
  w.key("available").boolean(capability.available);
  (void)write_unavailable_reason(w, capability.reason);
  w.end_object();
  return w.status();
}

nlohmann::json capability_value(const Capability& capability) {
  nlohmann::json entry = nlohmann::json::object();
  entry["supported"] = capability.supported;
  entry["available"] = capability.available;
  entry["unavailable_reason"] = capability.reason
                                    ? nlohmann::json(unavailable_reason_text(*capability.reason))
                                    : nlohmann::json(nullptr);
  return entry;
}

void write_capability_entry(nlohmann::json& map, std::string_view key,
                            const Capability& capability) {
  map[std::string(key)] = capability_value(capability);
}

std::expected<std::size_t, std::string> intent_field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kIntentFields.size(); ++i)
    if (kIntentFields[i] == name) return i;
  return std::unexpected(unknown_field_text(name, kIntentFields));
}

std::expected<std::size_t, std::string> operation_intent_field_from_name(std::string_view name) {
  if (name == kOperationIntentFields[0]) return 0;
  return std::unexpected(unknown_field_text(name, kOperationIntentFields));
}

}  // namespace config
