// SQLite connections, statements, transactions, error kinds and the runtime pin.
#include "common/sqlite.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace common {
namespace {

using test_support::TempDir;

SqliteConnection open_or_die(const std::string& path) {
  auto connection = SqliteConnection::open(path);
  EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message());
  return std::move(*connection);
}

std::int64_t count_rows(SqliteConnection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row);
  return statement->column_int64(0);
}

TEST(SqliteRuntimePin, AcceptsOnlyTheCompiledRuntime) {
  EXPECT_TRUE(check_sqlite_runtime().has_value());
  EXPECT_TRUE(check_sqlite_runtime(SQLITE_VERSION_NUMBER, SQLITE_SOURCE_ID).has_value());

  const std::string other_id = std::string(SQLITE_SOURCE_ID).substr(1) + "x";
  struct Case {
    int version;
    std::string source_id;
    std::string refusal;
  };
  const Case cases[] = {
      {3051003,
       "2026-03-13 10:38:09 737ae4a34738ffa0c3ff7f9bb18df914dd1cad163f28fd6b6e114a344fe6d618",
       "unsupported SQLite runtime (3051003, 2026-03-13 10:38:09 "
       "737ae4a34738ffa0c3ff7f9bb18df914dd1cad163f28fd6b6e114a344fe6d618); this build requires "
       "the pinned bundled SQLite 3.51.3 WAL-reset fix"},
      {SQLITE_VERSION_NUMBER + 1, SQLITE_SOURCE_ID,
       "unsupported SQLite runtime (" + std::to_string(SQLITE_VERSION_NUMBER + 1) + ", " +
           SQLITE_SOURCE_ID +
           "); this build requires the pinned bundled SQLite 3.51.3 WAL-reset fix"},
      {SQLITE_VERSION_NUMBER, other_id,
       "unsupported SQLite runtime (" + std::to_string(SQLITE_VERSION_NUMBER) + ", " + other_id +
           "); this build requires the pinned bundled SQLite 3.51.3 WAL-reset fix"},
      {SQLITE_VERSION_NUMBER, "",
       "unsupported SQLite runtime (" + std::to_string(SQLITE_VERSION_NUMBER) +
           ", ); this build requires the pinned bundled SQLite 3.51.3 "
           "WAL-reset fix"},
      {SQLITE_VERSION_NUMBER, std::string(SQLITE_SOURCE_ID) + "\xff",
       "invalid SQLite runtime source ID"},
      {SQLITE_VERSION_NUMBER, "\xc0\x80", "invalid SQLite runtime source ID"},
      {SQLITE_VERSION_NUMBER, "\xed\xa0\x80", "invalid SQLite runtime source ID"},
  };
  for (const Case& c : cases) {
    auto checked = check_sqlite_runtime(c.version, c.source_id);
    ASSERT_FALSE(checked.has_value()) << c.source_id;
    EXPECT_EQ(checked.error(), c.refusal);
  }
}

TEST(SqliteError, KindsOfResultCodes) {
  struct Case {
    int extended_code;
    int system_errno;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {SQLITE_FULL, 0, IoErrorKind::StorageFull},
      {SQLITE_IOERR, 0, IoErrorKind::InputOutputError},
      {SQLITE_IOERR_WRITE, 0, IoErrorKind::InputOutputError},
      {SQLITE_IOERR_FSYNC, 0, IoErrorKind::InputOutputError},
      {SQLITE_IOERR_NOMEM, 0, IoErrorKind::OutOfMemory},
      {SQLITE_BUSY, 0, IoErrorKind::ResourceBusy},
      {SQLITE_BUSY_SNAPSHOT, 0, IoErrorKind::ResourceBusy},
      {SQLITE_LOCKED, 0, IoErrorKind::ResourceBusy},
      {SQLITE_LOCKED_SHAREDCACHE, 0, IoErrorKind::ResourceBusy},
      {SQLITE_NOMEM, 0, IoErrorKind::OutOfMemory},
      {SQLITE_READONLY, 0, IoErrorKind::ReadOnlyFilesystem},
      {SQLITE_PERM, 0, IoErrorKind::PermissionDenied},
      {SQLITE_CANTOPEN, ENOENT, IoErrorKind::NotFound},
      {SQLITE_CANTOPEN, EACCES, IoErrorKind::PermissionDenied},
      {SQLITE_CANTOPEN, 0, IoErrorKind::Other},
      {SQLITE_CORRUPT, 0, IoErrorKind::InvalidData},
      {SQLITE_NOTADB, 0, IoErrorKind::InvalidData},
      {SQLITE_CONSTRAINT_UNIQUE, 0, IoErrorKind::InvalidInput},
      {SQLITE_TOOBIG, 0, IoErrorKind::InvalidInput},
      {SQLITE_INTERRUPT, 0, IoErrorKind::Interrupted},
      {SQLITE_ERROR, 0, IoErrorKind::Other},
      {SQLITE_MISUSE, 0, IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    const SqliteError error(c.extended_code, "text", c.system_errno);
    EXPECT_EQ(error.kind(), c.kind) << c.extended_code;
    EXPECT_EQ(error.code(), c.extended_code & 0xff);
    EXPECT_EQ(error.to_io_error().kind(), c.kind);
    EXPECT_EQ(error.is_storage_full(), c.kind == IoErrorKind::StorageFull);
  }
}

TEST(SqliteError, InputOutputErrorKeepsTheCodes) {
  const SqliteError error(SQLITE_IOERR_FSYNC, "disk I/O error", EIO);
  const IoError io = error.to_io_error();
  EXPECT_EQ(io.kind(), IoErrorKind::InputOutputError);
  EXPECT_EQ(io.message(), "disk I/O error");
  EXPECT_EQ(io.diagnostic(),
            "Custom { kind: InputOutputError, error: SqliteFailure { code: 10, extended_code: "
            "1034, message: \"disk I/O error\" } }");
  const SqliteError* back = sqlite_error_of(io);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->extended_code(), SQLITE_IOERR_FSYNC);
  EXPECT_EQ(back->system_errno(), EIO);
  EXPECT_EQ(sqlite_error_of(IoError(IoErrorKind::Other, "plain")), nullptr);
}

TEST(SqliteConnection, FullDatabaseIsStorageFull) {
  SqliteConnection db = open_or_die(":memory:");
  ASSERT_TRUE(
      db.execute("PRAGMA page_size=4096; CREATE TABLE t(x TEXT);"
                 "PRAGMA max_page_count=8;"));
  auto insert = db.prepare("INSERT INTO t VALUES(?)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind_text(1, std::string(100000, 'x')));
  auto ran = insert->run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().code(), SQLITE_FULL);
  EXPECT_TRUE(ran.error().is_storage_full());
  const IoError io = ran.error().to_io_error();
  EXPECT_TRUE(io.is_storage_full());
  EXPECT_EQ(io.message(), "database or disk is full");
}

TEST(SqliteConnection, LockHeldElsewhereIsResourceBusy) {
  TempDir dir;
  SqliteConnection first = open_or_die(dir / "db");
  SqliteConnection second = open_or_die(dir / "db");
  ASSERT_TRUE(first.execute("CREATE TABLE t(x)"));
  auto held = SqliteTransaction::begin(first, TransactionBehavior::Immediate);
  ASSERT_TRUE(held.has_value());
  auto refused = SqliteTransaction::begin(second, TransactionBehavior::Immediate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), SQLITE_BUSY);
  EXPECT_EQ(refused.error().to_io_error().kind(), IoErrorKind::ResourceBusy);
  EXPECT_FALSE(second.in_transaction());
}

TEST(SqliteConnection, ConstraintKeepsExtendedCode) {
  SqliteConnection db = open_or_die(":memory:");
  ASSERT_TRUE(db.execute("CREATE TABLE t(k TEXT PRIMARY KEY); INSERT INTO t VALUES('a');"));
  auto failed = db.execute("INSERT INTO t VALUES('a')");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(failed.error().extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(failed.error().kind(), IoErrorKind::InvalidInput);
}

TEST(SqliteStatement, TextIsDataNeverSql) {
  SqliteConnection db = open_or_die(":memory:");
  ASSERT_TRUE(db.execute("CREATE TABLE t(x TEXT)"));
  const std::string hostile[] = {
      "x'); DROP TABLE t; --", std::string("nul\0inside", 10), "\"quoted\" and 'single'", "",
      "\xe2\x82\xac uni",
  };
  for (const std::string& text : hostile) {
    auto insert = db.prepare("INSERT INTO t VALUES(?)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_text(1, text));
    ASSERT_TRUE(insert->run());
    auto read = db.prepare("SELECT x FROM t WHERE rowid=?");
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->bind_int64(1, db.last_insert_rowid()));
    auto row = read->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(read->column_type(0), SqliteType::Text);
    EXPECT_EQ(read->column_text(0), std::string_view(text));
  }
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 5);
}

TEST(SqliteStatement, ColumnsAndReuse) {
  SqliteConnection db = open_or_die(":memory:");
  auto statement = db.prepare("SELECT ?1, ?2, NULL AS empty, 1.5");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind_int64(1, -9223372036854775807 - 1));
  ASSERT_TRUE(statement->bind_text(2, "two"));
  auto row = statement->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(statement->column_count(), 4);
  EXPECT_EQ(statement->column_int64(0), -9223372036854775807 - 1);
  EXPECT_EQ(statement->column_text(1), "two");
  EXPECT_EQ(statement->column_type(2), SqliteType::Null);
  EXPECT_EQ(statement->column_text(2), std::nullopt);
  EXPECT_EQ(statement->column_name(2), "empty");
  EXPECT_EQ(statement->column_type(3), SqliteType::Float);
  EXPECT_DOUBLE_EQ(statement->column_double(3), 1.5);
  auto done = statement->step();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);

  statement->reset();
  ASSERT_TRUE(statement->bind_text(2, "again"));
  row = statement->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(statement->column_text(1), "again");

  statement->reset();
  auto out_of_range = statement->bind_int64(3, 1);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().code(), SQLITE_RANGE);
}

TEST(SqliteConnection, PrepareTakesExactlyOneStatement) {
  SqliteConnection db = open_or_die(":memory:");
  EXPECT_TRUE(db.prepare("SELECT 1;").has_value());
  EXPECT_TRUE(db.prepare("SELECT 1  \n").has_value());
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "SQL text holds more than one statement");
  auto none = db.prepare("   ");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "SQL text holds no statement");
  auto wrong = db.prepare("SELECT * FROM missing");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "no such table: missing");
  EXPECT_EQ(wrong.error().code(), SQLITE_ERROR);
}

TEST(SqliteConnection, OpenFailuresAndFileNames) {
  auto nul = SqliteConnection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "database path contains a NUL byte");

  auto missing = SqliteConnection::open("/nonexistent-dir/x/db", SqliteOpenMode::ReadWriteCreate);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), SQLITE_CANTOPEN);

  TempDir dir;
  auto absent = SqliteConnection::open(dir / "absent", SqliteOpenMode::ReadWrite);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

  SqliteConnection memory = open_or_die(":memory:");
  EXPECT_EQ(memory.database_filename(), "");
  EXPECT_EQ(memory.database_filename("nosuch"), std::nullopt);
  SqliteConnection file = open_or_die(dir / "named");
  EXPECT_EQ(file.database_filename(), dir / "named");
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  SqliteConnection db = open_or_die(":memory:");
  ASSERT_TRUE(db.execute("CREATE TABLE t(x)"));
  {
    auto transaction = SqliteTransaction::begin(db);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 0);
  {
    auto transaction = SqliteTransaction::begin(db, TransactionBehavior::Immediate);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 1);
  {
    auto transaction = SqliteTransaction::begin(db);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(3)"));
    transaction->rollback();
    EXPECT_FALSE(db.in_transaction());
  }
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 1);
}

// A COMMIT refused because a reader still holds its lock leaves the transaction open; the
// guard must then roll it back rather than leave it for the next user of the connection.
TEST(SqliteTransaction, FailedCommitStillRollsBack) {
  TempDir dir;
  SqliteConnection writer = open_or_die(dir / "db");
  SqliteConnection reader = open_or_die(dir / "db");
  ASSERT_TRUE(writer.execute("CREATE TABLE t(x); INSERT INTO t VALUES(0);"));
  {
    auto transaction = SqliteTransaction::begin(writer);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES(1)"));

    auto read = reader.prepare("SELECT x FROM t");
    ASSERT_TRUE(read.has_value());
    auto row = read->step();  // holds a shared lock while the statement is active
    ASSERT_TRUE(row.has_value() && *row);

    auto committed = transaction->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().code(), SQLITE_BUSY);
    EXPECT_TRUE(writer.in_transaction());
  }
  EXPECT_FALSE(writer.in_transaction());
  EXPECT_EQ(count_rows(reader, "SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace common
