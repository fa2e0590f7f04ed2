// The events database of the state store. Every statement text here is fixed; values reach
// SQL only through bound parameters. The schema steps run in a fixed order at every open and
// are idempotent, so a failed open is repaired by the next one.
#include "persistence/db.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "common/clock.hpp"
#include "common/durable_sync.hpp"
#include "common/json.hpp"
#include "common/stderr_log.hpp"
#include "common/unique_fd.hpp"
#include "persistence/sql.hpp"
#include "store/node_roles_table.hpp"

namespace persistence {

namespace {

using common::IoError;
using common::IoErrorKind;
using common::IoResult;
using common::SqliteConnection;
using common::SqliteError;
using common::SqliteStatement;
using common::SqliteTransaction;
using common::SqlResult;

// Fixed sentences.
constexpr std::string_view kMemoryPolicyMisuse =
    "memory journal policy is only for explicit in-memory databases";
constexpr std::string_view kJournalModeRefused =
    "SQLite could not select the required storage journal mode";
constexpr std::string_view kSynchronousRefused =
    "SQLite could not select the required storage synchronization mode";
constexpr std::string_view kRetentionIdentityMismatch = "events retention index identity mismatch";
constexpr std::string_view kRetentionColumnsMismatch = "events retention index columns mismatch";
constexpr std::string_view kRetentionAbsentAfterCreation =
    "events retention index absent after creation";
constexpr std::string_view kCloudSetupUnavailable =
    "Cloud setup intent state unavailable; no host action requested";
constexpr std::string_view kIdentityMissing = "database identity unavailable";
constexpr std::string_view kDatabaseFileNotRegular = " must be a regular file, not a link";
constexpr std::string_view kPayloadNotObject = "stored event payload is not a JSON object";
constexpr std::string_view kInvalidTestRequestId =
    "test request ID must contain 1..160 printable ASCII bytes";
constexpr std::string_view kTestMessageHead = "Explicit notification test for destination ";
constexpr std::string_view kTestMessageRequest = "; request ";
constexpr std::string_view kOutboxUnavailable = "notification outbox unavailable";
constexpr std::string_view kInvalidDurablePtpAlarm = "invalid durable PTP packet alarm: ";
constexpr std::string_view kMissingDurablePtpAlarm = "durable PTP packet alarm missing: ";
constexpr std::string_view kInvalidStorageHealthAlarm = "invalid stored storage-health alarm state";
constexpr std::string_view kStorageHealthAlarmType = "invalid column type ";
constexpr std::string_view kStorageHealthAlarmTypeTail = " at index 0";
constexpr std::array<std::string_view, 5> kStoredValueTypeNames{"Integer", "Real", "Text", "Blob",
                                                                "Null"};
constexpr std::string_view kNotificationPersistence = "notification persistence: ";
constexpr std::string_view kCsvHeader = "sequence,utc,source_id,kind,channel,state,message\r\n";
constexpr std::string_view kCsvHeaderWithProgramme =
    "sequence,utc,source_id,kind,channel,state,message,programme\r\n";

// Opening and durability.
constexpr std::chrono::milliseconds kBusyTimeout{100};
constexpr std::string_view kStorageLimits = "PRAGMA page_size=4096; PRAGMA max_page_count=16384;";
constexpr std::string_view kJournalModeMemory = "PRAGMA journal_mode=MEMORY";
constexpr std::string_view kJournalModeDelete = "PRAGMA journal_mode=DELETE";
constexpr std::string_view kMemorySync =
    "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=1048576;";
constexpr std::string_view kFileSync =
    "PRAGMA synchronous=EXTRA; PRAGMA journal_size_limit=1048576; PRAGMA mmap_size=0;";

// Schema of the state store.
constexpr std::string_view kCoreTables =
    "CREATE TABLE IF NOT EXISTS events(sequence INTEGER PRIMARY KEY AUTOINCREMENT,utc TEXT NOT "
    "NULL,created INTEGER NOT NULL DEFAULT(unixepoch()),payload TEXT NOT NULL); CREATE TABLE IF "
    "NOT EXISTS state(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL); CREATE TABLE IF "
    "NOT EXISTS meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL); INSERT OR IGNORE INTO meta "
    "VALUES('pruned_through',0),('history_gap_count',0),('lost_event_count',0),('clean_"
    "shutdown',1);";
constexpr std::string_view kRetentionIndexSql =
    "CREATE INDEX events_created_retention ON events(created)";
constexpr std::string_view kEditableConfigTable =
    "CREATE TABLE IF NOT EXISTS editable_config(id INTEGER PRIMARY KEY CHECK(id=1),schema_version "
    "INTEGER NOT NULL CHECK(schema_version=1),revision INTEGER NOT NULL "
    "CHECK(revision>=1),audit_sequence INTEGER NOT NULL CHECK(audit_sequence>=0),payload TEXT NOT "
    "NULL CHECK(length(CAST(payload AS BLOB))<=262144) );";
constexpr std::string_view kConfigRetirementsTable =
    "CREATE TABLE IF NOT EXISTS config_retirements(alarm_id TEXT PRIMARY KEY "
    "CHECK(length(alarm_id)<=96),revision INTEGER NOT NULL CHECK(revision>=2)); INSERT OR IGNORE "
    "INTO meta VALUES('config_retirement_floor',0),('config_retirement_compactions',0);";
constexpr std::string_view kEventOriginsTable =
    "CREATE TABLE IF NOT EXISTS event_origins(sequence INTEGER PRIMARY KEY,namespace TEXT NOT "
    "NULL);";
constexpr std::string_view kIdentityTable =
    "CREATE TABLE IF NOT EXISTS identity(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL); "
    "INSERT OR IGNORE INTO identity VALUES(1,lower(hex(randomblob(16))));";

// Tables of the subsystems that share the file, in their owners' exact text.
constexpr std::string_view kNotificationTables =
    "CREATE TABLE IF NOT EXISTS notification_jobs(id TEXT PRIMARY KEY,destination TEXT NOT "
    "NULL,transport TEXT NOT NULL,payload TEXT NOT NULL,created_ms INTEGER NOT NULL,expires_ms "
    "INTEGER NOT NULL,due_ns INTEGER NOT NULL,boot_id TEXT NOT NULL,status TEXT NOT NULL DEFAULT "
    "'pending',attempt INTEGER NOT NULL DEFAULT 0,last_attempt_ms INTEGER,result_code "
    "INTEGER,error TEXT,retryable INTEGER NOT NULL DEFAULT 1,destination_fingerprint TEXT NOT "
    "NULL DEFAULT '',administratively_retired INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX IF NOT EXISTS notification_due ON notification_jobs(destination,status,due_ns);\n"
    "CREATE TABLE IF NOT EXISTS notification_incidents(id TEXT PRIMARY KEY,group_key TEXT NOT "
    "NULL,payload TEXT NOT NULL,closed INTEGER NOT NULL DEFAULT 0,created_ms INTEGER NOT "
    "NULL,destination_bindings TEXT NOT NULL DEFAULT '{}');\n"
    "CREATE TABLE IF NOT EXISTS notification_audio_anchors(incident_id TEXT NOT NULL,alarm_id "
    "TEXT NOT NULL,source_id TEXT NOT NULL,body TEXT,collection_state TEXT NOT NULL DEFAULT "
    "'pending',PRIMARY KEY(incident_id,alarm_id));\n"
    "CREATE TRIGGER IF NOT EXISTS notification_audio_anchor_cleanup AFTER DELETE ON "
    "notification_incidents BEGIN DELETE FROM notification_audio_anchors WHERE incident_id=OLD.id "
    "AND collection_state='finished'; END;\n"
    "CREATE TRIGGER IF NOT EXISTS notification_restored_anchor_cleanup AFTER DELETE ON "
    "notification_incidents BEGIN DELETE FROM notification_audio_anchors WHERE incident_id=OLD.id "
    "AND collection_state='restore_suspended'; END;\n"
    "DELETE FROM notification_audio_anchors WHERE collection_state='restore_suspended' AND NOT "
    "EXISTS(SELECT 1 FROM notification_incidents WHERE id=incident_id);\n"
    "CREATE TABLE IF NOT EXISTS notification_meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL);\n"
    "INSERT OR IGNORE INTO notification_meta "
    "VALUES('dropped_audio_anchors',0),('dropped_jobs',0),('expired_jobs',0),('attempts',0),('"
    "accepted',0),('ambiguous',0);";

// Columns that older notification tables lack: table, column, and the statement adding it.
struct ColumnMigration {
  std::string_view table_info;
  std::string_view column;
  std::string_view add;
};
constexpr std::array<ColumnMigration, 3> kNotificationMigrations = {{
    {"PRAGMA table_info(notification_jobs)", "destination_fingerprint",
     "ALTER TABLE notification_jobs ADD COLUMN destination_fingerprint TEXT NOT NULL DEFAULT ''"},
    {"PRAGMA table_info(notification_jobs)", "administratively_retired",
     "ALTER TABLE notification_jobs ADD COLUMN administratively_retired INTEGER NOT NULL DEFAULT "
     "0"},
    {"PRAGMA table_info(notification_incidents)", "destination_bindings",
     "ALTER TABLE notification_incidents ADD COLUMN destination_bindings TEXT NOT NULL DEFAULT "
     "'{}'"},
}};

constexpr std::string_view kRecordingLossTables =
    "CREATE TABLE IF NOT EXISTS recording_loss(sequence INTEGER PRIMARY KEY "
    "AUTOINCREMENT,record_id TEXT NOT NULL UNIQUE,payload TEXT NOT NULL "
    "CHECK(length(payload)<=2048),observed_unix_ms INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS recording_loss_totals(id INTEGER PRIMARY KEY CHECK(id=1),payload "
    "TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS recording_session(id INTEGER PRIMARY KEY CHECK(id=1),session TEXT "
    "NOT NULL,clean INTEGER NOT NULL CHECK(clean IN(0,1)));\n"
    "INSERT OR IGNORE INTO recording_loss_totals "
    "VALUES(1,'{\"known_frames\":\"0\",\"known_observations\":\"0\",\"unknown_observations\":"
    "\"0\",\"incomplete_sessions\":\"0\",\"pruned_records\":\"0\",\"pruned_through\":\"0\","
    "\"counter_saturated\":false}');";

constexpr std::string_view kArchiveOperationsTable =
    "CREATE TABLE IF NOT EXISTS archive_operations(id TEXT PRIMARY KEY, state TEXT NOT NULL, "
    "payload TEXT NOT NULL, created INTEGER NOT NULL DEFAULT(unixepoch()));";
constexpr std::string_view kLoadPendingArchiveOperations =
    "SELECT payload FROM archive_operations WHERE state IN ('requested','prepared') ORDER BY "
    "created,id";

// Identity and unclean-stop bookkeeping.
constexpr std::string_view kReadIdentity = "SELECT value FROM identity WHERE id=1";
constexpr std::string_view kReadCleanShutdown = "SELECT value FROM meta WHERE key='clean_shutdown'";
constexpr std::string_view kClearCleanShutdown =
    "UPDATE meta SET value=0 WHERE key='clean_shutdown'";
constexpr std::string_view kMarkCleanShutdown =
    "UPDATE meta SET value=1 WHERE key='clean_shutdown'";

// Retention index.
constexpr std::string_view kRetentionIndexIdentity =
    "SELECT type,tbl_name,sql FROM main.sqlite_master WHERE name='events_created_retention'";
constexpr std::string_view kRetentionIndexColumns =
    "PRAGMA main.index_info(events_created_retention)";

// Counters.
constexpr std::string_view kMaxEventSequence =
    "SELECT MAX(COALESCE((SELECT MAX(sequence) FROM events),0),COALESCE((SELECT seq FROM "
    "sqlite_sequence WHERE name='events'),0))";
constexpr std::string_view kReadLostEventCount =
    "SELECT value FROM meta WHERE key='lost_event_count'";
constexpr std::string_view kReadHistoryGapCount =
    "SELECT value FROM meta WHERE key='history_gap_count'";
constexpr std::string_view kReadPrunedThrough = "SELECT value FROM meta WHERE key='pruned_through'";
constexpr std::string_view kReadMetaValue = "SELECT value FROM meta WHERE key=?";
constexpr std::string_view kReadStorageHealthAlarm =
    "SELECT value FROM meta WHERE key='storage_health_alarm'";

// History.
constexpr std::string_view kReadEventsAfter =
    "SELECT e.sequence,e.utc,e.payload,COALESCE(o.namespace,?) FROM events e LEFT JOIN "
    "event_origins o ON o.sequence=e.sequence WHERE e.sequence>? ORDER BY e.sequence LIMIT ?";
constexpr std::string_view kPruneArchiveOperations =
    "DELETE FROM archive_operations WHERE state NOT IN ('requested','prepared') AND "
    "created<unixepoch()-2592000";
constexpr std::string_view kPrunePointScan =
    "SELECT COALESCE(MAX(sequence),0) FROM events WHERE sequence<=(SELECT "
    "COALESCE(MAX(sequence),0)-? FROM events) OR created<unixepoch()-2592000";
constexpr std::string_view kPrunePointIndexed =
    "SELECT CASE WHEN EXISTS(SELECT 1 FROM events INDEXED BY events_created_retention WHERE "
    "created<unixepoch()-2592000) THEN (SELECT COALESCE(MAX(sequence),0) FROM events WHERE "
    "sequence<=(SELECT COALESCE(MAX(sequence),0)-?1 FROM events) OR created<unixepoch()-2592000) "
    "ELSE (SELECT COALESCE(MAX(sequence),0) FROM events WHERE sequence<=(SELECT "
    "COALESCE(MAX(sequence),0)-?1 FROM events)) END";

// Optional tables.
constexpr std::string_view kHasRouterConnectionProfiles =
    "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND "
    "name='router_connection_profiles')";
constexpr std::string_view kHasAudioIoEndpoints =
    "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='audio_io_endpoints')";

constexpr std::size_t kMaxTestRequestIdBytes = 160;

// ---------------------------------------------------------------------------------------
// Small helpers

std::unexpected<IoError> sql_io_failure(const SqliteError& error) {
  return std::unexpected(error.to_io_error());
}

std::unexpected<IoError> kind_failure(IoErrorKind kind, std::string_view message) {
  return std::unexpected(IoError(kind, std::string(message)));
}

IoResult<void> execute(SqliteConnection& connection, std::string_view sql) {
  auto done = connection.execute(sql);
  if (!done) return sql_io_failure(done.error());
  return {};
}

IoResult<SqliteStatement> prepare(SqliteConnection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return sql_io_failure(statement.error());
  return std::move(*statement);
}

// Runs a statement whose parameters are all the same 64-bit value.
IoResult<void> run_with(SqliteConnection& connection, std::string_view sql, std::int64_t value) {
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_int64(1, value); !bound) return sql_io_failure(bound.error());
  if (auto ran = statement->run(); !ran) return sql_io_failure(ran.error());
  return {};
}

// The first column of the first row as an integer; nothing when there is no row.
SqlResult<std::optional<std::int64_t>> query_int64(SqliteConnection& connection,
                                                   std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return common::sql_failure(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return common::sql_failure(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(statement->column_int64(0));
}

// A meta counter read the forgiving way: a missing row, a negative value or an error give 0.
std::uint64_t read_counter(SqliteConnection& connection, std::string_view sql) {
  auto value = query_int64(connection, sql);
  if (!value || !value->has_value() || **value < 0) return 0;
  return static_cast<std::uint64_t>(**value);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The journal mode SQLite answers to a journal_mode PRAGMA.
IoResult<std::string> journal_mode_answer(SqliteConnection& connection, std::string_view pragma) {
  auto statement = prepare(connection, pragma);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return sql_io_failure(row.error());
  if (!*row) return std::string();
  return std::string(statement->column_text(0).value_or(""));
}

// ---------------------------------------------------------------------------------------
// Tables of the other owners

IoResult<void> create_notification_tables(SqliteConnection& connection) {
  auto notification_failure = [](const SqliteError& error) {
    return std::unexpected(SqliteError(error.extended_code(),
                                       std::string(kNotificationPersistence) + error.message(),
                                       error.system_errno())
                               .to_io_error());
  };
  if (auto done = connection.execute(kNotificationTables); !done) {
    return notification_failure(done.error());
  }
  for (const ColumnMigration& migration : kNotificationMigrations) {
    auto statement = connection.prepare(migration.table_info);
    if (!statement) return notification_failure(statement.error());
    bool present = false;
    for (;;) {
      auto row = statement->step();
      if (!row) return notification_failure(row.error());
      if (!*row) break;
      if (statement->column_text(1) == migration.column) present = true;
    }
    if (present) continue;
    if (auto added = connection.execute(migration.add); !added) {
      return notification_failure(added.error());
    }
  }
  return {};
}

IoResult<void> load_pending_archive_operations(Store& store) {
  auto statement = prepare(store.connection, kLoadPendingArchiveOperations);
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return sql_io_failure(row.error());
    if (!*row) return {};
    store.pending_archive_operations.emplace_back(statement->column_text(0).value_or(""));
  }
}

IoResult<std::string> read_identity(SqliteConnection& connection) {
  auto statement = prepare(connection, kReadIdentity);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return sql_io_failure(row.error());
  const auto value = *row ? statement->column_text(0) : std::nullopt;
  if (!value) return kind_failure(IoErrorKind::InvalidData, kIdentityMissing);
  return std::string(*value);
}

IoResult<void> count_unclean_stop(SqliteConnection& connection) {
  auto marker = query_int64(connection, kReadCleanShutdown);
  if (!marker) return sql_io_failure(marker.error());
  if (marker->has_value() && **marker == 0) {
    if (auto counted = execute(connection, sql::kCountHistoryGap); !counted) return counted;
  }
  return execute(connection, kClearCleanShutdown);
}

// Deletes events and their origins through d and raises pruned_through to d.
IoResult<void> delete_through(SqliteConnection& connection, std::int64_t d) {
  if (auto done = run_with(connection, sql::kDeleteEventsThrough, d); !done) return done;
  if (auto done = run_with(connection, sql::kDeleteOriginsThrough, d); !done) return done;
  return run_with(connection, sql::kRaisePrunedThrough, d);
}

// ---------------------------------------------------------------------------------------
// Durable flags

// The stored flag of a PTP packet alarm kind, or nothing when it has no row; a value outside
// 0 to 2 fails.
IoResult<std::optional<std::int64_t>> read_ptp_packet_flag(SqliteConnection& connection,
                                                           std::string_view kind) {
  auto statement = prepare(connection, kReadMetaValue);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string key = std::string(sql::kPtpPacketAlarmPrefix) + std::string(kind);
  if (auto bound = statement->bind_text(1, key); !bound) return sql_io_failure(bound.error());
  auto row = statement->step();
  if (!row) return sql_io_failure(row.error());
  if (!*row) return std::optional<std::int64_t>();
  const std::int64_t value = statement->column_int64(0);
  if (statement->column_type(0) != common::SqliteType::Integer || value < 0 || value > 2) {
    return kind_failure(IoErrorKind::InvalidData,
                        std::string(kInvalidDurablePtpAlarm) + std::string(kind));
  }
  return std::optional<std::int64_t>(value);
}

// ---------------------------------------------------------------------------------------
// CSV

// The text of a member for a base cell: empty when missing or null, a string as itself, any
// other value as its compact JSON.
std::string member_text(const nlohmann::json& event, std::string_view name) {
  if (!event.is_object()) return {};
  const auto it = event.find(name);
  if (it == event.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return common::dump_json_value(*it);
}

bool has_programme(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  const auto it = event.find("programme");
  return it != event.end() && !it->is_null();
}

// A path that names a database file, rather than an in-memory or anonymous temporary database
// or a URI.
bool is_database_file_path(std::string_view path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// A database file path split into its directory, resolved to a path without links, and its
// own name as given.
struct DatabaseFileName {
  std::string directory;
  std::string name;
  std::string path() const { return directory + (directory.ends_with('/') ? "" : "/") + name; }
};

IoResult<DatabaseFileName> resolve_database_file(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr)
    return std::unexpected(IoError::last_os_error());
  return DatabaseFileName{resolved, slash == std::string::npos ? path : path.substr(slash + 1)};
}

// Creates the database file private to the user (0600 from the first byte, synced with its
// directory) unless it exists, and refuses a name that holds anything but a regular file: a
// link, even a dangling one, would put the history outside the directory, and a FIFO or device
// would hold the open. Gives the path SQLite then opens with links refused.
IoResult<std::string> prepare_database_file(const std::string& path) {
  auto file = resolve_database_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  common::UniqueFd directory(::open(file->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(IoError::last_os_error());
  common::UniqueFd created(::openat(directory.get(), file->name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created) {
    // The creation mode passed through the umask; the file is exactly 0600.
    if (::fchmod(created.get(), 0600) != 0) return std::unexpected(IoError::last_os_error());
    if (auto synced = common::sync_file(created.get()); !synced)
      return std::unexpected(std::move(synced.error()));
    if (auto synced = common::sync_directory_done(directory.get()); !synced)
      return std::unexpected(std::move(synced.error()));
    return file->path();
  }
  // O_EXCL fails on any existing name, a link included, without following it.
  if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
  struct stat status {};
  if (::fstatat(directory.get(), file->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(status.st_mode))
    return kind_failure(IoErrorKind::Other, file->name + std::string(kDatabaseFileNotRegular));
  return file->path();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Opening

IoResult<void> apply_storage_durability_policy(bool explicit_in_memory,
                                               SqliteConnection& connection) {
  if (explicit_in_memory) {
    const auto name = connection.database_filename("main");
    if (!name || !name->empty())
      return kind_failure(IoErrorKind::InvalidInput, kMemoryPolicyMisuse);
  }
  auto mode =
      journal_mode_answer(connection, explicit_in_memory ? kJournalModeMemory : kJournalModeDelete);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (!equals_ignoring_ascii_case(*mode, explicit_in_memory ? "memory" : "delete")) {
    return kind_failure(IoErrorKind::Unsupported, kJournalModeRefused);
  }
  if (auto set = execute(connection, explicit_in_memory ? kMemorySync : kFileSync); !set) {
    return set;
  }
  auto level = query_int64(connection, "PRAGMA synchronous");
  if (!level) return sql_io_failure(level.error());
  const std::int64_t wanted = explicit_in_memory ? 2 : 3;
  if (!level->has_value() || **level != wanted) {
    return kind_failure(IoErrorKind::Unsupported, kSynchronousRefused);
  }
  return {};
}

IoResult<RetentionIndex> check_events_retention_index(SqliteConnection& connection) {
  auto identity = prepare(connection, kRetentionIndexIdentity);
  if (!identity) return std::unexpected(std::move(identity.error()));
  bool found = false;
  // Triggers have their own name space, so more than one object may carry the name; every
  // one of them must be the index.
  for (;;) {
    auto row = identity->step();
    if (!row) return sql_io_failure(row.error());
    if (!*row) break;
    found = true;
    if (identity->column_text(0) != "index" || identity->column_text(1) != "events" ||
        identity->column_text(2) != kRetentionIndexSql) {
      return kind_failure(IoErrorKind::InvalidData, kRetentionIdentityMismatch);
    }
  }
  if (!found) return RetentionIndex::Absent;
  auto columns = prepare(connection, kRetentionIndexColumns);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = columns->step();
    if (!row) return sql_io_failure(row.error());
    if (!*row) break;
    names.emplace_back(columns->column_text(2).value_or(""));
  }
  if (names.size() != 1 || names.front() != "created") {
    return kind_failure(IoErrorKind::InvalidData, kRetentionColumnsMismatch);
  }
  return RetentionIndex::Present;
}

IoResult<void> ensure_events_retention_index(SqliteConnection& connection) {
  auto transaction = SqliteTransaction::begin(connection);
  if (!transaction) return sql_io_failure(transaction.error());
  auto state = check_events_retention_index(connection);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == RetentionIndex::Absent) {
    if (auto created = execute(connection, kRetentionIndexSql); !created) return created;
    state = check_events_retention_index(connection);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == RetentionIndex::Absent) {
      return kind_failure(IoErrorKind::Other, kRetentionAbsentAfterCreation);
    }
  }
  if (auto committed = transaction->commit(); !committed) return sql_io_failure(committed.error());
  return {};
}

IoResult<SqliteConnection> open_database_file(const std::string& path,
                                              common::SqliteOpenMode mode) {
  std::string database_path = path;
  auto links = common::SqliteLinks::Follow;
  if (is_database_file_path(path)) {
    auto file = resolve_database_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    database_path = file->path();
    links = common::SqliteLinks::Refuse;
  }
  auto opened = SqliteConnection::open(database_path, mode, links);
  if (!opened) return sql_io_failure(opened.error());
  return std::move(*opened);
}

IoResult<Store> open_event_store(const std::string& path, const OwnerSteps& owners) {
  if (auto pinned = common::check_sqlite_runtime(); !pinned) {
    return kind_failure(IoErrorKind::Unsupported, pinned.error());
  }
  std::string database_path = path;
  auto links = common::SqliteLinks::Follow;
  if (is_database_file_path(path)) {
    auto prepared = prepare_database_file(path);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    database_path = std::move(*prepared);
    links = common::SqliteLinks::Refuse;
  }
  auto opened =
      SqliteConnection::open(database_path, common::SqliteOpenMode::ReadWriteCreate, links);
  if (!opened) return sql_io_failure(opened.error());
  SqliteConnection connection = std::move(*opened);
  if (auto set = connection.set_busy_timeout(kBusyTimeout); !set)
    return sql_io_failure(set.error());

  // Only an anonymous database whose journal lives in memory is an explicit in-memory one; an
  // anonymous temporary file is a file database.
  bool in_memory = false;
  if (const auto name = connection.database_filename("main"); name && name->empty()) {
    auto mode = journal_mode_answer(connection, "PRAGMA journal_mode");
    if (!mode) return std::unexpected(std::move(mode.error()));
    in_memory = *mode == "memory";
  }

  if (auto set = execute(connection, kStorageLimits); !set) return std::unexpected(set.error());
  if (auto set = apply_storage_durability_policy(in_memory, connection); !set) {
    return std::unexpected(set.error());
  }
  if (auto made = execute(connection, kCoreTables); !made) return std::unexpected(made.error());
  if (auto made = ensure_events_retention_index(connection); !made) {
    return std::unexpected(made.error());
  }
  for (std::string_view sql : {kEditableConfigTable, kConfigRetirementsTable, kEventOriginsTable}) {
    if (auto made = execute(connection, sql); !made) return std::unexpected(made.error());
  }

  // The owners' tables, in their fixed order.
  if (auto made = store::create_node_roles_table(connection); !made) {
    return kind_failure(IoErrorKind::Other, node_roles::role_error_message(made.error()));
  }
  if (auto made = create_notification_tables(connection); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = execute(connection, kRecordingLossTables); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = execute(connection, kArchiveOperationsTable); !made) {
    return std::unexpected(made.error());
  }
  if (owners.fleet_tables) {
    if (auto made = owners.fleet_tables(connection); !made) return std::unexpected(made.error());
  }
  if (owners.cloud_setup) {
    if (auto made = owners.cloud_setup(connection); !made) {
      common::write_stderr_line(kCloudSetupUnavailable);
    }
  }

  if (auto made = execute(connection, kIdentityTable); !made) {
    return std::unexpected(made.error());
  }
  auto identity = read_identity(connection);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto counted = count_unclean_stop(connection); !counted) {
    return std::unexpected(counted.error());
  }

  Store store{std::move(connection), std::move(*identity), in_memory, {}};
  if (auto loaded = load_pending_archive_operations(store); !loaded) {
    return std::unexpected(loaded.error());
  }
  if (auto pruned = prune_history(store.connection); !pruned) {
    return std::unexpected(pruned.error());
  }
  return store;
}

// ---------------------------------------------------------------------------------------
// Counters and markers

std::uint64_t max_event_sequence(SqliteConnection& connection) {
  return read_counter(connection, kMaxEventSequence);
}

std::uint64_t read_lost_event_count(SqliteConnection& connection) {
  return read_counter(connection, kReadLostEventCount);
}

std::uint64_t read_history_gap_count(SqliteConnection& connection) {
  return read_counter(connection, kReadHistoryGapCount);
}

IoResult<void> mark_clean_shutdown(SqliteConnection& connection) {
  return execute(connection, kMarkCleanShutdown);
}

// ---------------------------------------------------------------------------------------
// History

IoResult<nlohmann::json> read_events_after(Store& store, std::uint64_t after, std::uint64_t limit) {
  auto pruned = query_int64(store.connection, kReadPrunedThrough);
  if (!pruned) return sql_io_failure(pruned.error());
  const std::int64_t pruned_through = pruned->value_or(0);
  const std::uint64_t pruned_floor =
      pruned_through < 0 ? 0 : static_cast<std::uint64_t>(pruned_through);
  const std::uint64_t high_water = max_event_sequence(store.connection);

  // A client ahead of this database (it was replaced) starts again from its oldest event.
  const bool ahead = after > high_water;
  const bool gap = ahead || after < pruned_floor;
  // high_water fits a signed value, and so does after when it is not ahead.
  const std::int64_t bound = ahead ? 0 : static_cast<std::int64_t>(after);
  const std::uint64_t page_size = std::min(limit, kMaxHistoryPage);

  auto statement = prepare(store.connection, kReadEventsAfter);
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (auto bound_ok : {statement->bind_text(1, store.database_id), statement->bind_int64(2, bound),
                        statement->bind_int64(3, static_cast<std::int64_t>(page_size))}) {
    if (!bound_ok) return sql_io_failure(bound_ok.error());
  }

  std::uint64_t next_sequence = gap ? pruned_floor : after;
  nlohmann::json events = nlohmann::json::array();
  for (;;) {
    auto row = statement->step();
    if (!row) return sql_io_failure(row.error());
    if (!*row) break;
    const std::int64_t sequence = statement->column_int64(0);
    auto event = common::parse_json_value(statement->column_text(2).value_or(""));
    if (!event) return kind_failure(IoErrorKind::InvalidData, event.error());
    if (!event->is_object()) return kind_failure(IoErrorKind::InvalidData, kPayloadNotObject);
    (*event)["sequence"] = sequence;
    (*event)["event_id"] = fmt::format("{}:{}", statement->column_text(3).value_or(""), sequence);
    (*event)["utc"] = std::string(statement->column_text(1).value_or(""));
    events.push_back(std::move(*event));
    next_sequence = static_cast<std::uint64_t>(sequence);
  }

  nlohmann::json page = nlohmann::json::object();
  page["events"] = std::move(events);
  page["next_sequence"] = next_sequence;
  page["history_gap"] = gap;
  page["pruned_through"] = pruned_through;
  page["database_id"] = store.database_id;
  return page;
}

IoResult<void> prune_history(SqliteConnection& connection) {
  auto transaction = SqliteTransaction::begin(connection);
  if (!transaction) return sql_io_failure(transaction.error());
  if (auto done = execute(connection, kPruneArchiveOperations); !done) return done;
  auto statement = prepare(connection, kPrunePointScan);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_int64(1, kRetainedEvents); !bound)
    return sql_io_failure(bound.error());
  auto row = statement->step();
  if (!row) return sql_io_failure(row.error());
  const std::int64_t through = *row ? statement->column_int64(0) : 0;
  statement->reset();
  if (auto done = delete_through(connection, through); !done) return done;
  if (auto committed = transaction->commit(); !committed) return sql_io_failure(committed.error());
  return {};
}

IoResult<std::int64_t> prune_point(SqliteConnection& connection) {
  auto statement = prepare(connection, kPrunePointIndexed);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_int64(1, kRetainedEvents); !bound)
    return sql_io_failure(bound.error());
  auto row = statement->step();
  if (!row) return sql_io_failure(row.error());
  return *row ? statement->column_int64(0) : 0;
}

IoResult<nlohmann::json> record_notification_test(Store& store, std::string_view destination,
                                                  std::string_view request_id,
                                                  std::uint64_t monotonic_ns,
                                                  const NotificationTestPort& port) {
  bool valid = !request_id.empty() && request_id.size() <= kMaxTestRequestIdBytes;
  for (char c : request_id) valid = valid && c >= 0x21 && c <= 0x7E;
  if (!valid) return kind_failure(IoErrorKind::InvalidInput, kInvalidTestRequestId);
  if (!port.serialize_event || !port.queue_test) {
    return kind_failure(IoErrorKind::Unsupported, kOutboxUnavailable);
  }

  NotificationTestEvent event{
      .source_id = "system",
      .kind = "notification_test",
      .state = "requested",
      .message =
          fmt::format("{}{}{}{}", kTestMessageHead, destination, kTestMessageRequest, request_id),
      .monotonic_ns = monotonic_ns,
  };
  auto payload = port.serialize_event(event);
  if (!payload) return kind_failure(IoErrorKind::InvalidData, payload.error());

  auto transaction = SqliteTransaction::begin(store.connection);
  if (!transaction) return sql_io_failure(transaction.error());
  auto insert = prepare(store.connection, sql::kInsertEvent);
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto bound = insert->bind_text(1, *payload); !bound) return sql_io_failure(bound.error());
  if (auto ran = insert->run(); !ran) return sql_io_failure(ran.error());
  const std::int64_t sequence = store.connection.last_insert_rowid();
  const std::string event_id = fmt::format("{}:{}", store.database_id, sequence);
  auto job_id =
      port.queue_test(store, destination, event_id, monotonic_ns, common::wall_clock_unix_ms());
  if (!job_id) return kind_failure(IoErrorKind::Other, job_id.error());
  if (auto committed = transaction->commit(); !committed) return sql_io_failure(committed.error());

  nlohmann::json reply = nlohmann::json::object();
  reply["queued"] = true;
  reply["test"] = true;
  reply["job_id"] = *job_id;
  reply["event_id"] = event_id;
  reply["sequence"] = sequence;
  reply["request_id"] = std::string(request_id);
  return reply;
}

// ---------------------------------------------------------------------------------------
// Durable PTP alarm flags

IoResult<std::vector<std::string>> read_durable_ptp_alarm(SqliteConnection& connection) {
  std::vector<std::string> kinds;
  for (std::string_view kind : {kPtpCaptureFailure, kPtpNoObservation}) {
    auto flag = read_ptp_packet_flag(connection, kind);
    if (!flag) return std::unexpected(std::move(flag.error()));
    if (flag->value_or(0) != 0) kinds.emplace_back(kind);
  }
  return kinds;
}

IoResult<std::vector<std::string>> read_acknowledged_ptp_alarms(SqliteConnection& connection) {
  auto active = read_durable_ptp_alarm(connection);
  if (!active) return active;
  std::vector<std::string> acknowledged;
  for (const std::string& kind : *active) {
    auto flag = read_ptp_packet_flag(connection, kind);
    if (!flag) return std::unexpected(std::move(flag.error()));
    if (!flag->has_value()) {
      return kind_failure(IoErrorKind::InvalidData, std::string(kMissingDurablePtpAlarm) + kind);
    }
    if (**flag == 2) acknowledged.push_back(kind);
  }
  return acknowledged;
}

IoResult<bool> read_storage_health_alarm(SqliteConnection& connection) {
  auto statement = prepare(connection, kReadStorageHealthAlarm);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return sql_io_failure(row.error());
  if (!*row) return false;
  // A value of another type is a damaged row, never "inactive".
  if (const common::SqliteType type = statement->column_type(0);
      type != common::SqliteType::Integer) {
    return kind_failure(IoErrorKind::InvalidData,
                        std::string(kStorageHealthAlarmType) +
                            std::string(kStoredValueTypeNames[static_cast<std::size_t>(type)]) +
                            std::string(kStorageHealthAlarmTypeTail));
  }
  const std::int64_t value = statement->column_int64(0);
  if (value != 0 && value != 1)
    return kind_failure(IoErrorKind::InvalidData, kInvalidStorageHealthAlarm);
  return value == 1;
}

AlarmEventFacts alarm_event_facts(const nlohmann::json& event) {
  if (!event.is_object()) return {};
  const auto text = [&event](std::string_view key) -> std::optional<std::string_view> {
    const auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  const auto has = [&event](std::string_view key) {
    const auto it = event.find(key);
    return it != event.end() && !it->is_null();
  };
  return AlarmEventFacts{
      .source_id = text("source_id").value_or(std::string_view()),
      .kind = text("kind").value_or(std::string_view()),
      .state = text("state").value_or(std::string_view()),
      .alarm_id = text("alarm_id"),
      .previous_state = text("previous_state"),
      .has_channel = has("channel"),
      .has_audio_anchor = has("audio_anchor"),
      .has_programme = has("programme"),
      .has_software = has("software"),
  };
}

bool is_system_ptp_alarm(const AlarmEventFacts& event) {
  return event.source_id == "system" &&
         (event.kind == "ptp_lost_sync" || event.kind == "ptp_offset" ||
          event.kind == "ptp_stale") &&
         event.alarm_id == event.kind;
}

std::optional<std::int64_t> ptp_alarm_code(std::string_view kind) {
  if (kind == "ptp_stale") return 1;
  if (kind == "ptp_offset") return 2;
  if (kind == "ptp_lost_sync") return 3;
  return std::nullopt;
}

bool is_ptp_packet_alarm_acknowledgement(const AlarmEventFacts& event) {
  return event.source_id == "system" && !event.has_channel && !event.has_audio_anchor &&
         !event.has_programme && !event.has_software && event.kind == "acknowledged" &&
         (event.alarm_id == kPtpNoObservation || event.alarm_id == kPtpCaptureFailure) &&
         event.state == "active" && event.previous_state == "active";
}

// ---------------------------------------------------------------------------------------
// CSV

std::string csv_cell(std::string_view text) {
  std::string cell;
  cell.reserve(text.size() + 3);
  cell.push_back('"');
  // A spreadsheet reads a cell starting with one of these as a formula. Each is ASCII, so
  // the first byte decides; the first character of any longer scalar is never one of them.
  if (!text.empty()) {
    const char first = text.front();
    if (first == '+' || first == '-' || first == '=' || first == '@' || first == '\t' ||
        first == '\r') {
      cell.push_back('\'');
    }
  }
  for (char c : text) {
    if (c == '"') cell.push_back('"');
    cell.push_back(c);
  }
  cell.push_back('"');
  return cell;
}

std::string export_history_csv(const nlohmann::json& page) {
  const nlohmann::json* events = nullptr;
  if (page.is_object()) {
    const auto it = page.find("events");
    if (it != page.end() && it->is_array()) events = &*it;
  }
  if (events == nullptr) return std::string(kCsvHeader);

  bool with_programme = false;
  for (const nlohmann::json& event : *events)
    with_programme = with_programme || has_programme(event);

  std::string out(with_programme ? kCsvHeaderWithProgramme : kCsvHeader);
  constexpr std::array<std::string_view, 7> kColumns = {"sequence", "utc",   "source_id", "kind",
                                                        "channel",  "state", "message"};
  for (const nlohmann::json& event : *events) {
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += csv_cell(member_text(event, kColumns[i]));
    }
    if (with_programme) {
      out.push_back(',');
      out += csv_cell(has_programme(event) ? common::dump_json_value(event.at("programme")) : "");
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace persistence

namespace persistence {

namespace {

common::SqlResult<bool> table_exists(common::SqliteConnection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return common::sql_failure(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return common::sql_failure(std::move(row.error()));
  return *row && statement->column_int64(0) != 0;
}

}  // namespace

common::SqlResult<bool> has_router_connection_profiles_table(common::SqliteConnection& connection) {
  return table_exists(connection, persistence::kHasRouterConnectionProfiles);
}

common::SqlResult<bool> has_audio_io_endpoints_table(common::SqliteConnection& connection) {
  return table_exists(connection, persistence::kHasAudioIoEndpoints);
}

}  // namespace persistence
