// The remote acknowledgement entry step. Its order matters: the committed events are taken and
// the status published before the entry is compared, so that the comparison sees the latest
// applied configuration; the model is touched only after every comparison passed.
#include "fleet/alarm_control_executor.hpp"

namespace fleet {

std::expected<RemoteAckResult, std::string> enter_remote_ack(
    AckEntryCore& core, const AckEntry& entry, std::string_view expected_authority,
    const ExpectedAckConfiguration& expected_configuration) {
  using std::unexpected;
  if (core.private_local_audit()) return unexpected(std::string(kPrivateAuditBridgeUnavailable));
  const std::optional<NodeConfigDigest> digest = core.node_config_digest();
  if (!digest) return unexpected(std::string(kActualCoreConfigurationUnavailable));
  if (core.publishes_status())
    if (auto published = core.publish_status_snapshot(); !published)
      return unexpected(std::move(published.error()));
  for (const CommittedAckEvent& event : core.take_committed_events()) {
    std::uint64_t& high_water = core.sequence_high_water();
    if (event.sequence > high_water) high_water = event.sequence;
    if (core.has_event_subscriber()) core.send_to_subscriber(event);
  }
  const bool stands =
      core.data_lease_open() && entry.authority == expected_authority &&
      entry.configuration_revision == digest->revision &&
      entry.configuration_digest == digest->digest &&
      entry.alarms == expected_configuration.alarms &&
      core.configuration_agrees_with_authority(expected_configuration, expected_authority);
  if (!stands) return unexpected(std::string(kAckChangedBeforeEntry));

  auto outcome = core.enter_ack_into_model(digest->revision, expected_authority);
  if (!outcome) return unexpected(std::move(outcome.error()));
  if (!outcome->applied) return RemoteAckResult{std::nullopt, std::move(*outcome)};
  if (!outcome->ack_event) return unexpected(std::string(kActualAckEventAbsent));
  const nlohmann::json record = core.build_execution_record(*outcome);
  core.apply_execution_record(record);
  const nlohmann::json observer = core.observer_status();
  if (auto persisted = core.persist_ack_event(*outcome, record, observer); !persisted)
    return unexpected(std::move(persisted.error()));
  auto completion = core.record_completion(*outcome, record);
  if (!completion) return unexpected(std::move(completion.error()));
  return RemoteAckResult{std::move(*completion), std::nullopt};
}

}  // namespace fleet
