// The persisted software source record. The observed identity carries the time of the source's
// latest observation, so a restore can tell an identity seen long ago from a current one.
#include "model/software_record.hpp"

#include "common/record.hpp"
#include "config/thresholds.hpp"
#include "model/native_status.hpp"
#include "model/snapshot.hpp"
#include "model/walk.hpp"
#include "notifications/event.hpp"
#include "store/thresholds.hpp"

namespace model {

PersistedSoftwareSource persisted_software_source(const SoftwareSource& source, std::uint64_t now) {
  PersistedSoftwareSource record;
  record.source_id = source.source_id;
  record.label = source.label;
  record.kind = source.kind;
  record.profile = source.profile;
  record.source_definition_sha256 = source.definition_digest;
  record.observed_identity = source.context;
  if (record.observed_identity) record.observed_identity->observation_ns = source.observation_ns;
  record.observation_valid = software_observation_current(source, now);
  record.quality_repeat_period_ms = source.repeated_content.repeat_period_ms;
  record.thresholds = source.thresholds;
  record.quality_policy = source.applied_settings;
  for (const AlarmDetector& detector : source.detectors) {
    record.alarms.push_back(
        write_alarm_row(detector_row(detector, RowClass::Software), now, record.observation_valid));
  }
  return record;
}

nlohmann::json software_source_state_to_value(PersistedSoftwareSource record) {
  nlohmann::json thresholds = nlohmann::json::array();
  for (const ChannelThresholds& t : record.thresholds)
    thresholds.push_back(store::thresholds_to_value(t));
  nlohmann::json value = nlohmann::json::object();
  value["source_id"] = std::move(record.source_id);
  value["label"] = std::move(record.label);
  value["kind"] = common::enum_word(record.kind);
  value["profile"] = common::enum_word(record.profile);
  value["source_definition_sha256"] = std::move(record.source_definition_sha256);
  value["observed_identity"] = notifications::observed_identity_to_value(record.observed_identity);
  value["observation_valid"] = record.observation_valid;
  value["quality_repeat_period_ms"] = record.quality_repeat_period_ms;
  value["thresholds"] = std::move(thresholds);
  value["quality_policy"] = config::monitor_settings_to_value(record.quality_policy);
  value["alarms"] = std::move(record.alarms);
  return value;
}

}  // namespace model
