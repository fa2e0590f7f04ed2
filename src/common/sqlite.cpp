// SQLite connections, statements and transactions over the system library. Result codes are
// kept extended (sqlite3_extended_result_codes) so that callers can tell a full database from
// a failing disk; statements are always prepared with sqlite3_prepare_v2, whose step returns
// the specific error directly.
#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/utf8.hpp"

namespace common {

namespace {

constexpr std::string_view kInvalidSourceId = "invalid SQLite runtime source ID";
constexpr std::string_view kUnsupportedRuntimeHead = "unsupported SQLite runtime (";
constexpr std::string_view kUnsupportedRuntimeTail =
    "); this build requires the pinned bundled SQLite 3.51.3 WAL-reset fix";
constexpr std::string_view kPathHoldsNul = "database path contains a NUL byte";
constexpr std::string_view kNoStatement = "SQL text holds no statement";
constexpr std::string_view kSeveralStatements = "SQL text holds more than one statement";

class SqliteErrorDetail final : public IoErrorDetail {
 public:
  explicit SqliteErrorDetail(SqliteError error) : error_(std::move(error)) {}
  std::string message() const override { return error_.message(); }
  std::string diagnostic() const override {
    return fmt::format("SqliteFailure {{ code: {}, extended_code: {}, message: {} }}",
                       error_.code(), error_.extended_code(), debug_quote(error_.message()));
  }
  const SqliteError& error() const { return error_; }

 private:
  SqliteError error_;
};

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

SqliteError::SqliteError(int extended_code, std::string message, int system_errno)
    : extended_code_(extended_code), message_(std::move(message)), system_errno_(system_errno) {}

IoErrorKind SqliteError::kind() const {
  switch (code()) {
    case SQLITE_FULL:
      return IoErrorKind::StorageFull;
    case SQLITE_IOERR:
      if (extended_code_ == SQLITE_IOERR_NOMEM) return IoErrorKind::OutOfMemory;
      return IoErrorKind::InputOutputError;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return IoErrorKind::ResourceBusy;
    case SQLITE_NOMEM:
      return IoErrorKind::OutOfMemory;
    case SQLITE_READONLY:
      return IoErrorKind::ReadOnlyFilesystem;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return IoErrorKind::PermissionDenied;
    case SQLITE_CANTOPEN:
      return system_errno_ != 0 ? io_error_kind_from_errno(system_errno_) : IoErrorKind::Other;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return IoErrorKind::InvalidData;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return IoErrorKind::InvalidInput;
    case SQLITE_INTERRUPT:
      return IoErrorKind::Interrupted;
    default:
      return IoErrorKind::Other;
  }
}

bool SqliteError::is_storage_full() const {
  return code() == SQLITE_FULL;
}

IoError SqliteError::to_io_error() const {
  return IoError(kind(), std::make_shared<const SqliteErrorDetail>(*this));
}

const SqliteError* sqlite_error_of(const IoError& error) {
  const auto* detail = dynamic_cast<const SqliteErrorDetail*>(error.detail());
  return detail != nullptr ? &detail->error() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Runtime pin

std::expected<void, std::string> check_sqlite_runtime() {
  const char* source_id = ::sqlite3_sourceid();
  return check_sqlite_runtime(::sqlite3_libversion_number(),
                              source_id != nullptr ? std::string_view(source_id) : "");
}

std::expected<void, std::string> check_sqlite_runtime(int version_number,
                                                      std::string_view source_id) {
  if (!is_utf8(source_id)) return std::unexpected(std::string(kInvalidSourceId));
  if (version_number == SQLITE_VERSION_NUMBER && source_id == SQLITE_SOURCE_ID) return {};
  return std::unexpected(fmt::format("{}{}, {}{}", kUnsupportedRuntimeHead, version_number,
                                     source_id, kUnsupportedRuntimeTail));
}

// ---------------------------------------------------------------------------------------
// Statements

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) ::sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) ::sqlite3_finalize(stmt_);
}

SqliteError SqliteStatement::error(int rc) const {
  // The connection's error describes rc only when their primary codes agree.
  const int extended = ::sqlite3_extended_errcode(db_);
  if ((extended & 0xff) == (rc & 0xff)) {
    return SqliteError(extended, ::sqlite3_errmsg(db_), ::sqlite3_system_errno(db_));
  }
  return SqliteError(rc, ::sqlite3_errstr(rc));
}

SqlResult<void> SqliteStatement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return sql_failure(error(rc));
}

SqlResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check_bind(::sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> SqliteStatement::bind_text(int index, std::string_view value) {
  return check_bind(::sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> SqliteStatement::bind_blob(int index, std::string_view bytes) {
  return check_bind(
      ::sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

SqlResult<void> SqliteStatement::bind_null(int index) {
  return check_bind(::sqlite3_bind_null(stmt_, index));
}

SqlResult<bool> SqliteStatement::step() {
  const int rc = ::sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError failure = error(rc);
  // Leaves the statement ready for another run; the error is already taken.
  ::sqlite3_reset(stmt_);
  return sql_failure(std::move(failure));
}

SqlResult<void> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return sql_failure(std::move(row.error()));
    if (!*row) return {};
  }
}

void SqliteStatement::reset() {
  ::sqlite3_reset(stmt_);
}

void SqliteStatement::clear_bindings() {
  ::sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::column_count() const {
  return ::sqlite3_column_count(stmt_);
}

SqliteType SqliteStatement::column_type(int column) const {
  switch (::sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return SqliteType::Integer;
    case SQLITE_FLOAT:
      return SqliteType::Float;
    case SQLITE_TEXT:
      return SqliteType::Text;
    case SQLITE_BLOB:
      return SqliteType::Blob;
    default:
      return SqliteType::Null;
  }
}

std::int64_t SqliteStatement::column_int64(int column) const {
  return ::sqlite3_column_int64(stmt_, column);
}

double SqliteStatement::column_double(int column) const {
  return ::sqlite3_column_double(stmt_, column);
}

std::optional<std::string_view> SqliteStatement::column_text(int column) const {
  const unsigned char* text = ::sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::nullopt;
  const int size = ::sqlite3_column_bytes(stmt_, column);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string_view SqliteStatement::column_name(int column) const {
  const char* name = ::sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// ---------------------------------------------------------------------------------------
// Connections

SqlResult<SqliteConnection> SqliteConnection::open(std::string_view path, SqliteOpenMode mode,
                                                   SqliteLinks links) {
  if (path.find('\0') != std::string_view::npos) {
    return sql_failure(SqliteError(SQLITE_CANTOPEN, std::string(kPathHoldsNul)));
  }
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (links == SqliteLinks::Refuse) flags |= SQLITE_OPEN_NOFOLLOW;
  switch (mode) {
    case SqliteOpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case SqliteOpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case SqliteOpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  const std::string name(path);
  sqlite3* db = nullptr;
  const int rc = ::sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError failure = db != nullptr
                              ? SqliteError(::sqlite3_extended_errcode(db), ::sqlite3_errmsg(db),
                                            ::sqlite3_system_errno(db))
                              : SqliteError(rc, ::sqlite3_errstr(rc));
    ::sqlite3_close_v2(db);
    return sql_failure(std::move(failure));
  }
  ::sqlite3_extended_result_codes(db, 1);
  return SqliteConnection(db);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) ::sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  // close_v2 defers the close until the last statement is finalised, so the order in which
  // owners are dropped does not matter.
  if (db_ != nullptr) ::sqlite3_close_v2(db_);
}

SqliteError SqliteConnection::error(int rc) const {
  const int extended = ::sqlite3_extended_errcode(db_);
  if ((extended & 0xff) == (rc & 0xff)) {
    return SqliteError(extended, ::sqlite3_errmsg(db_), ::sqlite3_system_errno(db_));
  }
  return SqliteError(rc, ::sqlite3_errstr(rc));
}

SqlResult<void> SqliteConnection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = ::sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::unique_ptr<char, decltype(&::sqlite3_free)> owned(message, &::sqlite3_free);
  SqliteError failure = error(rc);
  if (owned) failure = SqliteError(failure.extended_code(), owned.get(), failure.system_errno());
  return sql_failure(std::move(failure));
}

SqlResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = ::sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return sql_failure(error(rc));
  SqliteStatement statement(db_, stmt);
  if (stmt == nullptr) return sql_failure(SqliteError(SQLITE_MISUSE, std::string(kNoStatement)));
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (!is_blank(sql.substr(used))) {
    return sql_failure(SqliteError(SQLITE_MISUSE, std::string(kSeveralStatements)));
  }
  return statement;
}

SqlResult<void> SqliteConnection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = ::sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return sql_failure(error(rc));
  return {};
}

std::optional<std::string_view> SqliteConnection::database_filename(const char* schema) const {
  const char* name = ::sqlite3_db_filename(db_, schema);
  if (name == nullptr) return std::nullopt;
  return std::string_view(name);
}

std::int64_t SqliteConnection::last_insert_rowid() const {
  return ::sqlite3_last_insert_rowid(db_);
}

std::int64_t SqliteConnection::changes() const {
  return ::sqlite3_changes64(db_);
}

bool SqliteConnection::in_transaction() const {
  return ::sqlite3_get_autocommit(db_) == 0;
}

// ---------------------------------------------------------------------------------------
// Transactions

SqlResult<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& connection,
                                                      TransactionBehavior behavior) {
  auto begun =
      connection.execute(behavior == TransactionBehavior::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return sql_failure(std::move(begun.error()));
  return SqliteTransaction(connection);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

SqliteTransaction::~SqliteTransaction() {
  rollback();
}

SqlResult<void> SqliteTransaction::commit() {
  if (!open_) return {};
  auto committed = connection_->execute("COMMIT");
  if (!committed) return committed;
  open_ = false;
  return {};
}

void SqliteTransaction::rollback() {
  if (!open_) return;
  open_ = false;
  // SQLite may already have rolled back on its own (a full disk, an I/O error); a ROLLBACK
  // then has nothing to do.
  if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

}  // namespace common
