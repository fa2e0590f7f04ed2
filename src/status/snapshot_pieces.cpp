// The snapshot pieces. The clock identity goes through the stored documents' codec, so the
// snapshot, its stored projection and every reader share one form.
#include "status/snapshot_pieces.hpp"

#include "common/counters.hpp"
#include "common/json.hpp"
#include "status/ptp_observation.hpp"
#include "store/net_interface_observation.hpp"

namespace status {

namespace {

constexpr std::string_view kObserverObserving = "observing";
constexpr std::string_view kObserverStale = "stale";
constexpr std::string_view kObserverStaleReason =
    "Private capture telemetry is stale; retained packet observations are historical";
constexpr std::string_view kStorageUnobserved = "unavailable";
constexpr std::string_view kStorageAwaiting = "awaiting_observation";

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json write_stream_counters(const PacketObserverStatus& o) {
  nlohmann::json value = nlohmann::json::object();
  value["required"] = o.required;
  value["active_alarms"] = o.active_alarms;
  value["acknowledged_alarms"] = o.acknowledged_alarms;
  value["evidence_valid"] = o.evidence_valid;
  value["status"] = o.status;
  value["reason"] = o.reason;
  value["age_ms"] = optional_value(o.age_ms);
  value["current"] = o.current;
  value["received"] = common::decimal_u64_string_value(o.received);
  value["rejected"] = common::decimal_u64_string_value(o.rejected);
  value["sequence_gaps"] = common::decimal_u64_string_value(o.sequence_gaps);
  value["global"] = write_packet_observer_global(o.global);
  value["peers"] = write_packet_observer_peers(o.peers);
  return value;
}

nlohmann::json write_clock_identity(const notifications::AnchorClock& clock) {
  if (!clock.monotonic_namespace) {
    // The codec's record requires a namespace; a clock that names none is written by hand.
    return {{"boot_id", optional_value(clock.boot_id)}, {"monotonic_namespace", nullptr}};
  }
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  store::ClockIdentityCodec::write(
      w, server::ClockIdentity{clock.boot_id, *clock.monotonic_namespace});
  return common::parse_json_value(text).value_or(nlohmann::json(nullptr));
}

nlohmann::json write_observation_state(const persistence::StorageHealth& health) {
  return persistence::write_storage_health(health);
}

PacketObserverStatus packet_observer_status(const PtpCaptureStatus& capture, std::uint64_t now) {
  PacketObserverStatus o;
  o.status = capture.state;
  o.reason = capture.message;
  if (capture.last_telemetry_at && now >= *capture.last_telemetry_at)
    o.age_ms = (now - *capture.last_telemetry_at) / 1'000'000;
  const bool fresh = o.age_ms && *o.age_ms <= capture.stale_ms;
  if (o.status == kObserverObserving && !fresh) {
    o.status = kObserverStale;
    o.reason = kObserverStaleReason;
  }
  o.current = capture.state == kObserverObserving && fresh;
  o.received = capture.counters[0];
  o.rejected = capture.counters[1];
  o.sequence_gaps = capture.counters[2];
  o.required = capture.required;
  if (capture.current && capture.current->document) o.global = *capture.current->document;
  for (const auto& [slot, snapshot] : capture.channels)  // slot order, at most 32
    if (snapshot.document) o.peers.push_back(*snapshot.document);
  return o;
}

PacketObserverStatus packet_observer_status(const PtpCaptureStatus& capture,
                                            const ptp::PtpPacketAlarmState& alarms,
                                            std::uint64_t now) {
  PacketObserverStatus o = packet_observer_status(capture, now);
  o.active_alarms.assign(alarms.active_alarms.begin(), alarms.active_alarms.end());
  o.acknowledged_alarms.assign(alarms.acknowledged_alarms.begin(),
                               alarms.acknowledged_alarms.end());
  const auto& a = alarms;
  const std::uint64_t window_ns = a.settings.no_observation_ms > UINT64_MAX / 1'000'000
                                      ? UINT64_MAX
                                      : a.settings.no_observation_ms * 1'000'000;
  o.evidence_valid = a.evidence_valid && a.last_evaluation_at && now >= *a.last_evaluation_at &&
                     a.last_evidence_at && now >= *a.last_evidence_at &&
                     now - *a.last_evidence_at < window_ns && o.current;
  return o;
}

persistence::StorageHealth unobserved_storage_health(std::uint64_t started_at) {
  persistence::StorageHealth health;
  health.observation_state = kStorageUnobserved;
  health.condition = kStorageAwaiting;
  health.observed_monotonic_ns = std::to_string(started_at);
  return health;
}

}  // namespace status
