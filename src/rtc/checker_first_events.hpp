// The checker first-events diagnostic: with "TOLVANE_CHECKER_FIRST_EVENTS" set to exactly "1",
// the socket owner keeps per source the first invalidation, publication expiry, data refusal and
// stale result of its checker link, and the supervisor prints them as one line on standard
// error. The line is built in a fixed 16,384-byte buffer on the printer's stack and written
// whole under the diagnostic lock; a document that does not fit becomes the encoding-failed line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bounded_json.hpp"
#include "rtc/checker_client.hpp"

namespace rtc {

inline constexpr std::string_view kCheckerFirstEventsSwitch = "TOLVANE_CHECKER_FIRST_EVENTS";
inline constexpr std::string_view kCheckerFirstEventsPrefix = "RTC_CHECKER_FIRST_EVENTS ";
inline constexpr std::string_view kCheckerFirstEventsFailed =
    "RTC_CHECKER_FIRST_EVENTS_ENCODING_FAILED";

// True only when the switch holds exactly "1"; read when a native source is prepared.
bool checker_first_events_enabled();

// The reason words by code (45).
inline constexpr std::array<std::string_view, 45> kFirstEventReasons{"other_owner_invalidation",
                                                                     "packet_continuity",
                                                                     "native_packet_gap",
                                                                     "header_limit",
                                                                     "packet_authority",
                                                                     "packet_ingress_zero",
                                                                     "packet_ingress_future",
                                                                     "packet_ingress_expired",
                                                                     "stamp_limit",
                                                                     "data_cursor_order",
                                                                     "data_not_packet",
                                                                     "data_control_pending",
                                                                     "data_control_in_flight",
                                                                     "data_quality_refused",
                                                                     "data_not_ready",
                                                                     "data_existing_gap",
                                                                     "data_ordinal_overflow",
                                                                     "data_input_reserve",
                                                                     "data_input_closed",
                                                                     "data_input_exhausted",
                                                                     "data_input_invalid_count",
                                                                     "data_push_full",
                                                                     "data_push_closed",
                                                                     "data_push_exhausted",
                                                                     "stale_epoch",
                                                                     "stale_ingress_zero",
                                                                     "stale_ingress_future",
                                                                     "stale_ingress_expired",
                                                                     "stale_authority",
                                                                     "worker_invalid_update",
                                                                     "pending_observation_limit",
                                                                     "worker_quality_refused",
                                                                     "release_authority",
                                                                     "release_timestamp_malformed",
                                                                     "release_timestamp_zero",
                                                                     "release_identity",
                                                                     "release_timestamp_future",
                                                                     "release_timestamp_expired",
                                                                     "release_settings_revision",
                                                                     "release_origin",
                                                                     "alarm_authority",
                                                                     "native_stopped",
                                                                     "native_failed",
                                                                     "native_observation_authority",
                                                                     "policy_applied"};

// "worker_failure" words by code.
inline constexpr std::array<std::string_view, 5> kCheckerWorkerFailures{
    "geometry", "busy", "quality", "staging_full", "retention_limit"};
// "data_return_error" words by DataReturnError.
inline constexpr std::array<std::string_view, 4> kDataReturnErrors{"closed", "order", "overflow",
                                                                   "busy"};

// The worker side as the owner knows it.
struct CheckerRemote {
  std::uint64_t runtime = 0;
  std::uint64_t registration_sequence = 0;
  std::uint64_t aggregate_revision = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t checker_epoch = 0;
  std::uint64_t headers = 0;
  std::uint64_t header_limit = 0;
  std::uint64_t stamps = 0;
  std::uint64_t stamp_limit = 0;
};

// The checker client's counters.
struct CheckerGate {
  std::uint64_t next_ordinal = 0;
  std::uint64_t completed_ordinal = 0;
  std::uint64_t last_data_ordinal = 0;
  bool control_pending = false;
  std::optional<std::uint64_t> control_inflight;
  std::optional<std::uint64_t> refused_ordinal;
  bool recovering = false;
  bool ready = false;
  std::optional<std::uint64_t> gap_first_packet;
  std::optional<std::uint64_t> gap_last_packet;
  std::optional<std::uint64_t> gap_inflight;
};

CheckerGate checker_gate(const CheckerClient& client);

struct CheckerInputCredit {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t capacity = 0;
  std::uint64_t free = 0;
  std::uint64_t requested = 0;
};

struct CheckerFirstEvent {
  std::uint8_t reason = 0;  // index into kFirstEventReasons
  std::optional<std::uint64_t> owner_monotonic_ns;
  std::optional<std::uint64_t> owner_boottime_ns;
  std::uint64_t source_revision = 0;
  std::uint64_t settings_revision = 0;
  std::optional<std::uint64_t> registration_sequence;
  bool invalidated_before = false;
  bool publication_unavailable_before = false;
  std::uint64_t pending_observations = 0;
  std::optional<std::uint64_t> observation_observed_ns;
  std::optional<std::uint64_t> latest_packet_sequence;
  std::optional<std::uint64_t> latest_stream_generation;
  std::optional<std::uint64_t> latest_sample_end;
  std::optional<std::uint64_t> packet_sequence;
  std::optional<std::uint64_t> packet_sample_position;
  std::optional<std::uint64_t> packet_stream_generation;
  std::optional<std::uint64_t> packet_ingress_ns;
  std::optional<std::uint64_t> reply_ordinal;
  std::optional<std::uint64_t> stamp_epoch;
  std::optional<std::uint64_t> stamp_ingress_ns;
  std::optional<std::uint8_t> authority;
  std::optional<CheckerRemote> remote;
  std::optional<CheckerGate> gate;
  std::optional<CheckerInputCredit> input_credit;
  std::optional<std::uint8_t> worker_failure;  // index into kCheckerWorkerFailures
  std::optional<DataReturnError> data_return_error;
};

struct CheckerArmedPoint {
  std::uint64_t owner_monotonic_ns = 0;
  std::uint64_t owner_boottime_ns = 0;
  std::uint64_t packet_sequence = 0;
  std::uint64_t stream_generation = 0;
};

struct CheckerFirstEvents {
  std::optional<CheckerArmedPoint> armed;
  std::optional<CheckerFirstEvent> first_invalidation;
  std::optional<CheckerFirstEvent> first_publication_expiry;
  std::optional<CheckerFirstEvent> first_data_refusal;
  std::optional<CheckerFirstEvent> first_stale_result;
};

// One JSON string, quotes included, escaped as JSON requires (other control bytes as \u00xx).
bool write_json_string(common::BoundedJsonBuffer& buffer, std::string_view text);
bool end_object(common::BoundedJsonBuffer& buffer);
// The member `key` with null or the event's object; a comma first unless `first`.
bool write_first_event(common::BoundedJsonBuffer& buffer, std::string_view key,
                       const CheckerFirstEvent* event, bool first = false);

// The document {"source_id","engine_run","checker_first_events":{...}}; false when it does not
// fit (the buffer is then unusable).
bool write_first_events_document(common::BoundedJsonBuffer& buffer, std::string_view source_id,
                                 std::string_view engine_run, const CheckerFirstEvents& events);

// Writes the line to `fd` (the prefix, the document and a line feed, or the encoding-failed
// line) under the diagnostic lock; write errors are ignored.
void write_first_events_line(int fd, std::string_view source_id, std::string_view engine_run,
                             const CheckerFirstEvents& events);
// The same on standard error.
void print_first_events(std::string_view source_id, std::string_view engine_run,
                        const CheckerFirstEvents& events);

}  // namespace rtc
