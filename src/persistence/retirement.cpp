// The retirement ledger in config_retirements and its two meta keys. Rows only ever gain a
// higher revision and disappear only by compaction; the floor only rises.
#include "persistence/retirement.hpp"

#include <fmt/format.h>

namespace persistence {
namespace {

// Fixed sentences.
constexpr std::string_view kUnavailablePrefix = "configuration storage unavailable: ";
constexpr std::string_view kInvalidFloor = "invalid configuration retirement floor";
constexpr std::string_view kInvalidRetirementMetadata = "invalid configuration retirement metadata";
constexpr std::string_view kLedgerExceedsBound = "configuration retirement ledger exceeds bound";

constexpr std::string_view kUpsert =
    "INSERT INTO config_retirements(alarm_id,revision) VALUES(?,?) ON CONFLICT(alarm_id) DO "
    "UPDATE SET revision=MAX(revision,excluded.revision)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM config_retirements";
constexpr std::string_view kCompactionPoint =
    "SELECT revision FROM config_retirements ORDER BY revision,alarm_id LIMIT 1 OFFSET ?";
constexpr std::string_view kRaiseFloor =
    "UPDATE meta SET value=MAX(value,?) WHERE key='config_retirement_floor'";
constexpr std::string_view kCountCompaction =
    "UPDATE meta SET value=value+1 WHERE key='config_retirement_compactions'";
constexpr std::string_view kDeleteThrough = "DELETE FROM config_retirements WHERE revision<=?";
constexpr std::string_view kReadFloor =
    "SELECT value FROM meta WHERE key='config_retirement_floor'";
constexpr std::string_view kReadLedger =
    "SELECT alarm_id,revision FROM config_retirements ORDER BY alarm_id LIMIT ?";

std::unexpected<RetirementError> unavailable(const common::SqliteError& e) {
  return std::unexpected(RetirementError{RetirementError::Kind::Unavailable,
                                         fmt::format("{}{}", kUnavailablePrefix, e.message())});
}
std::unexpected<RetirementError> invalid(std::string_view text) {
  return std::unexpected(RetirementError{RetirementError::Kind::Invalid, std::string(text)});
}

// The single integer of a one-value query; nothing when there is no row.
common::SqlResult<std::optional<std::int64_t>> single_integer(common::SqliteConnection& c,
                                                              std::string_view sql,
                                                              std::optional<std::int64_t> arg) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (arg) {
    if (auto bound = statement->bind_int64(1, *arg); !bound) return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(statement->column_int64(0));
}

common::SqlResult<void> run_ledger_statement(common::SqliteConnection& c, std::string_view sql,
                                             std::optional<std::int64_t> arg) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (arg) {
    if (auto bound = statement->bind_int64(1, *arg); !bound) return bound;
  }
  return statement->run();
}

}  // namespace

std::expected<RetirementRecord, RetirementError> record_config_retirements(
    common::SqliteConnection& connection, const std::set<std::string>& stored_alarm_ids,
    const std::set<std::string>& new_alarm_ids, const std::set<std::string>& changed_alarm_ids,
    std::uint64_t revision) {
  auto upsert = connection.prepare(kUpsert);
  if (!upsert) return unavailable(upsert.error());
  // std::set iterates in ascending byte order.
  for (const std::string& id : stored_alarm_ids) {
    if (new_alarm_ids.contains(id) && !changed_alarm_ids.contains(id)) continue;
    upsert->reset();
    upsert->clear_bindings();
    if (auto b = upsert->bind_text(1, id); !b) return unavailable(b.error());
    if (auto b = upsert->bind_int64(2, static_cast<std::int64_t>(revision)); !b)
      return unavailable(b.error());
    if (auto r = upsert->run(); !r) return unavailable(r.error());
  }
  auto count = single_integer(connection, kCount, std::nullopt);
  if (!count) return unavailable(count.error());
  const std::int64_t n = count->value_or(0);
  const bool compact = n > static_cast<std::int64_t>(kRetirementLedgerBound);
  if (compact) {
    // The row with exactly 4096 rows after it; every row of its revision goes.
    auto point = single_integer(connection, kCompactionPoint,
                                n - static_cast<std::int64_t>(kRetirementLedgerBound) - 1);
    if (!point) return unavailable(point.error());
    const std::int64_t r = point->value_or(0);
    if (auto s = run_ledger_statement(connection, kRaiseFloor, r); !s)
      return unavailable(s.error());
    if (auto s = run_ledger_statement(connection, kCountCompaction, std::nullopt); !s)
      return unavailable(s.error());
    if (auto s = run_ledger_statement(connection, kDeleteThrough, r); !s)
      return unavailable(s.error());
  }
  auto floor = single_integer(connection, kReadFloor, std::nullopt);
  if (!floor) return unavailable(floor.error());
  const std::int64_t stored_floor = floor->value_or(0);
  return RetirementRecord{stored_floor < 0 ? 0 : static_cast<std::uint64_t>(stored_floor), compact};
}

std::expected<ConfigRetirementView, RetirementError> load_config_retirements(
    common::SqliteConnection& connection, ConfiguredAlarms configured, std::uint64_t revision) {
  auto floor = single_integer(connection, kReadFloor, std::nullopt);
  if (!floor) return unavailable(floor.error());
  const std::int64_t f = floor->value_or(0);
  if (f < 0 || static_cast<std::uint64_t>(f) > revision) return invalid(kInvalidFloor);

  ConfigRetirementView view;
  view.revision = revision;
  view.floor = static_cast<std::uint64_t>(f);
  auto statement = connection.prepare(kReadLedger);
  if (!statement) return unavailable(statement.error());
  // One row more than the bound, so an oversized ledger is refused without reading it whole.
  if (auto b = statement->bind_int64(1, kRetirementLedgerBound + 1); !b)
    return unavailable(b.error());
  std::size_t rows = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return unavailable(row.error());
    if (!*row) break;
    if (++rows > kRetirementLedgerBound) return invalid(kLedgerExceedsBound);
    auto id = statement->column_text(0);
    const std::int64_t r = statement->column_int64(1);
    if (!id || id->size() > kAlarmIdMaxBytes ||
        statement->column_type(1) != common::SqliteType::Integer || r < 2 ||
        static_cast<std::uint64_t>(r) > revision) {
      return invalid(kInvalidRetirementMetadata);
    }
    view.retirements.emplace(std::string(*id), static_cast<std::uint64_t>(r));
  }
  view.source_ids = std::move(configured.source_ids);
  view.software_source_ids = std::move(configured.software_source_ids);
  view.alarm_ids = std::move(configured.alarm_ids);
  view.http_sources = std::move(configured.http_sources);
  return view;
}

bool is_alarm_current(const ConfigRetirementView& view, std::string_view alarm_id,
                      std::uint64_t observed_revision) {
  if (observed_revision > view.revision || observed_revision < view.floor) return false;
  const std::string id(alarm_id);
  if (!view.alarm_ids.contains(id)) return false;
  if (auto it = view.retirements.find(id); it != view.retirements.end()) {
    return observed_revision >= it->second;
  }
  return true;
}

}  // namespace persistence
