// The events database: schema, durability, unclean-stop counting, history pages, pruning,
// notification test events, durable PTP flags and the CSV download. The sqlite3 command line
// and Python's csv module check the results from outside.
#include "persistence/db.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace persistence {
namespace {

using common::IoErrorKind;
using common::SqliteConnection;
using nlohmann::json;

using test_support::TempDir;

using CommandResult = test_support::ProgramOutput;
using test_support::run_program;

bool have_program(const std::string& name) {
  return run_program({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

std::string sqlite_cli(const std::string& path, const std::string& command) {
  CommandResult r = run_program({"sqlite3", path, command});
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

std::optional<std::int64_t> query_int(SqliteConnection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement) return std::nullopt;
  auto row = statement->step();
  EXPECT_TRUE(row.has_value()) << sql;
  if (!row || !*row || statement->column_type(0) == common::SqliteType::Null) return std::nullopt;
  return statement->column_int64(0);
}

std::optional<std::int64_t> meta(SqliteConnection& db, const std::string& key) {
  auto statement = db.prepare("SELECT value FROM meta WHERE key=?");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_text(1, key));
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->column_int64(0);
}

void set_meta(SqliteConnection& db, const std::string& key, std::int64_t value) {
  auto statement = db.prepare(
      "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind_text(1, key));
  ASSERT_TRUE(statement->bind_int64(2, value));
  ASSERT_TRUE(statement->run());
}

void exec(SqliteConnection& db, std::string_view sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// Appends an event the way the history writers do.
std::int64_t insert_event(SqliteConnection& db, std::string_view payload) {
  auto statement =
      db.prepare("INSERT INTO events(utc,payload) VALUES(strftime('%Y-%m-%dT%H:%M:%fZ','now'),?)");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_text(1, payload));
  EXPECT_TRUE(statement->run());
  return db.last_insert_rowid();
}

void insert_events(SqliteConnection& db, int count) {
  auto transaction = common::SqliteTransaction::begin(db);
  ASSERT_TRUE(transaction.has_value());
  for (int i = 0; i < count; ++i) insert_event(db, R"({"kind":"k"})");
  ASSERT_TRUE(transaction->commit());
}

void age_events_through(SqliteConnection& db, std::int64_t sequence) {
  auto statement = db.prepare("UPDATE events SET created=unixepoch()-2592001 WHERE sequence<=?");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind_int64(1, sequence));
  ASSERT_TRUE(statement->run());
}

class EventStoreTest : public ::testing::Test {
 protected:
  Store open(const OwnerSteps& owners = {}) {
    auto opened = open_event_store(path_, owners);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    return std::move(*opened);
  }

  TempDir dir_;
  std::string path_ = dir_ / "events.sqlite3";
};

// ---------------------------------------------------------------------------------------
// Opening, schema and durability

const char* const kExpectedSchema =
    "CREATE TABLE events(sequence INTEGER PRIMARY KEY AUTOINCREMENT,utc TEXT NOT NULL,created "
    "INTEGER NOT NULL DEFAULT(unixepoch()),payload TEXT NOT NULL);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE state(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL);\n"
    "CREATE TABLE meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL);\n"
    "CREATE INDEX events_created_retention ON events(created);\n"
    "CREATE TABLE editable_config(id INTEGER PRIMARY KEY CHECK(id=1),schema_version INTEGER NOT "
    "NULL CHECK(schema_version=1),revision INTEGER NOT NULL CHECK(revision>=1),audit_sequence "
    "INTEGER NOT NULL CHECK(audit_sequence>=0),payload TEXT NOT NULL CHECK(length(CAST(payload AS "
    "BLOB))<=262144) );\n"
    "CREATE TABLE config_retirements(alarm_id TEXT PRIMARY KEY CHECK(length(alarm_id)<=96),"
    "revision INTEGER NOT NULL CHECK(revision>=2));\n"
    "CREATE TABLE event_origins(sequence INTEGER PRIMARY KEY,namespace TEXT NOT NULL);\n"
    "CREATE TABLE node_roles(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL "
    "CHECK(length(CAST(payload AS BLOB))<=2048));\n"
    "CREATE TABLE notification_jobs(id TEXT PRIMARY KEY,destination TEXT NOT NULL,transport TEXT "
    "NOT NULL,payload TEXT NOT NULL,created_ms INTEGER NOT NULL,expires_ms INTEGER NOT "
    "NULL,due_ns INTEGER NOT NULL,boot_id TEXT NOT NULL,status TEXT NOT NULL DEFAULT "
    "'pending',attempt INTEGER NOT NULL DEFAULT 0,last_attempt_ms INTEGER,result_code "
    "INTEGER,error TEXT,retryable INTEGER NOT NULL DEFAULT 1,destination_fingerprint TEXT NOT "
    "NULL DEFAULT '',administratively_retired INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX notification_due ON notification_jobs(destination,status,due_ns);\n"
    "CREATE TABLE notification_incidents(id TEXT PRIMARY KEY,group_key TEXT NOT NULL,payload "
    "TEXT NOT NULL,closed INTEGER NOT NULL DEFAULT 0,created_ms INTEGER NOT "
    "NULL,destination_bindings TEXT NOT NULL DEFAULT '{}');\n"
    "CREATE TABLE notification_audio_anchors(incident_id TEXT NOT NULL,alarm_id TEXT NOT "
    "NULL,source_id TEXT NOT NULL,body TEXT,collection_state TEXT NOT NULL DEFAULT "
    "'pending',PRIMARY KEY(incident_id,alarm_id));\n"
    "CREATE TRIGGER notification_audio_anchor_cleanup AFTER DELETE ON notification_incidents "
    "BEGIN DELETE FROM notification_audio_anchors WHERE incident_id=OLD.id AND "
    "collection_state='finished'; END;\n"
    "CREATE TRIGGER notification_restored_anchor_cleanup AFTER DELETE ON notification_incidents "
    "BEGIN DELETE FROM notification_audio_anchors WHERE incident_id=OLD.id AND "
    "collection_state='restore_suspended'; END;\n"
    "CREATE TABLE notification_meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL);\n"
    "CREATE TABLE recording_loss(sequence INTEGER PRIMARY KEY AUTOINCREMENT,record_id TEXT NOT "
    "NULL UNIQUE,payload TEXT NOT NULL CHECK(length(payload)<=2048),observed_unix_ms INTEGER NOT "
    "NULL);\n"
    "CREATE TABLE recording_loss_totals(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT "
    "NULL);\n"
    "CREATE TABLE recording_session(id INTEGER PRIMARY KEY CHECK(id=1),session TEXT NOT "
    "NULL,clean INTEGER NOT NULL CHECK(clean IN(0,1)));\n"
    "CREATE TABLE archive_operations(id TEXT PRIMARY KEY, state TEXT NOT NULL, payload TEXT NOT "
    "NULL, created INTEGER NOT NULL DEFAULT(unixepoch()));\n"
    "CREATE TABLE identity(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL);\n";

TEST_F(EventStoreTest, NewFileHasTheExactSchemaAndInitialState) {
  Store store = open();
  EXPECT_FALSE(store.in_memory);
  EXPECT_TRUE(common::is_lower_hex_32(store.database_id)) << store.database_id;

  const std::vector<std::pair<std::string, std::int64_t>> initial = {
      {"pruned_through", 0}, {"history_gap_count", 0},       {"lost_event_count", 0},
      {"clean_shutdown", 0}, {"config_retirement_floor", 0}, {"config_retirement_compactions", 0},
  };
  for (const auto& [key, value] : initial) EXPECT_EQ(meta(store.connection, key), value) << key;
  EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM meta"), 6);
  EXPECT_EQ(check_events_retention_index(store.connection), RetentionIndex::Present);
  EXPECT_TRUE(store.pending_archive_operations.empty());

  auto statement = store.connection.prepare("SELECT payload FROM recording_loss_totals");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(statement->column_text(0),
            R"({"known_frames":"0","known_observations":"0","unknown_observations":"0",)"
            R"("incomplete_sessions":"0","pruned_records":"0","pruned_through":"0",)"
            R"("counter_saturated":false})");
  EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM notification_meta"), 6);

  if (!have_program("sqlite3")) GTEST_SKIP() << "the sqlite3 command line is not installed";
  EXPECT_EQ(sqlite_cli(path_, ".schema"), kExpectedSchema);
  EXPECT_EQ(sqlite_cli(path_, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(sqlite_cli(path_, "PRAGMA page_size"), "4096\n");
  EXPECT_EQ(sqlite_cli(path_, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite_cli(path_, "SELECT value FROM identity"), store.database_id + "\n");
}

TEST_F(EventStoreTest, ReopeningRepeatsTheSchemaStepsHarmlessly) {
  std::string identity;
  {
    Store store = open();
    identity = store.database_id;
    insert_event(store.connection, R"({"kind":"k"})");
  }
  for (int i = 0; i < 3; ++i) {
    Store store = open();
    EXPECT_EQ(store.database_id, identity);
    EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), 1);
    EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM identity"), 1);
  }
  if (!have_program("sqlite3")) GTEST_SKIP() << "the sqlite3 command line is not installed";
  EXPECT_EQ(sqlite_cli(path_, ".schema"), kExpectedSchema);
}

// A run of server lives: each opens the file, then stops cleanly or crashes.
TEST_F(EventStoreTest, UncleanStopsCountOneGapEach) {
  struct Run {
    std::int64_t gaps_after_open;
    bool stops_cleanly;
  };
  const Run runs[] = {
      {0, true},   // new file: the marker starts at 1
      {0, false},  // after a clean stop
      {1, false},  // after a crash
      {2, true},   // after a second crash in a row
      {2, false},  // after a clean stop
      {3, true},  {3, true},
  };
  std::string identity;
  for (const Run& run : runs) {
    Store store = open();
    if (identity.empty()) identity = store.database_id;
    EXPECT_EQ(store.database_id, identity);
    EXPECT_EQ(meta(store.connection, "history_gap_count"), run.gaps_after_open);
    EXPECT_EQ(read_history_gap_count(store.connection),
              static_cast<std::uint64_t>(run.gaps_after_open));
    EXPECT_EQ(meta(store.connection, "clean_shutdown"), 0);
    if (run.stops_cleanly) {
      ASSERT_TRUE(mark_clean_shutdown(store.connection));
      EXPECT_EQ(meta(store.connection, "clean_shutdown"), 1);
    }
  }
}

// A process killed while it holds the database: the reopen counts exactly one gap, keeps the
// committed events, rolls the open transaction back, and the file checks clean.
TEST_F(EventStoreTest, KilledWriterLeavesOneGapAndAConsistentFile) {
  {
    Store store = open();
    ASSERT_TRUE(mark_clean_shutdown(store.connection));
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto store = open_event_store(path_);
    if (!store) ::_exit(2);
    for (int i = 0; i < 3; ++i) insert_event(store->connection, R"({"kind":"committed"})");
    if (!store->connection.execute("BEGIN IMMEDIATE")) ::_exit(3);
    for (int i = 0; i < 50; ++i) insert_event(store->connection, R"({"kind":"in_flight"})");
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The killed writer left its rollback journal behind.
  EXPECT_TRUE(std::filesystem::exists(path_ + "-journal"));
  {
    Store store = open();
    EXPECT_EQ(meta(store.connection, "history_gap_count"), 1);
    EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), 3);
    EXPECT_EQ(
        query_int(store.connection, "SELECT count(*) FROM events WHERE payload LIKE '%in_flight%'"),
        0);
    ASSERT_TRUE(mark_clean_shutdown(store.connection));
  }
  {
    Store store = open();
    EXPECT_EQ(meta(store.connection, "history_gap_count"), 1);
  }
  if (!have_program("sqlite3")) GTEST_SKIP() << "the sqlite3 command line is not installed";
  EXPECT_EQ(sqlite_cli(path_, "PRAGMA integrity_check"), "ok\n");
}

TEST(EventStoreDurability, ModesOfFileAndInMemoryDatabases) {
  TempDir dir;
  struct Case {
    std::string path;
    bool in_memory;
    std::string journal_mode;
    std::int64_t synchronous;
  };
  const Case cases[] = {
      {dir / "events.sqlite3", false, "delete", 3},
      {":memory:", true, "memory", 2},
      {"file::memory:", true, "memory", 2},
      {"", false, "delete", 3},  // anonymous temporary file
  };
  for (const Case& c : cases) {
    auto store = open_event_store(c.path);
    ASSERT_TRUE(store.has_value()) << c.path << ": " << store.error().message();
    EXPECT_EQ(store->in_memory, c.in_memory) << c.path;
    auto mode = store->connection.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value());
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), c.journal_mode) << c.path;
    EXPECT_EQ(query_int(store->connection, "PRAGMA synchronous"), c.synchronous) << c.path;
    EXPECT_EQ(query_int(store->connection, "PRAGMA page_size"), 4096) << c.path;
    EXPECT_EQ(query_int(store->connection, "PRAGMA max_page_count"), 16384) << c.path;
    EXPECT_EQ(query_int(store->connection, "PRAGMA journal_size_limit"), 1048576) << c.path;
    // An anonymous temporary database has no file to map and reports no mmap_size.
    if (!c.path.empty() && !c.in_memory) {
      EXPECT_EQ(query_int(store->connection, "PRAGMA mmap_size"), 0) << c.path;
    }
  }
}

TEST(EventStoreDurability, MemoryPolicyOnAFileIsInvalidInput) {
  TempDir dir;
  auto file = SqliteConnection::open(dir / "inventory.sqlite3");
  ASSERT_TRUE(file.has_value());
  auto refused = apply_storage_durability_policy(true, *file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(),
            "memory journal policy is only for explicit in-memory databases");
  // The file policy on the same connection is fine.
  EXPECT_TRUE(apply_storage_durability_policy(false, *file).has_value());
}

// The file stops at 64 MiB: the write that needs more space fails as a full volume.
TEST_F(EventStoreTest, FileNeverGrowsBeyondItsLimit) {
  Store store = open();
  auto transaction = common::SqliteTransaction::begin(store.connection);
  ASSERT_TRUE(transaction.has_value());
  auto insert = store.connection.prepare(
      "INSERT INTO events(utc,payload) VALUES('t',hex(randomblob(500000)))");
  ASSERT_TRUE(insert.has_value());
  common::SqliteError failure(0, "");
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    auto ran = insert->run();
    if (!ran) {
      failure = ran.error();
      failed = true;
    }
    insert->reset();
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failure.is_storage_full());
  EXPECT_EQ(failure.to_io_error().kind(), IoErrorKind::StorageFull);
  (void)transaction->commit();  // keeps what fitted, so the file reaches its limit
  EXPECT_LE(std::filesystem::file_size(path_), static_cast<std::uintmax_t>(kMaxDatabaseBytes));
}

// ---------------------------------------------------------------------------------------
// Retention index

const char* const kCoreForFixtures =
    "CREATE TABLE events(sequence INTEGER PRIMARY KEY AUTOINCREMENT,utc TEXT NOT NULL,created "
    "INTEGER NOT NULL DEFAULT(unixepoch()),payload TEXT NOT NULL); CREATE TABLE state(id INTEGER "
    "PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL);";

TEST(EventStoreRetentionIndex, AnyOtherDefinitionRefusesToOpen) {
  const std::string others[] = {
      "CREATE INDEX events_created_retention ON events(utc)",
      "CREATE INDEX events_created_retention ON state(payload)",
      "CREATE INDEX events_created_retention ON events (created)",
      "CREATE INDEX events_created_retention on events(created)",
      "CREATE UNIQUE INDEX events_created_retention ON events(created)",
      "CREATE INDEX events_created_retention ON events(created,utc)",
      "CREATE INDEX events_created_retention ON events(created) WHERE created>0",
      "CREATE TABLE events_created_retention(x)",
      "CREATE VIEW events_created_retention AS SELECT 1",
      "CREATE TRIGGER events_created_retention AFTER INSERT ON events BEGIN SELECT 1; END",
  };
  for (const std::string& other : others) {
    TempDir dir;
    const std::string path = dir / "events.sqlite3";
    {
      auto db = SqliteConnection::open(path);
      ASSERT_TRUE(db.has_value());
      exec(*db, kCoreForFixtures);
      exec(*db, other);
    }
    auto opened = open_event_store(path);
    ASSERT_FALSE(opened.has_value()) << other;
    EXPECT_EQ(opened.error().message(), "events retention index identity mismatch") << other;

    auto db = SqliteConnection::open(path);
    ASSERT_TRUE(db.has_value());
    auto sql = db->prepare("SELECT sql FROM sqlite_master WHERE name='events_created_retention'");
    ASSERT_TRUE(sql.has_value());
    ASSERT_TRUE(*sql->step());
    EXPECT_EQ(sql->column_text(0), other) << "the object was replaced";
  }
}

TEST(EventStoreRetentionIndex, CheckAndEnsure) {
  auto db = SqliteConnection::open(":memory:");
  ASSERT_TRUE(db.has_value());
  exec(*db, kCoreForFixtures);
  EXPECT_EQ(check_events_retention_index(*db), RetentionIndex::Absent);
  ASSERT_TRUE(ensure_events_retention_index(*db));
  EXPECT_EQ(check_events_retention_index(*db), RetentionIndex::Present);
  EXPECT_FALSE(db->in_transaction());
  ASSERT_TRUE(ensure_events_retention_index(*db));  // present: nothing to do
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM sqlite_master WHERE type='index'"), 1);
}

// ---------------------------------------------------------------------------------------
// Owner steps and owner tables

TEST_F(EventStoreTest, CloudSetupFailureIsReportedAndTheOpenGoesOn) {
  std::vector<std::string> order;
  OwnerSteps owners;
  owners.fleet_tables = [&](SqliteConnection& db) -> common::IoResult<void> {
    // Runs after the archive operations table and before the identity.
    order.push_back("fleet");
    EXPECT_TRUE(query_int(db, "SELECT count(*) FROM archive_operations").has_value());
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE name='identity'"), 0);
    return {};
  };
  owners.cloud_setup = [&](SqliteConnection&) -> common::IoResult<void> {
    order.push_back("cloud");
    return std::unexpected(common::IoError(IoErrorKind::Other, "cloud setup schema broken"));
  };
  testing::internal::CaptureStderr();
  auto store = open_event_store(path_, owners);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(err, "Cloud setup intent state unavailable; no host action requested\n");
  EXPECT_EQ(order, (std::vector<std::string>{"fleet", "cloud"}));
}

TEST_F(EventStoreTest, FleetTableFailureEndsTheOpen) {
  OwnerSteps owners;
  owners.fleet_tables = [](SqliteConnection&) -> common::IoResult<void> {
    return std::unexpected(common::IoError(IoErrorKind::Other, "fleet migration failed"));
  };
  auto store = open_event_store(path_, owners);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "fleet migration failed");
}

TEST_F(EventStoreTest, NodeRoleTableFailureEndsTheOpenWithTheNodeRoleSentence) {
  {
    auto db = SqliteConnection::open(path_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("CREATE TABLE t(x); CREATE INDEX node_roles ON t(x);"));
  }
  auto store = open_event_store(path_);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "Node-role persistence unavailable; reload before retrying");
  // The steps before it ran: the open stopped at the node-role table.
  auto db = SqliteConnection::open(path_);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM sqlite_master WHERE name='event_origins'"), 1);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM sqlite_master WHERE name='notification_jobs'"), 0);
}

TEST_F(EventStoreTest, OlderNotificationTablesGainTheirColumns) {
  {
    auto db = SqliteConnection::open(path_);
    ASSERT_TRUE(db.has_value());
    exec(*db,
         "CREATE TABLE notification_jobs(id TEXT PRIMARY KEY,destination TEXT NOT NULL,transport "
         "TEXT NOT NULL,payload TEXT NOT NULL,created_ms INTEGER NOT NULL,expires_ms INTEGER NOT "
         "NULL,due_ns INTEGER NOT NULL,boot_id TEXT NOT NULL,status TEXT NOT NULL DEFAULT "
         "'pending',attempt INTEGER NOT NULL DEFAULT 0,last_attempt_ms INTEGER,result_code "
         "INTEGER,error TEXT,retryable INTEGER NOT NULL DEFAULT 1);"
         "CREATE TABLE notification_incidents(id TEXT PRIMARY KEY,group_key TEXT NOT "
         "NULL,payload TEXT NOT NULL,closed INTEGER NOT NULL DEFAULT 0,created_ms INTEGER NOT "
         "NULL);"
         "INSERT INTO notification_jobs(id,destination,transport,payload,created_ms,expires_ms,"
         "due_ns,boot_id) VALUES('j','d','webhook','{}',1,2,3,'b');");
  }
  Store store = open();
  EXPECT_EQ(query_int(store.connection,
                      "SELECT count(*) FROM pragma_table_info('notification_jobs') WHERE name IN "
                      "('destination_fingerprint','administratively_retired')"),
            2);
  EXPECT_EQ(query_int(store.connection,
                      "SELECT count(*) FROM pragma_table_info('notification_incidents') WHERE "
                      "name='destination_bindings'"),
            1);
  EXPECT_EQ(query_int(store.connection,
                      "SELECT administratively_retired FROM notification_jobs WHERE id='j'"),
            0);
}

TEST_F(EventStoreTest, PendingArchiveOperationsAreLoadedOldestFirst) {
  {
    Store store = open();
    exec(store.connection,
         "INSERT INTO archive_operations(id,state,payload,created) VALUES"
         "('b','prepared','{\"p\":\"b\"}',100),('a','requested','{\"p\":\"a\"}',100),"
         "('c','completed','{\"p\":\"c\"}',50),('d','requested','{\"p\":\"d\"}',10);");
  }
  Store store = open();
  EXPECT_EQ(store.pending_archive_operations,
            (std::vector<std::string>{R"({"p":"d"})", R"({"p":"a"})", R"({"p":"b"})"}));
}

TEST_F(EventStoreTest, OptionalTablesAreDetected) {
  Store store = open();
  EXPECT_EQ(persistence::has_router_connection_profiles_table(store.connection), false);
  EXPECT_EQ(persistence::has_audio_io_endpoints_table(store.connection), false);
  exec(store.connection,
       "CREATE TABLE router_connection_profiles(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT "
       "NOT NULL CHECK(length(CAST(payload AS BLOB))<=32768));");
  EXPECT_EQ(persistence::has_router_connection_profiles_table(store.connection), true);
  EXPECT_EQ(persistence::has_audio_io_endpoints_table(store.connection), false);
  exec(store.connection, "CREATE VIEW audio_io_endpoints AS SELECT 1");  // not a table
  EXPECT_EQ(persistence::has_audio_io_endpoints_table(store.connection), false);
}

TEST_F(EventStoreTest, CountersReadForgivingly) {
  Store store = open();
  EXPECT_EQ(read_lost_event_count(store.connection), 0u);
  set_meta(store.connection, "lost_event_count", 7);
  EXPECT_EQ(read_lost_event_count(store.connection), 7u);
  set_meta(store.connection, "lost_event_count", -3);
  EXPECT_EQ(read_lost_event_count(store.connection), 0u);
  exec(store.connection, "DELETE FROM meta WHERE key='history_gap_count'");
  EXPECT_EQ(read_history_gap_count(store.connection), 0u);
}

// ---------------------------------------------------------------------------------------
// History pages

json page_or_die(Store& store, std::uint64_t after, std::uint64_t limit) {
  auto page = read_events_after(store, after, limit);
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
  return page ? *page : json();
}

// The form "YYYY-MM-DDThh:mm:ss.fffZ".
bool is_utc_millis(std::string_view text) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::int64_t> sequences_of(const json& page) {
  std::vector<std::int64_t> out;
  for (const json& event : page.at("events"))
    out.push_back(event.at("sequence").get<std::int64_t>());
  return out;
}

// Events 1 to 5, of which 1 and 2 were pruned by age: pruned_through 2, high water 5.
TEST_F(EventStoreTest, PagesReportGapsAgainstPrunedThroughAndHighWater) {
  Store store = open();
  insert_events(store.connection, 5);
  age_events_through(store.connection, 2);
  ASSERT_TRUE(prune_history(store.connection));
  ASSERT_EQ(meta(store.connection, "pruned_through"), 2);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t after;
    std::uint64_t limit;
    std::vector<std::int64_t> sequences;
    std::uint64_t next_sequence;
    bool gap;
  };
  const Case cases[] = {
      {2, 10, {3, 4, 5}, 5, false},  // at pruned_through: no gap
      {1, 10, {3, 4, 5}, 5, true},   // one less: gap
      {0, 10, {3, 4, 5}, 5, true},
      {3, 10, {4, 5}, 5, false},
      {5, 10, {}, 5, false},        // caught up
      {6, 10, {3, 4, 5}, 5, true},  // ahead of this database: restart with a gap
      {kMax, 10, {3, 4, 5}, 5, true},
      {2, 2, {3, 4}, 4, false},
      {2, 0, {}, 2, false},  // limit 0: nothing, position unchanged
      {1, 0, {}, 2, true},
      {9, 0, {}, 2, true},
  };
  for (const Case& c : cases) {
    const json page = page_or_die(store, c.after, c.limit);
    SCOPED_TRACE(testing::Message() << "after " << c.after << " limit " << c.limit);
    EXPECT_EQ(sequences_of(page), c.sequences);
    EXPECT_EQ(page.at("next_sequence").get<std::uint64_t>(), c.next_sequence);
    EXPECT_EQ(page.at("history_gap").get<bool>(), c.gap);
    EXPECT_EQ(page.at("pruned_through").get<std::int64_t>(), 2);
    EXPECT_EQ(page.at("database_id").get<std::string>(), store.database_id);
  }
}

TEST_F(EventStoreTest, PageEventsCarryIdentifiersAndSortedMembers) {
  Store store = open();
  insert_event(store.connection,
               R"({"utc":"forged","sequence":"x","kind":"k","event_id":7,"alarm_id":"a"})");
  insert_event(store.connection, R"({"kind":"remote"})");
  exec(store.connection, "INSERT INTO event_origins VALUES(2,'0123456789abcdef0123456789abcdef')");

  const json page = page_or_die(store, 0, 10);
  ASSERT_EQ(page.at("events").size(), 2u);
  const json& own = page.at("events")[0];
  EXPECT_EQ(own.at("event_id"), store.database_id + ":1");
  EXPECT_EQ(own.at("sequence"), 1);
  EXPECT_EQ(own.at("kind"), "k");
  EXPECT_TRUE(is_utc_millis(own.at("utc").get<std::string>())) << own.at("utc");
  EXPECT_EQ(page.at("events")[1].at("event_id"), "0123456789abcdef0123456789abcdef:2");

  // Members in ascending byte order, the page's own members too.
  const std::string text = common::dump_json_value(page);
  const std::string expected_head = R"({"database_id":")" + store.database_id +
                                    R"(","events":[{"alarm_id":"a","event_id":")" +
                                    store.database_id + R"(:1","kind":"k","sequence":1,"utc":")";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  EXPECT_NE(text.find(R"(],"history_gap":false,"next_sequence":2,"pruned_through":0})"),
            std::string::npos)
      << text;
}

TEST_F(EventStoreTest, PagesAreCappedAtOneThousand) {
  Store store = open();
  insert_events(store.connection, 1200);
  const json page = page_or_die(store, 0, 5000);
  EXPECT_EQ(page.at("events").size(), 1000u);
  EXPECT_EQ(page.at("next_sequence"), 1000);
  const json rest = page_or_die(store, 1000, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(rest.at("events").size(), 200u);
  EXPECT_EQ(rest.at("next_sequence"), 1200);
  EXPECT_EQ(rest.at("history_gap"), false);
}

TEST_F(EventStoreTest, HighWaterSurvivesPruningEveryEvent) {
  Store store = open();
  insert_events(store.connection, 3);
  age_events_through(store.connection, 3);
  ASSERT_TRUE(prune_history(store.connection));
  EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(max_event_sequence(store.connection), 3u);

  json page = page_or_die(store, 3, 10);
  EXPECT_EQ(page.at("history_gap"), false);
  EXPECT_EQ(page.at("next_sequence"), 3);

  EXPECT_EQ(insert_event(store.connection, R"({"kind":"after"})"), 4);
  page = page_or_die(store, 3, 10);
  EXPECT_EQ(sequences_of(page), std::vector<std::int64_t>{4});
  EXPECT_EQ(page.at("history_gap"), false);
}

TEST_F(EventStoreTest, UnreadablePayloadEndsTheRead) {
  Store store = open();
  insert_event(store.connection, R"({"kind":"good"})");
  const std::int64_t bad = insert_event(store.connection, R"({"kind":)");
  auto page = read_events_after(store, 0, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), IoErrorKind::InvalidData);
  EXPECT_FALSE(page.error().message().empty());

  auto fix = store.connection.prepare("UPDATE events SET payload='[1]' WHERE sequence=?");
  ASSERT_TRUE(fix.has_value());
  ASSERT_TRUE(fix->bind_int64(1, bad));
  ASSERT_TRUE(fix->run());
  page = read_events_after(store, 0, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "stored event payload is not a JSON object");
}

// ---------------------------------------------------------------------------------------
// Pruning

TEST_F(EventStoreTest, PruningKeepsTheNewestTenThousand) {
  struct Case {
    int events;
    std::int64_t pruned_through;
    std::int64_t remaining;
  };
  const Case cases[] = {{10001, 1, 10000}, {10000, 0, 10000}, {10003, 3, 10000}, {5, 0, 5}};
  for (const Case& c : cases) {
    TempDir dir;
    auto store = open_event_store(dir / "events.sqlite3");
    ASSERT_TRUE(store.has_value());
    insert_events(store->connection, c.events);
    exec(store->connection, "INSERT INTO event_origins VALUES(1,'ns')");
    {
      auto transaction = common::SqliteTransaction::begin(store->connection);
      ASSERT_TRUE(transaction.has_value());
      EXPECT_EQ(prune_point(store->connection), c.pruned_through) << c.events;
    }
    ASSERT_TRUE(prune_history(store->connection));
    EXPECT_EQ(meta(store->connection, "pruned_through"), c.pruned_through) << c.events;
    EXPECT_EQ(query_int(store->connection, "SELECT count(*) FROM events"), c.remaining);
    EXPECT_EQ(query_int(store->connection, "SELECT count(*) FROM event_origins"),
              c.pruned_through >= 1 ? 0 : 1);
    EXPECT_EQ(query_int(store->connection, "SELECT MIN(sequence) FROM events"),
              c.pruned_through + 1);
  }
}

TEST_F(EventStoreTest, PruningByAgeAndPrunedThroughNeverDecreases) {
  Store store = open();
  insert_events(store.connection, 6);
  age_events_through(store.connection, 2);
  EXPECT_EQ(prune_point(store.connection), 2);
  ASSERT_TRUE(prune_history(store.connection));
  EXPECT_EQ(sequences_of(page_or_die(store, 0, 10)), (std::vector<std::int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(meta(store.connection, "pruned_through"), 2);

  set_meta(store.connection, "pruned_through", 40);
  ASSERT_TRUE(prune_history(store.connection));  // prune point 0 this time
  EXPECT_EQ(meta(store.connection, "pruned_through"), 40);

  // Pruning at open.
  age_events_through(store.connection, 3);
  Store reopened = open();
  EXPECT_EQ(query_int(reopened.connection, "SELECT MIN(sequence) FROM events"), 4);
}

TEST_F(EventStoreTest, PruningKeepsUnfinishedArchiveOperations) {
  Store store = open();
  exec(store.connection,
       "INSERT INTO archive_operations(id,state,payload,created) VALUES"
       "('old-requested','requested','{}',1),('old-prepared','prepared','{}',1),"
       "('old-completed','completed','{}',unixepoch()-2592001),"
       "('old-failed','failed','{}',unixepoch()-2592001),"
       "('young-completed','completed','{}',unixepoch()-2591000);");
  ASSERT_TRUE(prune_history(store.connection));
  auto ids = store.connection.prepare("SELECT id FROM archive_operations ORDER BY id");
  ASSERT_TRUE(ids.has_value());
  std::vector<std::string> kept;
  while (*ids->step()) kept.emplace_back(*ids->column_text(0));
  EXPECT_EQ(kept, (std::vector<std::string>{"old-prepared", "old-requested", "young-completed"}));
}

TEST_F(EventStoreTest, PrunePointNeedsTheRetentionIndex) {
  Store store = open();
  insert_events(store.connection, 2);
  exec(store.connection, "DROP INDEX events_created_retention");
  auto point = prune_point(store.connection);
  ASSERT_FALSE(point.has_value());
  EXPECT_EQ(point.error().message(), "no such index: events_created_retention");
  // The periodic pruning does not depend on it.
  EXPECT_TRUE(prune_history(store.connection).has_value());
}

TEST_F(EventStoreTest, FailedPruningDeletesNothing) {
  Store store = open();
  insert_events(store.connection, 3);
  age_events_through(store.connection, 3);
  // A trigger that refuses the last step leaves the earlier deletes undone.
  exec(store.connection,
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.meta BEGIN SELECT RAISE(ABORT,'meta "
       "locked'); END;");
  auto pruned = prune_history(store.connection);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().message(), "meta locked");
  EXPECT_FALSE(store.connection.in_transaction());
  EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), 3);
  EXPECT_EQ(meta(store.connection, "pruned_through"), 0);
}

// ---------------------------------------------------------------------------------------
// Notification test events

struct FakeOutbox {
  std::vector<std::string> queued;
  std::optional<std::string> refusal;
  std::int64_t events_seen_in_transaction = -1;
  std::int64_t now_ms = -1;

  NotificationTestPort port() {
    NotificationTestPort p;
    p.serialize_event =
        [](const NotificationTestEvent& e) -> std::expected<std::string, std::string> {
      json out = json::object();
      out["source_id"] = e.source_id;
      out["kind"] = e.kind;
      out["state"] = e.state;
      out["message"] = e.message;
      out["monotonic_ns"] = e.monotonic_ns;
      return common::dump_json_value(out);
    };
    p.queue_test = [this](Store& store, std::string_view destination, std::string_view event_id,
                          std::uint64_t monotonic_ns,
                          std::int64_t now) -> std::expected<std::string, std::string> {
      events_seen_in_transaction = *query_int(store.connection, "SELECT count(*) FROM events");
      now_ms = now;
      if (refusal) return std::unexpected(*refusal);
      queued.push_back(fmt::format("{}|{}|{}", destination, event_id, monotonic_ns));
      return "job-" + std::to_string(queued.size());
    };
    return p;
  }
};

TEST_F(EventStoreTest, NotificationTestStoresAnEventAndQueuesItsDelivery) {
  Store store = open();
  FakeOutbox outbox;
  auto reply = record_notification_test(store, "hook-1", "req-42", 123456789, outbox.port());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  const std::string event_id = store.database_id + ":1";
  EXPECT_EQ(
      common::dump_json_value(*reply),
      R"({"event_id":")" + event_id +
          R"(","job_id":"job-1","queued":true,"request_id":"req-42","sequence":1,"test":true})");
  EXPECT_EQ(outbox.queued, std::vector<std::string>{"hook-1|" + event_id + "|123456789"});
  EXPECT_EQ(outbox.events_seen_in_transaction, 1);
  EXPECT_GT(outbox.now_ms, 1'600'000'000'000);

  const json page = page_or_die(store, 0, 10);
  ASSERT_EQ(page.at("events").size(), 1u);
  const json& event = page.at("events")[0];
  EXPECT_EQ(event.at("kind"), "notification_test");
  EXPECT_EQ(event.at("source_id"), "system");
  EXPECT_EQ(event.at("state"), "requested");
  EXPECT_EQ(event.at("message"),
            "Explicit notification test for destination hook-1; request req-42");
  EXPECT_EQ(event.at("monotonic_ns"), 123456789);
  EXPECT_FALSE(event.contains("alarm_id"));
}

TEST_F(EventStoreTest, NotificationTestRequestIdentifiers) {
  struct Case {
    std::string request_id;
    bool accepted;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(160, '~'), true},
      {"!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
      {"", false},
      {std::string(161, 'a'), false},
      {"with space", false},
      {"tab\t", false},
      {"del\x7f", false},
      {"high\x80", false},
      {"\xc3\xa9", false},
      {std::string("nul\0", 4), false},
  };
  Store store = open();
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    FakeOutbox outbox;
    auto reply = record_notification_test(store, "d", c.request_id, 1, outbox.port());
    EXPECT_EQ(reply.has_value(), c.accepted) << c.request_id;
    if (c.accepted) {
      ++stored;
    } else {
      EXPECT_EQ(reply.error().message(),
                "test request ID must contain 1..160 printable ASCII bytes");
      EXPECT_EQ(reply.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_TRUE(outbox.queued.empty());
    }
    EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), stored);
  }
}

TEST_F(EventStoreTest, NotificationTestFailuresLeaveNoEvent) {
  Store store = open();
  FakeOutbox outbox;
  outbox.refusal = "test destination is missing or disabled";
  auto reply = record_notification_test(store, "gone", "r1", 5, outbox.port());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "test destination is missing or disabled");
  EXPECT_EQ(outbox.events_seen_in_transaction, 1);
  EXPECT_FALSE(store.connection.in_transaction());
  EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(max_event_sequence(store.connection), 0u);

  NotificationTestPort broken = outbox.port();
  broken.serialize_event =
      [](const NotificationTestEvent&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("unencodable event"));
  };
  reply = record_notification_test(store, "d", "r2", 5, broken);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "unencodable event");
  EXPECT_EQ(query_int(store.connection, "SELECT count(*) FROM events"), 0);
}

// ---------------------------------------------------------------------------------------
// Durable PTP packet alarm flags

TEST_F(EventStoreTest, DurablePtpPacketAlarmFlags) {
  struct Case {
    std::optional<std::int64_t> capture_failure;
    std::optional<std::int64_t> no_observation;
    std::vector<std::string> active;
    std::vector<std::string> acknowledged;
    std::string error;
  };
  const std::string cf = "ptp_capture_failure", no = "ptp_no_observation";
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, {}, ""},
      {0, 0, {}, {}, ""},
      {1, std::nullopt, {cf}, {}, ""},
      {std::nullopt, 2, {no}, {no}, ""},
      {2, 1, {cf, no}, {cf}, ""},
      {2, 2, {cf, no}, {cf, no}, ""},
      {3, 1, {}, {}, "invalid durable PTP packet alarm: ptp_capture_failure"},
      {1, -1, {}, {}, "invalid durable PTP packet alarm: ptp_no_observation"},
      {0, 3, {}, {}, "invalid durable PTP packet alarm: ptp_no_observation"},
  };
  for (const Case& c : cases) {
    auto db = SqliteConnection::open(":memory:");
    ASSERT_TRUE(db.has_value());
    exec(*db, "CREATE TABLE meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL)");
    if (c.capture_failure) set_meta(*db, "ptp_packet_alarm:" + cf, *c.capture_failure);
    if (c.no_observation) set_meta(*db, "ptp_packet_alarm:" + no, *c.no_observation);
    auto active = read_durable_ptp_alarm(*db);
    auto acknowledged = read_acknowledged_ptp_alarms(*db);
    if (c.error.empty()) {
      ASSERT_TRUE(active.has_value()) << active.error().message();
      ASSERT_TRUE(acknowledged.has_value());
      EXPECT_EQ(*active, c.active);
      EXPECT_EQ(*acknowledged, c.acknowledged);
    } else {
      ASSERT_FALSE(active.has_value());
      EXPECT_EQ(active.error().message(), c.error);
      ASSERT_FALSE(acknowledged.has_value());
      EXPECT_EQ(acknowledged.error().message(), c.error);
    }
  }
}

TEST(StoredStorageHealthAlarm, ReadsTheFlagAndRefusesAnyOtherValue) {
  struct Case {
    std::optional<std::string_view> value;  // SQL literal stored under the key; none: no row
    std::optional<bool> active;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, false, ""},
      {"0", false, ""},
      {"1", true, ""},
      // The column's integer affinity stores a numeric text as the number.
      {"'1'", true, ""},
      {"2", std::nullopt, "invalid stored storage-health alarm state"},
      {"-1", std::nullopt, "invalid stored storage-health alarm state"},
      // Another type is a damaged row, not "inactive".
      {"'on'", std::nullopt, "invalid column type Text at index 0"},
      {"1.5", std::nullopt, "invalid column type Real at index 0"},
  };
  for (const Case& c : cases) {
    auto db = SqliteConnection::open(":memory:");
    ASSERT_TRUE(db.has_value());
    exec(*db, "CREATE TABLE meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL)");
    exec(*db, "INSERT INTO meta VALUES('lost_event_count',7)");
    if (c.value)
      exec(*db, "INSERT INTO meta VALUES('storage_health_alarm'," + std::string(*c.value) + ")");
    auto read = read_storage_health_alarm(*db);
    if (c.active) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.active);
    } else {
      ASSERT_FALSE(read.has_value()) << c.value.value_or("");
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(AlarmEventPredicates, Table) {
  const AlarmEventFacts ack{.source_id = "system",
                            .kind = "acknowledged",
                            .state = "active",
                            .alarm_id = "ptp_no_observation",
                            .previous_state = "active"};
  EXPECT_TRUE(is_ptp_packet_alarm_acknowledgement(ack));
  AlarmEventFacts other = ack;
  other.alarm_id = "ptp_capture_failure";
  EXPECT_TRUE(is_ptp_packet_alarm_acknowledgement(other));
  const std::vector<std::function<void(AlarmEventFacts&)>> breakers = {
      [](AlarmEventFacts& e) { e.source_id = "src1"; },
      [](AlarmEventFacts& e) { e.kind = "ptp_no_observation"; },
      [](AlarmEventFacts& e) { e.state = "inactive"; },
      [](AlarmEventFacts& e) { e.previous_state = std::nullopt; },
      [](AlarmEventFacts& e) { e.previous_state = "inactive"; },
      [](AlarmEventFacts& e) { e.alarm_id = std::nullopt; },
      [](AlarmEventFacts& e) { e.alarm_id = "ptp_stale"; },
      [](AlarmEventFacts& e) { e.has_channel = true; },
      [](AlarmEventFacts& e) { e.has_audio_anchor = true; },
      [](AlarmEventFacts& e) { e.has_programme = true; },
      [](AlarmEventFacts& e) { e.has_software = true; },
  };
  for (std::size_t i = 0; i < breakers.size(); ++i) {
    AlarmEventFacts broken = ack;
    breakers[i](broken);
    EXPECT_FALSE(is_ptp_packet_alarm_acknowledgement(broken)) << i;
  }

  struct ClockCase {
    std::string_view source_id;
    std::string_view kind;
    std::optional<std::string_view> alarm_id;
    bool system_ptp;
    std::optional<std::int64_t> code;
  };
  const ClockCase clock_cases[] = {
      {"system", "ptp_stale", "ptp_stale", true, 1},
      {"system", "ptp_offset", "ptp_offset", true, 2},
      {"system", "ptp_lost_sync", "ptp_lost_sync", true, 3},
      {"system", "ptp_offset", std::nullopt, false, 2},
      {"system", "ptp_offset", "ptp_stale", false, 2},
      {"src", "ptp_offset", "ptp_offset", false, 2},
      {"system", "ptp_no_observation", "ptp_no_observation", false, std::nullopt},
      {"system", "silence", "silence", false, std::nullopt},
  };
  for (const ClockCase& c : clock_cases) {
    const AlarmEventFacts facts{
        .source_id = c.source_id, .kind = c.kind, .state = "active", .alarm_id = c.alarm_id};
    EXPECT_EQ(is_system_ptp_alarm(facts), c.system_ptp) << c.kind;
    EXPECT_EQ(ptp_alarm_code(c.kind), c.code) << c.kind;
  }
}

// ---------------------------------------------------------------------------------------
// CSV download

TEST(HistoryCsv, CellsTable) {
  struct Case {
    std::string text;
    std::string cell;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"=1+2", R"("'=1+2")"},
      {" =1+2", R"(" =1+2")"},
      {"+1", R"("'+1")"},
      {"-5", R"("'-5")"},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"\nx", "\"\nx\""},
      {"a\"b,c", R"("a""b,c")"},
      {"\"=x", R"("""=x")"},
      {"line1\r\nline2", "\"line1\r\nline2\""},
      {"\xef\xbc\x9d full-width equals", "\"\xef\xbc\x9d full-width equals\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_cell(c.text), c.cell) << c.text;
}

TEST(HistoryCsv, HeaderOnlyForMissingOrEmptyEvents) {
  const std::string header = "sequence,utc,source_id,kind,channel,state,message\r\n";
  ASSERT_EQ(header.size(), 51u);
  const char* const inputs[] = {R"({})",
                                R"({"events":{}})",
                                R"({"events":"x"})",
                                R"({"events":null})",
                                R"({"events":[]})",
                                R"([1,2])",
                                "null"};
  for (const char* input : inputs) {
    EXPECT_EQ(export_history_csv(json::parse(input)), header) << input;
  }
}

const char* const kCsvPage = R"({"events":[
  {"sequence":1,"utc":"2024-01-01T00:00:00.000Z","source_id":"src","kind":"silence",
   "channel":2,"state":"active","message":"=1+2"},
  {"sequence":-3,"source_id":null,"kind":"k","channel":{"a":[1,true]},"state":"s",
   "message":"say \"hi\", then\r\nleave","programme":"P1"},
  {"sequence":2,"message":"-minus","programme":null},
  {"sequence":4,"message":" =spaced","programme":{"id":"p","n":1.5}}
]})";

const char* const kCsvExpected =
    "sequence,utc,source_id,kind,channel,state,message,programme\r\n"
    "\"1\",\"2024-01-01T00:00:00.000Z\",\"src\",\"silence\",\"2\",\"active\",\"'=1+2\",\"\"\r\n"
    "\"'-3\",\"\",\"\",\"k\",\"{\"\"a\"\":[1,true]}\",\"s\",\"say \"\"hi\"\", "
    "then\r\nleave\",\"\"\"P1\"\"\"\r\n"
    "\"2\",\"\",\"\",\"\",\"\",\"\",\"'-minus\",\"\"\r\n"
    "\"4\",\"\",\"\",\"\",\"\",\"\",\" =spaced\",\"{\"\"id\"\":\"\"p\"\",\"\"n\"\":1.5}\"\r\n";

TEST(HistoryCsv, GoldenPageWithProgrammeColumn) {
  EXPECT_EQ(export_history_csv(json::parse(kCsvPage)), kCsvExpected);

  // Without any non-null programme the column is left out.
  const std::string csv = export_history_csv(
      json::parse(R"({"events":[{"sequence":7,"message":"m","programme":null}]})"));
  EXPECT_EQ(csv,
            "sequence,utc,source_id,kind,channel,state,message\r\n"
            "\"7\",\"\",\"\",\"\",\"\",\"\",\"m\"\r\n");
}

// Python's csv reader must see the same cells a spreadsheet would.
TEST(HistoryCsv, PythonReadsTheSameCells) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  const std::string file = dir / "history.csv";
  {
    std::ofstream out(file, std::ios::binary);
    out << export_history_csv(json::parse(kCsvPage));
  }
  const CommandResult r =
      run_program({"python3", "-c",
                   "import csv, json, sys\n"
                   "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                   "    print(json.dumps(list(csv.reader(f))))\n",
                   file});
  ASSERT_EQ(r.status, 0);
  const json expected = json::parse(R"([
    ["sequence","utc","source_id","kind","channel","state","message","programme"],
    ["1","2024-01-01T00:00:00.000Z","src","silence","2","active","'=1+2",""],
    ["'-3","","","k","{\"a\":[1,true]}","s","say \"hi\", then\r\nleave","\"P1\""],
    ["2","","","","","","'-minus",""],
    ["4","","","","",""," =spaced","{\"id\":\"p\",\"n\":1.5}"]
  ])");
  EXPECT_EQ(json::parse(r.out), expected) << r.out;
}

// A page read from the database goes through the download unchanged in meaning.
TEST_F(EventStoreTest, CsvOfAStoredPage) {
  Store store = open();
  insert_event(store.connection, R"({"source_id":"s1","kind":"silence","state":"active",)"
                                 R"("message":"@cmd","channel":0})");
  const std::string csv = export_history_csv(page_or_die(store, 0, 10));
  const std::string prefix = "sequence,utc,source_id,kind,channel,state,message\r\n\"1\",\"";
  ASSERT_EQ(csv.substr(0, prefix.size()), prefix);
  EXPECT_NE(csv.find("\",\"s1\",\"silence\",\"0\",\"active\",\"'@cmd\"\r\n"), std::string::npos)
      << csv;
}

}  // namespace
}  // namespace persistence
