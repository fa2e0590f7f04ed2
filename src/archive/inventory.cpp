#include "archive/inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/archive_path.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "logger/manifest.hpp"

namespace archive {

namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS inventory_pairs (
  root_key TEXT NOT NULL,
  id TEXT NOT NULL,
  context TEXT NOT NULL,
  owner TEXT NOT NULL,
  source TEXT NOT NULL,
  manifest_sha TEXT NOT NULL,
  audio_sha TEXT NOT NULL,
  bytes TEXT NOT NULL,
  media_kind TEXT NOT NULL DEFAULT 'pcm',
  commit_confirmed INTEGER NOT NULL DEFAULT 0,
  retention TEXT NOT NULL DEFAULT 'none',
  finding TEXT NOT NULL DEFAULT 'unconfirmed_attempt',
  first_missing INTEGER,
  last_missing INTEGER,
  retired_sequence INTEGER,
  PRIMARY KEY (root_key, id)
);
CREATE TABLE IF NOT EXISTS inventory_meta (
  key TEXT PRIMARY KEY NOT NULL,
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO inventory_meta (key, value) VALUES ('retained_pairs_total', 0);
INSERT OR IGNORE INTO inventory_meta (key, value) VALUES ('retained_bytes_total', 0);
INSERT OR IGNORE INTO inventory_meta (key, value) VALUES ('retained_details_pruned', 0);
)";

common::IoError sql_error(const common::SqliteError& e) {
  return e.to_io_error();
}

template <class T>
common::IoResult<T> lift(common::SqlResult<T> r) {
  if (!r) return common::io_failure(sql_error(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

struct FileIds {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

common::IoResult<FileIds> stat_ids(int dir_fd, const char* name, int flags) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, flags) != 0)
    return common::io_failure(common::IoError::last_os_error());
  return FileIds{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The pair's row values read from the manifest's file bytes.
struct PairRow {
  std::string id;
  std::string owner;
  std::string source;
  std::string manifest_sha;
  std::string audio_sha;
  std::string bytes;
};

common::IoResult<PairRow> pair_row(std::string_view manifest_text) {
  std::string_view text = manifest_text;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto manifest = logger::read_segment_manifest(text);
  if (!manifest)
    return common::io_failure(common::invalid_data_error(logger::kInvalidArchiveManifest));
  if (!manifest->retention || manifest->retention->owner.empty())
    return common::io_failure(common::invalid_input_error(kInventoryUnowned));
  if (auto valid = logger::validate_segment_manifest(*manifest, manifest->segment_id); !valid)
    return common::io_failure(valid.error());
  return PairRow{manifest->segment_id, manifest->retention->owner,
                 manifest->source_id,  logger::manifest_digest(*manifest),
                 manifest->sha256,     std::to_string(manifest->bytes)};
}

common::IoResult<std::uint64_t> meta_value(common::SqliteConnection& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM inventory_meta WHERE key = ?1");
  if (!stmt) return common::io_failure(sql_error(stmt.error()));
  if (auto b = stmt->bind_text(1, key); !b) return common::io_failure(sql_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::io_failure(sql_error(row.error()));
  if (!*row || stmt->column_type(0) != common::SqliteType::Integer || stmt->column_int64(0) < 0)
    return common::io_failure(common::invalid_data_error(kInventoryCounterCorrupt));
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

common::IoResult<void> add_meta(common::SqliteConnection& db, std::string_view key,
                                std::uint64_t n) {
  auto current = meta_value(db, key);
  if (!current) return common::io_failure(current.error());
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(*current, n, &sum) ||
      sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return common::io_failure(common::invalid_data_error(kInventoryCounterCorrupt));
  auto stmt = db.prepare("UPDATE inventory_meta SET value = ?1 WHERE key = ?2");
  if (!stmt) return common::io_failure(sql_error(stmt.error()));
  if (auto b = stmt->bind_int64(1, static_cast<std::int64_t>(sum)); !b)
    return common::io_failure(sql_error(b.error()));
  if (auto b = stmt->bind_text(2, key); !b) return common::io_failure(sql_error(b.error()));
  return lift(stmt->run());
}

}  // namespace

Inventory::Inventory(common::SqliteConnection connection, std::string directory, std::string path,
                     std::string root_key, std::string owner, std::uint64_t capacity)
    : connection_(std::move(connection)),
      directory_(std::move(directory)),
      path_(std::move(path)),
      root_key_(std::move(root_key)),
      context_(common::sha256_hex(root_key_) + ":" + owner),
      owner_(std::move(owner)),
      capacity_(capacity) {}

common::IoResult<Inventory> Inventory::open_or_create(std::string_view data_directory, int root_fd,
                                                      std::string_view owner,
                                                      std::uint64_t capacity) {
  return open(data_directory, root_fd, owner, capacity, true);
}

common::IoResult<Inventory> Inventory::open_existing(std::string_view data_directory, int root_fd,
                                                     std::string_view owner,
                                                     std::uint64_t capacity) {
  return open(data_directory, root_fd, owner, capacity, false);
}

common::IoResult<Inventory> Inventory::open(std::string_view data_directory, int root_fd,
                                            std::string_view owner, std::uint64_t capacity,
                                            bool create) {
  if (create) {
    const std::string dir(data_directory);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return common::io_failure(common::IoError::last_os_error());
  }
  auto parent = common::open_archive_directory(data_directory);
  if (!parent) return common::io_failure(parent.error());
  struct stat root {};
  if (::fstat(root_fd, &root) != 0) return common::io_failure(common::IoError::last_os_error());
  const std::string root_key = fmt::format("{:x}:{:x}", static_cast<std::uint64_t>(root.st_dev),
                                           static_cast<std::uint64_t>(root.st_ino));
  std::string path = std::string(data_directory) + "/" + std::string(kInventoryFileName);
  if (!create) {
    if (auto exists = stat_ids(parent->get(), kInventoryFileName.data(), AT_SYMLINK_NOFOLLOW);
        !exists)
      return common::io_failure(exists.error());
  }
  auto db = common::SqliteConnection::open(
      path, create ? common::SqliteOpenMode::ReadWriteCreate : common::SqliteOpenMode::ReadWrite,
      common::SqliteLinks::Refuse);
  if (!db) return common::io_failure(sql_error(db.error()));
  if (auto t = db->set_busy_timeout(std::chrono::milliseconds(5000)); !t)
    return common::io_failure(sql_error(t.error()));
  if (create) {
    if (auto s = db->execute(kSchema); !s) return common::io_failure(sql_error(s.error()));
    ::fchmodat(parent->get(), kInventoryFileName.data(), 0600, 0);
  } else {
    auto check = db->prepare(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('inventory_pairs', 'inventory_meta')");
    if (!check) return common::io_failure(sql_error(check.error()));
    auto row = check->step();
    if (!row) return common::io_failure(sql_error(row.error()));
    if (!*row || check->column_int64(0) != 2)
      return common::io_failure(common::invalid_data_error("inventory schema missing"));
  }
  auto file = stat_ids(parent->get(), kInventoryFileName.data(), AT_SYMLINK_NOFOLLOW);
  if (!file) return common::io_failure(file.error());
  struct stat dir {};
  if (::fstat(parent->get(), &dir) != 0)
    return common::io_failure(common::IoError::last_os_error());
  Inventory inventory(std::move(*db), std::string(data_directory), std::move(path), root_key,
                      std::string(owner), capacity);
  inventory.file_dev_ = file->dev;
  inventory.file_ino_ = file->ino;
  inventory.dir_dev_ = static_cast<std::uint64_t>(dir.st_dev);
  inventory.dir_ino_ = static_cast<std::uint64_t>(dir.st_ino);
  return inventory;
}

common::IoResult<void> Inventory::ensure_unreplaced() const {
  auto parent = common::open_archive_directory(directory_);
  if (!parent) return common::io_failure(common::other_io_error(kInventoryParentReplaced));
  struct stat dir {};
  if (::fstat(parent->get(), &dir) != 0 || static_cast<std::uint64_t>(dir.st_dev) != dir_dev_ ||
      static_cast<std::uint64_t>(dir.st_ino) != dir_ino_)
    return common::io_failure(common::other_io_error(kInventoryParentReplaced));
  auto file = stat_ids(parent->get(), kInventoryFileName.data(), AT_SYMLINK_NOFOLLOW);
  if (!file || file->dev != file_dev_ || file->ino != file_ino_)
    return common::io_failure(common::other_io_error(kInventoryReplaced));
  return {};
}

common::IoResult<common::SqliteTransaction> Inventory::begin_write() {
  if (auto ok = ensure_unreplaced(); !ok) return common::io_failure(ok.error());
  return lift(
      common::SqliteTransaction::begin(connection_, common::TransactionBehavior::Immediate));
}

common::IoResult<InventoryCapacity> Inventory::check_capacity() {
  auto stmt = connection_.prepare(
      "SELECT count(*), coalesce(sum(retention = 'deleted'), 0) FROM inventory_pairs");
  if (!stmt) return common::io_failure(sql_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return common::io_failure(sql_error(row.error()));
  if (!*row || stmt->column_int64(0) < 0)
    return common::io_failure(common::invalid_data_error(kInventoryCountInvalid));
  InventoryCapacity out{static_cast<std::uint64_t>(stmt->column_int64(0)),
                        stmt->column_int64(1) > 0};
  if (out.rows >= capacity_ && !out.retired_rows)
    return common::io_failure(common::would_block_error(kInventoryCapacityReached));
  return out;
}

common::IoResult<InventoryCapacity> Inventory::check_capacity_deferred() {
  if (auto ok = ensure_unreplaced(); !ok) return common::io_failure(ok.error());
  auto tx = common::SqliteTransaction::begin(connection_, common::TransactionBehavior::Deferred);
  if (!tx) return common::io_failure(sql_error(tx.error()));
  auto capacity = check_capacity();
  if (!capacity) return capacity;
  if (auto c = tx->commit(); !c) return common::io_failure(sql_error(c.error()));
  return capacity;
}

common::IoResult<void> reserve_inventory_pair(Inventory& inventory, std::string_view manifest,
                                              InventoryStatistics* statistics) {
  auto row = pair_row(manifest);
  if (!row) return common::io_failure(row.error());
  auto tx = inventory.begin_write();
  if (!tx) return common::io_failure(tx.error());
  auto& db = inventory.connection();
  {
    auto existing = db.prepare(
        "SELECT context, owner, manifest_sha, audio_sha, media_kind FROM inventory_pairs "
        "WHERE root_key = ?1 AND id = ?2");
    if (!existing) return common::io_failure(sql_error(existing.error()));
    (void)existing->bind_text(1, inventory.root_key());
    (void)existing->bind_text(2, row->id);
    auto found = existing->step();
    if (!found) return common::io_failure(sql_error(found.error()));
    if (*found) {
      const bool same = existing->column_text(0) == inventory.context() &&
                        existing->column_text(1) == row->owner &&
                        existing->column_text(2) == row->manifest_sha &&
                        existing->column_text(3) == row->audio_sha &&
                        existing->column_text(4) == std::string_view("pcm");
      if (!same) return common::io_failure(common::invalid_input_error(kInventoryRetargeted));
      existing->reset();
      return lift(tx->commit());
    }
  }
  auto counted = db.prepare("SELECT count(*) FROM inventory_pairs");
  if (!counted) return common::io_failure(sql_error(counted.error()));
  auto n = counted->step();
  if (!n) return common::io_failure(sql_error(n.error()));
  if (!*n || counted->column_int64(0) < 0)
    return common::io_failure(common::invalid_data_error(kInventoryCountInvalid));
  const auto rows = static_cast<std::uint64_t>(counted->column_int64(0));
  counted->reset();
  if (rows > inventory.capacity())
    return common::io_failure(common::invalid_data_error(kInventoryAboveCapacity));
  if (rows == inventory.capacity()) {
    auto prune = db.prepare(
        "DELETE FROM inventory_pairs WHERE rowid = (SELECT rowid FROM inventory_pairs WHERE "
        "retention = 'deleted' AND retired_sequence IS NOT NULL ORDER BY retired_sequence "
        "LIMIT 1)");
    if (!prune) return common::io_failure(sql_error(prune.error()));
    if (auto r = prune->run(); !r) return common::io_failure(sql_error(r.error()));
    if (db.changes() != 1)
      return common::io_failure(common::would_block_error(kInventoryCapacityReached));
    if (auto a = add_meta(db, "retained_details_pruned", 1); !a) return a;
    if (statistics) ++statistics->pruned;
  }
  auto insert = db.prepare(
      "INSERT INTO inventory_pairs (root_key, id, context, owner, source, manifest_sha, "
      "audio_sha, bytes, media_kind, commit_confirmed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "'pcm', 0)");
  if (!insert) return common::io_failure(sql_error(insert.error()));
  const std::string_view values[] = {inventory.root_key(), row->id,     inventory.context(),
                                     row->owner,           row->source, row->manifest_sha,
                                     row->audio_sha,       row->bytes};
  for (int i = 0; i < 8; ++i)
    if (auto b = insert->bind_text(i + 1, values[i]); !b)
      return common::io_failure(sql_error(b.error()));
  if (auto r = insert->run(); !r) return common::io_failure(sql_error(r.error()));
  if (auto c = tx->commit(); !c) return common::io_failure(sql_error(c.error()));
  if (statistics) ++statistics->reserved;
  return {};
}

common::IoResult<void> confirm_inventory_pair(Inventory& inventory, std::string_view manifest,
                                              InventoryStatistics* statistics) {
  auto row = pair_row(manifest);
  if (!row) return common::io_failure(row.error());
  auto tx = inventory.begin_write();
  if (!tx) return common::io_failure(tx.error());
  auto& db = inventory.connection();
  auto select = db.prepare(
      "SELECT commit_confirmed FROM inventory_pairs WHERE root_key = ?1 AND id = ?2 AND "
      "context = ?3 AND manifest_sha = ?4 AND audio_sha = ?5 AND retention = 'none'");
  if (!select) return common::io_failure(sql_error(select.error()));
  const std::string_view keys[] = {inventory.root_key(), row->id, inventory.context(),
                                   row->manifest_sha, row->audio_sha};
  for (int i = 0; i < 5; ++i)
    if (auto b = select->bind_text(i + 1, keys[i]); !b)
      return common::io_failure(sql_error(b.error()));
  auto found = select->step();
  if (!found) return common::io_failure(sql_error(found.error()));
  if (!*found) return common::io_failure(common::invalid_data_error(kInventoryReservationMissing));
  const bool confirmed = select->column_int64(0) != 0;
  select->reset();
  if (!confirmed) {
    auto update = db.prepare(
        "UPDATE inventory_pairs SET commit_confirmed = 1, finding = 'committed' WHERE "
        "root_key = ?1 AND id = ?2");
    if (!update) return common::io_failure(sql_error(update.error()));
    (void)update->bind_text(1, inventory.root_key());
    (void)update->bind_text(2, row->id);
    if (auto r = update->run(); !r) return common::io_failure(sql_error(r.error()));
  }
  if (auto c = tx->commit(); !c) return common::io_failure(sql_error(c.error()));
  if (statistics && !confirmed) ++statistics->confirmed;
  return {};
}

common::IoResult<void> refuse_without_evidence_root(Inventory&, int) {
  return common::io_failure(common::other_io_error(kMissingEvidenceRoot));
}

DescribedError describe_io_error(const common::IoError& error) {
  const std::string message = error.message();
  return DescribedError{error.kind(), std::string(common::cut_at_char_boundary(message, 192))};
}

}  // namespace archive
