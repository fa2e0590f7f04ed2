// The events database "events.sqlite3": opening with its storage limits and durability policy,
// the schema of the state store, the events history (pages, pruning, test events), the durable
// PTP packet alarm flags and the history CSV download. A Store and its connection belong to one
// thread at a time (the persistence worker after start-up) and are never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "ptp/packet_alarms.hpp"

namespace persistence {

// Storage limits fixed at every open: the file never grows beyond 64 MiB.
inline constexpr std::int64_t kPageSize = 4096;
inline constexpr std::int64_t kMaxPageCount = 16384;
inline constexpr std::int64_t kMaxDatabaseBytes = kPageSize * kMaxPageCount;

// History retention: the newest events, and none older than 30 days.
inline constexpr std::int64_t kRetainedEvents = 10000;
inline constexpr std::int64_t kRetentionSeconds = 2592000;
// Most events one history page returns.
inline constexpr std::uint64_t kMaxHistoryPage = 1000;

// The open events database.
struct Store {
  common::SqliteConnection connection;
  // 32 lower-case hexadecimal digits, drawn when the file was created; never changes.
  std::string database_id;
  // Opened as an explicit in-memory database.
  bool in_memory = false;
  // Payloads of the archive operations still "requested" or "prepared" at open, oldest first.
  std::vector<std::string> pending_archive_operations;
};

// Schema steps of subsystems whose tables share the file but whose code lives with them. The
// opening sequence runs them at their place in its order; an absent step is skipped.
struct OwnerSteps {
  // Fleet controller tables and their migrations; a failure ends the open.
  std::function<common::IoResult<void>(common::SqliteConnection&)> fleet_tables;
  // The initial cloud-setup row; a failure is reported on standard error and the open goes on.
  std::function<common::IoResult<void>(common::SqliteConnection&)> cloud_setup;
};

// Opens (creating on first use) the events database at path: a database file is created private
// to the user (mode 0600) and opened without following links, and a name that holds a link or
// anything but a regular file is refused ("<name> must be a regular file, not a link"); then
// checks the SQLite runtime, sets
// the storage limits and durability policy, creates the schema, counts an unclean previous stop
// as a history gap, loads the pending archive operations and prunes the history once. The
// first failing step ends the open with its error; nothing already written is undone.
common::IoResult<Store> open_event_store(const std::string& path, const OwnerSteps& owners = {});

// A further connection to a database file that exists, opened without following links (a path
// that is not a file path, such as ":memory:" or a URI, is opened as it is).
common::IoResult<common::SqliteConnection> open_database_file(const std::string& path,
                                                              common::SqliteOpenMode mode);

// Journal mode DELETE, synchronous EXTRA, a 1 MiB journal size limit and no memory mapping for
// a file database; journal mode MEMORY and synchronous FULL for an explicit in-memory database.
// Sets and then verifies the modes.
common::IoResult<void> apply_storage_durability_policy(bool explicit_in_memory,
                                                       common::SqliteConnection& connection);

enum class RetentionIndex : std::uint8_t { Present, Absent };

// Whether the index events_created_retention exists with exactly its definition; another
// object of that name fails the check and is never replaced.
common::IoResult<RetentionIndex> check_events_retention_index(common::SqliteConnection& connection);
// Creates the retention index when it is absent, inside one deferred transaction.
common::IoResult<void> ensure_events_retention_index(common::SqliteConnection& connection);

// ---------------------------------------------------------------------------------------
// Counters and markers of meta

// The history's high water: the larger of the highest stored sequence and SQLite's sequence
// record for events, so it survives pruning of every row. 0 on any error.
std::uint64_t max_event_sequence(common::SqliteConnection& connection);
// lost_event_count and history_gap_count; a missing row, a negative value or an error give 0.
std::uint64_t read_lost_event_count(common::SqliteConnection& connection);
std::uint64_t read_history_gap_count(common::SqliteConnection& connection);
// Records a clean stop (clean_shutdown = 1); the next open then counts no gap.
common::IoResult<void> mark_clean_shutdown(common::SqliteConnection& connection);

// ---------------------------------------------------------------------------------------
// History

// One page of history after the client's last seen sequence: the JSON object with events,
// next_sequence, history_gap, pruned_through and database_id. At most 1000 events.
common::IoResult<nlohmann::json> read_events_after(Store& store, std::uint64_t after,
                                                   std::uint64_t limit);

// Deletes finished archive operations older than 30 days and the events beyond the retention
// rules, raising pruned_through; one transaction, so a failure deletes nothing.
common::IoResult<void> prune_history(common::SqliteConnection& connection);

// The highest sequence the retention rules allow to delete (0 when none), computed with the
// retention index inside the caller's transaction; fails when the index is missing.
common::IoResult<std::int64_t> prune_point(common::SqliteConnection& connection);

// The event an explicit notification test stores. Its JSON form belongs to the alarm event
// writer.
struct NotificationTestEvent {
  std::string source_id;
  std::string kind;
  std::string state;
  std::string message;
  std::uint64_t monotonic_ns = 0;
};

// What a notification test needs of the alarm notifications: the event writer, and the outbox
// step that queues one test delivery inside the open transaction and returns its job id.
struct NotificationTestPort {
  std::function<std::expected<std::string, std::string>(const NotificationTestEvent&)>
      serialize_event;
  std::function<std::expected<std::string, std::string>(
      Store& store, std::string_view destination, std::string_view event_id,
      std::uint64_t monotonic_ns, std::int64_t now_unix_ms)>
      queue_test;
};

// Stores a "notification_test" event and queues its delivery in one transaction; replies with
// queued, test, job_id, event_id, sequence and request_id. The request id must be 1 to 160
// printable ASCII bytes without space.
common::IoResult<nlohmann::json> record_notification_test(Store& store,
                                                          std::string_view destination,
                                                          std::string_view request_id,
                                                          std::uint64_t monotonic_ns,
                                                          const NotificationTestPort& port);

// ---------------------------------------------------------------------------------------
// Durable alarm flags

inline constexpr std::string_view kPtpCaptureFailure = ptp::kCaptureFailureEpisode;
inline constexpr std::string_view kPtpNoObservation = ptp::kNoObservationEpisode;

// The PTP packet alarm kinds whose durable flag is 1 (active) or 2 (acknowledged), in the
// order ptp_capture_failure, ptp_no_observation. A stored value outside 0 to 2 fails.
common::IoResult<std::vector<std::string>> read_durable_ptp_alarm(
    common::SqliteConnection& connection);
// Among those, the kinds whose flag is exactly 2.
common::IoResult<std::vector<std::string>> read_acknowledged_ptp_alarms(
    common::SqliteConnection& connection);

// The stored storage-health alarm flag: true when active, false when inactive or never stored.
// A value other than 0 or 1, or of another type, fails; the row is left as it is.
common::IoResult<bool> read_storage_health_alarm(common::SqliteConnection& connection);

// The members of an alarm event that the flag predicates look at.
struct AlarmEventFacts {
  std::string_view source_id;
  std::string_view kind;
  std::string_view state;
  std::optional<std::string_view> alarm_id;
  std::optional<std::string_view> previous_state;
  bool has_channel = false;
  bool has_audio_anchor = false;
  bool has_programme = false;
  bool has_software = false;
};

// The facts of an event object; a member that is absent, null or of another type reads as
// empty (texts) or missing (optional texts and has_ flags; has_ flags only look for non-null).
AlarmEventFacts alarm_event_facts(const nlohmann::json& event);
// A system PTP clock alarm: source "system", kind ptp_lost_sync, ptp_offset or ptp_stale, and
// an alarm id equal to the kind.
bool is_system_ptp_alarm(const AlarmEventFacts& event);
// ptp_stale 1, ptp_offset 2, ptp_lost_sync 3; nothing for any other kind.
std::optional<std::int64_t> ptp_alarm_code(std::string_view kind);
// The acknowledgement of an active system PTP packet alarm.
bool is_ptp_packet_alarm_acknowledgement(const AlarmEventFacts& event);

// ---------------------------------------------------------------------------------------
// CSV download

// The history page's events as CSV with CR LF line ends; every cell quoted, and a cell that a
// spreadsheet would read as a formula prefixed with an apostrophe. Never fails.
std::string export_history_csv(const nlohmann::json& page);
// One quoted cell.
std::string csv_cell(std::string_view text);

}  // namespace persistence

namespace persistence {

// Whether the optional tables exist; SQLite errors are returned unchanged.
common::SqlResult<bool> has_router_connection_profiles_table(common::SqliteConnection& connection);
common::SqlResult<bool> has_audio_io_endpoints_table(common::SqliteConnection& connection);

}  // namespace persistence
