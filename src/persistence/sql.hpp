// Statements of the events database that more than one of its writers runs: appending an event,
// pruning the history up to a sequence, and counting a history gap. One text each, so that the
// writers never drift apart on the table they touch.
#pragma once

#include <string_view>

namespace persistence::sql {

inline constexpr std::string_view kInsertEvent =
    "INSERT INTO events(utc,payload) VALUES(strftime('%Y-%m-%dT%H:%M:%fZ','now'),?)";
inline constexpr std::string_view kDeleteEventsThrough = "DELETE FROM events WHERE sequence<=?";
inline constexpr std::string_view kDeleteOriginsThrough =
    "DELETE FROM event_origins WHERE sequence<=?";
inline constexpr std::string_view kRaisePrunedThrough =
    "UPDATE meta SET value=MAX(value,?) WHERE key='pruned_through'";
inline constexpr std::string_view kCountHistoryGap =
    "UPDATE meta SET value=value+1 WHERE key='history_gap_count'";
// The meta key of a PTP packet alarm's durable flag is this prefix and the alarm's kind.
inline constexpr std::string_view kPtpPacketAlarmPrefix = "ptp_packet_alarm:";

}  // namespace persistence::sql
