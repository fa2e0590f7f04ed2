// A thin owner of SQLite connections, statements and transactions. Every handle has one RAII
// owner; errors keep SQLite's primary and extended result codes and map onto input/output error
// kinds, so a full database stays StorageFull through every layer. Text reaches SQL only through
// bound parameters. Connections are opened without SQLite's per-connection mutex: a connection
// and its statements belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common {

// One failed SQLite call: the primary and extended result codes, the operating system's error
// number behind it when SQLite recorded one (0 otherwise), and SQLite's own text.
class SqliteError {
 public:
  SqliteError(int extended_code, std::string message, int system_errno = 0);

  // The primary result code, such as SQLITE_FULL (13).
  int code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }
  int system_errno() const { return system_errno_; }
  const std::string& message() const { return message_; }

  // The input/output kind of the failure: SQLITE_FULL is StorageFull, SQLITE_IOERR is
  // InputOutputError, SQLITE_BUSY and SQLITE_LOCKED are ResourceBusy, and so on.
  IoErrorKind kind() const;
  bool is_storage_full() const;
  // The same failure as an input/output error of kind(); its message is SQLite's text and
  // sqlite_error_of() gives this error back.
  IoError to_io_error() const;

 private:
  int extended_code_;
  std::string message_;
  int system_errno_;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

inline std::unexpected<SqliteError> sql_failure(SqliteError e) {
  return std::unexpected(std::move(e));
}

// The SQLite error an input/output error was made from, or nullptr.
const SqliteError* sqlite_error_of(const IoError& error);

// Accepts only the SQLite runtime this build was compiled against: the runtime's version number
// and source identifier must equal SQLITE_VERSION_NUMBER and SQLITE_SOURCE_ID. Fails with
// "invalid SQLite runtime source ID" when the identifier is not UTF-8, else with the
// "unsupported SQLite runtime (...)" refusal naming what the runtime reported.
std::expected<void, std::string> check_sqlite_runtime();
// The same check for a reported version number and source identifier.
std::expected<void, std::string> check_sqlite_runtime(int version_number,
                                                      std::string_view source_id);

enum class SqliteType : std::uint8_t { Integer, Float, Text, Blob, Null };

class SqliteConnection;

// A prepared statement. Parameters are numbered from 1 and columns from 0, as in SQLite. Texts
// read from a row stay valid until the next step, reset or the statement's end.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  SqlResult<void> bind_int64(int index, std::int64_t value);
  // Binds a copy of the text (SQLite keeps its own copy).
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::string_view bytes);
  SqlResult<void> bind_null(int index);

  // One step: true when a row is available, false when the statement has finished.
  SqlResult<bool> step();
  // Steps until the statement finishes, ignoring any rows.
  SqlResult<void> run();
  // Makes the statement ready to run again; its bindings stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  SqliteType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The column as text (SQLite converts numbers); nothing for NULL.
  std::optional<std::string_view> column_text(int column) const;
  std::string_view column_name(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int rc) const;
  SqlResult<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class SqliteOpenMode : std::uint8_t { ReadWriteCreate, ReadWrite, ReadOnly };
// Whether SQLite may open a path that holds a symbolic link. Refuse checks every component of
// the path, so a caller resolves the directory first and leaves only its own file name to check.
enum class SqliteLinks : std::uint8_t { Follow, Refuse };

// One open database connection; closed when dropped.
class SqliteConnection {
 public:
  // Opens path (URI names accepted) without the per-connection mutex. A path holding a NUL
  // byte is refused before SQLite sees it; with SqliteLinks::Refuse so is a path through a
  // symbolic link (SQLITE_CANTOPEN_SYMLINK).
  static SqlResult<SqliteConnection> open(std::string_view path,
                                          SqliteOpenMode mode = SqliteOpenMode::ReadWriteCreate,
                                          SqliteLinks links = SqliteLinks::Follow);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs a fixed batch of statements that takes no parameters.
  SqlResult<void> execute(std::string_view sql);
  // Prepares exactly one statement; text after it (other than white space) is refused.
  SqlResult<SqliteStatement> prepare(std::string_view sql);
  SqlResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // The file name SQLite reports for a database of this connection: nothing when it reports
  // none, the empty text for a temporary or in-memory database.
  std::optional<std::string_view> database_filename(const char* schema = "main") const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  SqliteError error(int rc) const;

  sqlite3* db_ = nullptr;
};

enum class TransactionBehavior : std::uint8_t { Deferred, Immediate };

// An open transaction: "BEGIN" or "BEGIN IMMEDIATE" when made, rolled back with "ROLLBACK" when
// dropped without a successful commit (a failing rollback is ignored).
class SqliteTransaction {
 public:
  static SqlResult<SqliteTransaction> begin(
      SqliteConnection& connection, TransactionBehavior behavior = TransactionBehavior::Deferred);

  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  // "COMMIT". After a failure the transaction still rolls back when dropped.
  SqlResult<void> commit();
  // "ROLLBACK" now; its failure is ignored.
  void rollback();

  SqliteConnection& connection() const { return *connection_; }

 private:
  explicit SqliteTransaction(SqliteConnection& connection) : connection_(&connection) {}

  SqliteConnection* connection_;
  bool open_ = true;
};

}  // namespace common
