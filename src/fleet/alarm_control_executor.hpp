// The entry of a remote alarm acknowledgement into the node's own alarm model: the execution step
// of the fleet's alarm controls enters a reserved acknowledgement exactly once, and only while
// everything it was decided on still stands (the ACK authority, the alarm configuration, its
// revision and digest, the alarm list, the data lease). The step orders the checks and hands the
// records on; the records themselves and the model entry are the alarm controls' own, reached
// through AckEntryCore. Runs on the executor's task while the executor holds the Core's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fleet {

inline constexpr std::string_view kPrivateAuditBridgeUnavailable =
    "private local audit remote native control bridge unavailable";
inline constexpr std::string_view kActualCoreConfigurationUnavailable =
    "actual Core configuration unavailable";
inline constexpr std::string_view kAckChangedBeforeEntry =
    "ACK authority/configuration changed before model entry; outcome unconfirmed";
inline constexpr std::string_view kActualAckEventAbsent = "actual ACK event absent";

// The alarm node configuration digest with the revision it was taken at.
struct NodeConfigDigest {
  std::string digest;
  std::uint64_t revision = 0;
};

// The prepared entry of an execution: what the acknowledgement was decided on.
struct AckEntry {
  std::string authority;
  std::uint64_t configuration_revision = 0;
  std::string configuration_digest;
  std::vector<std::string> alarms;
};

// The executor's current alarm configuration.
struct ExpectedAckConfiguration {
  std::vector<std::string> alarms;
};

// An event the state store committed, with its sequence.
struct CommittedAckEvent {
  std::uint64_t sequence = 0;
  nlohmann::json event;
};

// What the model entry answered: an applied entry with its ACK event, or another outcome that
// the step passes through unchanged.
struct AckEntryOutcome {
  bool applied = false;
  std::optional<nlohmann::json> ack_event;
  nlohmann::json detail;
};

// The Core's services as the entry step calls them, in the order it calls them.
class AckEntryCore {
 public:
  virtual ~AckEntryCore() = default;
  virtual bool private_local_audit() const = 0;
  // None when no alarm configuration is applied.
  virtual std::optional<NodeConfigDigest> node_config_digest() const = 0;
  virtual bool publishes_status() const = 0;
  virtual std::expected<void, std::string> publish_status_snapshot() = 0;
  virtual std::vector<CommittedAckEvent> take_committed_events() = 0;
  // The Core's sequence high-water mark and its optional event subscriber.
  virtual std::uint64_t& sequence_high_water() = 0;
  virtual bool has_event_subscriber() const = 0;
  virtual void send_to_subscriber(const CommittedAckEvent& event) = 0;
  virtual bool data_lease_open() const = 0;
  virtual bool configuration_agrees_with_authority(const ExpectedAckConfiguration& configuration,
                                                   std::string_view authority) const = 0;
  virtual std::expected<AckEntryOutcome, std::string> enter_ack_into_model(
      std::uint64_t digest_revision, std::string_view expected_authority) = 0;
  // The applied outcome's execution record, applied to the state snapshot; then the ACK event
  // persisted with the observer status; then the completion recorded.
  virtual nlohmann::json build_execution_record(const AckEntryOutcome& outcome) = 0;
  virtual void apply_execution_record(const nlohmann::json& record) = 0;
  virtual nlohmann::json observer_status() = 0;
  virtual std::expected<void, std::string> persist_ack_event(const AckEntryOutcome& outcome,
                                                             const nlohmann::json& record,
                                                             const nlohmann::json& observer) = 0;
  virtual std::expected<nlohmann::json, std::string> record_completion(
      const AckEntryOutcome& outcome, const nlohmann::json& record) = 0;
};

// The recorded completion of an applied entry, or another outcome unchanged.
struct RemoteAckResult {
  std::optional<nlohmann::json> completion;
  std::optional<AckEntryOutcome> passed_through;
};

// Every failure before the model entry leaves the model untouched; the executor keeps the
// execution reserved and reports the text.
std::expected<RemoteAckResult, std::string> enter_remote_ack(
    AckEntryCore& core, const AckEntry& entry, std::string_view expected_authority,
    const ExpectedAckConfiguration& expected_configuration);

}  // namespace fleet
