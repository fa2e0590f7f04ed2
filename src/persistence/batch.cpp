// Event batches. Statement texts are fixed and values reach SQL only through bound parameters.
// The writer never commits: its caller owns the transaction, so every early return leaves the
// batch wholly unwritten once the caller rolls back.
#include "persistence/batch.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "notifications/event.hpp"
#include "persistence/sql.hpp"

namespace persistence {

namespace {

using common::IoError;
using common::IoErrorKind;
using common::IoResult;
using common::SqliteConnection;
using common::SqliteStatement;

// Fixed sentences.
constexpr std::string_view kShuttingDown = "persistence is shutting down";
constexpr std::string_view kBatchQueueUnavailable = "persistence queue unavailable";
constexpr std::string_view kSnapshotOverflow = "persistence snapshot exceeds metadata bound";
constexpr std::string_view kEventOverflow = "event exceeds metadata bound";
constexpr std::string_view kBatchQueueOverflow = "persistence batch queue overflow";
constexpr std::string_view kByteQueueOverflow = "persistence byte queue overflow";
constexpr std::string_view kLossOnlyAppend =
    "loss-only append requires original recording_loss events";
constexpr std::string_view kLossOnlyContract = "invalid loss-only transaction contract";
constexpr std::string_view kMissingArchiveIdentity = "missing archive operation identity";
constexpr std::string_view kNonLossInReducer = "transaction loss reducer received non-loss event";
constexpr std::string_view kEventNotObject = "event is not a JSON object";
constexpr std::string_view kLossSourceMismatch = "recording loss source mismatch";
constexpr std::string_view kInvalidSession = "invalid recording session";
constexpr std::string_view kInvalidSessionVersion = "invalid recording session version";
constexpr std::string_view kInvalidSessionAction = "invalid recording session action";
constexpr std::string_view kFinishMismatch =
    "recording session finish does not match active session";
constexpr std::string_view kInvalidBoundary = "invalid recording session boundary";
constexpr std::string_view kBoundaryMismatch =
    "recording session boundary does not match active session";
constexpr std::string_view kRtcPrefixMismatch =
    "RTC prefix does not match active recording session";
constexpr std::string_view kRtcPrefixCheckUnavailable = "RTC prefix check unavailable";
constexpr std::string_view kLossLedgerUnavailable = "recording loss ledger unavailable";
constexpr std::string_view kLossInitialPrune = "loss initial prune count invariant";
constexpr std::string_view kLossCountOverflow = "loss row count overflow";
constexpr std::string_view kLossCountInvariant = "loss row count invariant";
constexpr std::string_view kLossCountUnderflow = "loss row count underflow";
constexpr std::string_view kAuditPairLostCheckpoint = "audit pair lost original checkpoint";
constexpr std::string_view kAuditPairEmpty = "audit pair requires nonempty members";
constexpr std::string_view kHistoryGapHead = "Bounded persistence queue lost ";
constexpr std::string_view kHistoryGapTail = " metadata events; history is incomplete";

// Statements.
constexpr std::string_view kAddLostEvents =
    "UPDATE meta SET value=MIN(9223372036854775807,value+?) WHERE key='lost_event_count'";
constexpr std::string_view kReadArchiveState = "SELECT state FROM archive_operations WHERE id=?";
constexpr std::string_view kUpsertArchiveOperation =
    "INSERT INTO archive_operations(id,state,payload) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "state=excluded.state,payload=excluded.payload";
constexpr std::string_view kCountArchiveOperations = "SELECT count(*) FROM archive_operations";
constexpr std::string_view kCountEvictedUnfinished =
    "UPDATE meta SET value=value+1 WHERE key='history_gap_count' AND EXISTS(SELECT 1 FROM "
    "archive_operations WHERE id=(SELECT id FROM archive_operations ORDER BY (state IN "
    "('requested','prepared')),created,id LIMIT 1) AND state IN ('requested','prepared'))";
constexpr std::string_view kEvictArchiveOperations =
    "DELETE FROM archive_operations WHERE id IN (SELECT id FROM archive_operations ORDER BY (state "
    "IN ('requested','prepared')),created,id LIMIT ?)";
constexpr std::string_view kSetStorageHealthAlarm =
    "INSERT INTO meta(key,value) VALUES('storage_health_alarm',?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr std::string_view kAcknowledgePtpPacketAlarm =
    "UPDATE meta SET value=2 WHERE key=? AND value IN (1,2)";
constexpr std::string_view kSetMetaFlag =
    "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kSetPtpAlarm =
    "INSERT INTO meta(key,value) VALUES('ptp_alarm',?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr std::string_view kWriteStateRow =
    "INSERT INTO state(id,payload) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
    "payload=excluded.payload";
constexpr std::string_view kReadLossTotals = "SELECT payload FROM recording_loss_totals WHERE id=1";
constexpr std::string_view kReadSession = "SELECT session,clean FROM recording_session WHERE id=1";
constexpr std::string_view kBeginSession =
    "INSERT INTO recording_session VALUES(1,?,0) ON CONFLICT(id) DO UPDATE SET "
    "session=excluded.session,clean=0";
constexpr std::string_view kFinishSession =
    "UPDATE recording_session SET clean=1 WHERE id=1 AND session=?";
constexpr std::string_view kSessionRunning =
    "SELECT EXISTS(SELECT 1 FROM recording_session WHERE id=1 AND session=? AND clean=0)";
constexpr std::string_view kHasTemporaryTrigger =
    "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='trigger')";
constexpr std::string_view kHasForeignTrigger =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='trigger' AND NOT "
    "COALESCE((tbl_name='notification_incidents' AND ((name='notification_audio_anchor_cleanup' "
    "AND sql=?1) OR (name='notification_restored_anchor_cleanup' AND sql=?2))),0))";
constexpr std::string_view kAnchorCleanupTrigger =
    "CREATE TRIGGER notification_audio_anchor_cleanup AFTER DELETE ON notification_incidents "
    "BEGIN DELETE FROM notification_audio_anchors WHERE incident_id=OLD.id AND "
    "collection_state='finished'; END";
constexpr std::string_view kRestoredAnchorCleanupTrigger =
    "CREATE TRIGGER notification_restored_anchor_cleanup AFTER DELETE ON notification_incidents "
    "BEGIN DELETE FROM notification_audio_anchors WHERE incident_id=OLD.id AND "
    "collection_state='restore_suspended'; END";
constexpr std::string_view kCountLossRows = "SELECT count(*) FROM recording_loss";
constexpr std::string_view kOldestLossRow =
    "SELECT sequence FROM recording_loss ORDER BY sequence ASC LIMIT 1";

constexpr std::int64_t kMaxArchiveOperations = 10000;
constexpr std::uint64_t kMaxLossRows = 4096;
constexpr std::size_t kMinReducedBatch = 2;
constexpr std::size_t kMaxReducedBatch = 32;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// ---------------------------------------------------------------------------------------
// Small helpers

std::unexpected<IoError> batch_failure(std::string_view text) {
  return std::unexpected(IoError(IoErrorKind::InvalidData, std::string(text)));
}

std::unexpected<IoError> batch_failure(const common::SqliteError& error) {
  return std::unexpected(error.to_io_error());
}

SubmissionRefusal refusal(std::string_view text, std::uint64_t lost = 0, bool fault = false) {
  return SubmissionRefusal{std::string(text), lost, fault, false};
}

// A statement with its parameters bound in order; texts and integers only.
using Param = std::variant<std::int64_t, std::string_view>;

IoResult<SqliteStatement> prepared(SqliteConnection& connection, std::string_view sql,
                                   std::initializer_list<Param> params) {
  auto statement = connection.prepare(sql);
  if (!statement) return batch_failure(statement.error());
  int index = 1;
  for (const Param& param : params) {
    auto bound = std::holds_alternative<std::int64_t>(param)
                     ? statement->bind_int64(index, std::get<std::int64_t>(param))
                     : statement->bind_text(index, std::get<std::string_view>(param));
    if (!bound) return batch_failure(bound.error());
    ++index;
  }
  return std::move(*statement);
}

IoResult<void> run(SqliteConnection& connection, std::string_view sql,
                   std::initializer_list<Param> params = {}) {
  auto statement = prepared(connection, sql, params);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto ran = statement->run(); !ran) return batch_failure(ran.error());
  return {};
}

// The first column of the first row as an integer (0 without a row).
IoResult<std::int64_t> query_int(SqliteConnection& connection, std::string_view sql,
                                 std::initializer_list<Param> params = {}) {
  auto statement = prepared(connection, sql, params);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return batch_failure(row.error());
  return *row ? statement->column_int64(0) : 0;
}

// A member's string, or nothing when it is absent or not a string.
std::optional<std::string_view> string_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::string_view text_member(const nlohmann::json& object, std::string_view key) {
  return string_member(object, key).value_or(std::string_view());
}

// The snapshot's config_revision when it is a non-negative integer, else 0.
std::uint64_t snapshot_config_revision(const nlohmann::json* snapshot) {
  if (snapshot == nullptr || !snapshot->is_object()) return 0;
  const auto it = snapshot->find("config_revision");
  if (it == snapshot->end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Removes the named members from every object element of the snapshot's sources array; returns
// whether anything was removed.
bool strip_source_members(nlohmann::json& snapshot, std::initializer_list<std::string_view> keys) {
  if (!snapshot.is_object()) return false;
  const auto sources = snapshot.find("sources");
  if (sources == snapshot.end() || !sources->is_array()) return false;
  bool removed = false;
  for (nlohmann::json& source : *sources) {
    if (!source.is_object()) continue;
    for (std::string_view key : keys) {
      const auto it = source.find(key);
      if (it != source.end()) {
        source.erase(it);
        removed = true;
      }
    }
  }
  return removed;
}

bool any_source_has(const nlohmann::json* snapshot, std::string_view key) {
  if (snapshot == nullptr || !snapshot->is_object()) return false;
  const auto sources = snapshot->find("sources");
  if (sources == snapshot->end() || !sources->is_array()) return false;
  for (const nlohmann::json& source : *sources) {
    if (source.is_object() && source.contains(key)) return true;
  }
  return false;
}

bool is_session_identity(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ledger_complete(const LossLedgerPort& ledger) {
  return ledger.read_totals && ledger.read_record && ledger.uncertain_session_end &&
         ledger.apply_record && ledger.prune_through && ledger.cap_and_store && ledger.store_totals;
}

// ---------------------------------------------------------------------------------------
// Recording loss and session bookkeeping

// Reads the totals row and lets the ledger check it.
IoResult<nlohmann::json> read_loss_totals(SqliteConnection& connection,
                                          const LossLedgerPort& ledger) {
  if (!ledger_complete(ledger)) return batch_failure(kLossLedgerUnavailable);
  auto statement = prepared(connection, kReadLossTotals, {});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return batch_failure(row.error());
  if (!*row) return batch_failure("Query returned no rows");
  auto totals = common::parse_json_value(statement->column_text(0).value_or(""));
  if (!totals) return batch_failure(totals.error());
  if (auto checked = ledger.read_totals(*totals); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*totals);
}

// Reads an event's loss record and checks that it names the event's source and programme.
IoResult<LossRecord> read_event_loss_record(const nlohmann::json& event,
                                            const LossLedgerPort& ledger) {
  auto record = ledger.read_record(text_member(event, "message"));
  if (!record) return record;
  const auto programme = event.find("programme");
  const std::string event_programme =
      programme == event.end() ? "null" : common::dump_json_value(*programme);
  if (record->source_id != text_member(event, "source_id") ||
      record->programme_json != event_programme) {
    return batch_failure(kLossSourceMismatch);
  }
  return record;
}

IoResult<void> apply_loss_event(SqliteConnection& connection, const nlohmann::json& event,
                                const LossLedgerPort& ledger) {
  auto totals = read_loss_totals(connection, ledger);
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto record = read_event_loss_record(event, ledger);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto applied = ledger.apply_record(connection, *totals, *record, false); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return ledger.cap_and_store(connection, *totals, true);
}

IoResult<void> apply_session_event(SqliteConnection& connection, const nlohmann::json& event,
                                   const BatchWriterPort& port) {
  const LossLedgerPort& ledger = port.loss_ledger;
  auto totals = read_loss_totals(connection, ledger);
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto message = common::parse_json_value(text_member(event, "message"));
  if (!message) return batch_failure(message.error());
  if (!message->is_object()) return batch_failure(kInvalidSession);
  const auto session = string_member(*message, "session");
  if (!session || !is_session_identity(*session)) return batch_failure(kInvalidSession);
  const auto version = message->find("version");
  if (version == message->end() || !version->is_number_integer() || *version != 1) {
    return batch_failure(kInvalidSessionVersion);
  }
  const auto action = string_member(*message, "action");
  if (!action || (*action != "begin" && *action != "finish" && *action != "boundary" &&
                  *action != "rtc_source_admitted_prefix")) {
    return batch_failure(kInvalidSessionAction);
  }

  if (*action == "begin") {
    auto statement = prepared(connection, kReadSession, {});
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return batch_failure(row.error());
    std::optional<std::string> unfinished;
    if (*row && statement->column_int64(1) == 0) {
      const std::string previous(statement->column_text(0).value_or(""));
      if (previous != *session) unfinished = previous;
    }
    statement->reset();
    if (unfinished) {
      auto record = ledger.uncertain_session_end(*unfinished);
      if (!record) return std::unexpected(std::move(record.error()));
      if (auto applied = ledger.apply_record(connection, *totals, *record, false); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    }
    if (auto begun = run(connection, kBeginSession, {*session}); !begun) return begun;
  } else if (*action == "finish") {
    if (auto finished = run(connection, kFinishSession, {*session}); !finished) return finished;
    if (connection.changes() != 1) return batch_failure(kFinishMismatch);
  } else {
    std::string_view mismatch = kBoundaryMismatch;
    if (*action == "boundary") {
      const auto serial = message->find("producer_serial");
      const bool valid = serial != message->end() && serial->is_number_integer() &&
                         (serial->is_number_unsigned() ? serial->get<std::uint64_t>() > 0
                                                       : serial->get<std::int64_t>() > 0);
      if (!valid) return batch_failure(kInvalidBoundary);
    } else {
      if (!port.check_rtc_prefix) return batch_failure(kRtcPrefixCheckUnavailable);
      if (auto checked = port.check_rtc_prefix(event, *message); !checked) return checked;
      mismatch = kRtcPrefixMismatch;
    }
    auto running = query_int(connection, kSessionRunning, {*session});
    if (!running) return std::unexpected(std::move(running.error()));
    if (*running == 0) return batch_failure(mismatch);
  }
  return ledger.cap_and_store(connection, *totals, true);
}

// State of a loss-only batch reduced in memory: the totals read once and the tracked row count.
struct LossReduction {
  nlohmann::json totals;
  std::optional<std::uint64_t> rows;
};

// Whether a loss-only batch may be reduced: 2 to 32 events and no trigger other than the two
// anchor cleanups, which touch no ledger table and so cannot disturb the tracked row count.
IoResult<bool> reduction_applies(SqliteConnection& connection, std::size_t events) {
  if (events < kMinReducedBatch || events > kMaxReducedBatch) return false;
  auto temporary = query_int(connection, kHasTemporaryTrigger);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  if (*temporary != 0) return false;
  auto foreign = query_int(connection, kHasForeignTrigger,
                           {kAnchorCleanupTrigger, kRestoredAnchorCleanupTrigger});
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  return *foreign == 0;
}

IoResult<void> reduce_loss_event(SqliteConnection& connection, const nlohmann::json& event,
                                 const LossLedgerPort& ledger, LossReduction& reduction) {
  auto record = read_event_loss_record(event, ledger);
  if (!record) return std::unexpected(std::move(record.error()));
  auto added = ledger.apply_record(connection, reduction.totals, *record, true);
  if (!added) return std::unexpected(std::move(added.error()));

  if (!reduction.rows) {
    if (auto capped = ledger.cap_and_store(connection, reduction.totals, false); !capped) {
      return capped;
    }
    auto count = query_int(connection, kCountLossRows);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count < 0 || static_cast<std::uint64_t>(*count) > kMaxLossRows) {
      return batch_failure(kLossInitialPrune);
    }
    reduction.rows = static_cast<std::uint64_t>(*count);
    return {};
  }

  const std::uint64_t rows = *reduction.rows;
  if (rows > std::numeric_limits<std::uint64_t>::max() - *added)
    return batch_failure(kLossCountOverflow);
  const std::uint64_t m = rows + *added;
  if (m > kMaxLossRows + 1) return batch_failure(kLossCountInvariant);
  std::int64_t through = 0;
  if (m == kMaxLossRows + 1) {
    auto oldest = query_int(connection, kOldestLossRow);
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    through = *oldest;
  }
  auto pruned = ledger.prune_through(connection, reduction.totals, through);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  if (*pruned > m) return batch_failure(kLossCountUnderflow);
  reduction.rows = m - *pruned;
  return {};
}

// ---------------------------------------------------------------------------------------
// Per-event steps of the writer

// Mirrors an archive operation event into archive_operations, evicting beyond 10000 rows.
IoResult<void> mirror_archive_operation(SqliteConnection& connection, const nlohmann::json& event,
                                        const std::string& event_json) {
  auto message = common::parse_json_value(text_member(event, "message"));
  if (!message) return batch_failure(message.error());
  const auto id = message->is_object() ? string_member(*message, "operation_id") : std::nullopt;
  if (!id) return batch_failure(kMissingArchiveIdentity);
  const std::string_view state = text_member(event, "state");

  auto statement = prepared(connection, kReadArchiveState, {*id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return batch_failure(row.error());
  bool upsert = false;
  if (!*row) {
    upsert = state == "requested";
  } else {
    const std::string stored(statement->column_text(0).value_or(""));
    upsert = (stored == "prepared" || stored == "requested") && stored != state;
  }
  statement->reset();
  if (!upsert) return {};

  if (auto done = run(connection, kUpsertArchiveOperation, {*id, state, event_json}); !done) {
    return done;
  }
  auto count = query_int(connection, kCountArchiveOperations);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kMaxArchiveOperations) {
    if (auto counted = run(connection, kCountEvictedUnfinished); !counted) return counted;
    return run(connection, kEvictArchiveOperations, {*count - kMaxArchiveOperations});
  }
  return {};
}

IoResult<void> write_alarm_flags(SqliteConnection& connection, const nlohmann::json& event,
                                 const BatchWriterPort& port) {
  const AlarmEventFacts facts = alarm_event_facts(event);
  const bool active = facts.state == "active";
  const bool inactive = facts.state == "inactive";
  if (facts.source_id == "system" && facts.kind == "storage_health" &&
      facts.alarm_id == "storage_health" && !facts.has_channel && (active || inactive)) {
    if (auto done = run(connection, kSetStorageHealthAlarm, {std::int64_t{active ? 1 : 0}});
        !done) {
      return done;
    }
  }
  if (is_ptp_packet_alarm_acknowledgement(facts)) {
    const std::string key = fmt::format("{}{}", sql::kPtpPacketAlarmPrefix, *facts.alarm_id);
    if (auto done = run(connection, kAcknowledgePtpPacketAlarm, {std::string_view(key)}); !done) {
      return done;
    }
  }
  if (port.is_ptp_alarm_transition && port.is_ptp_alarm_transition(event) && (active || inactive)) {
    const std::string key = fmt::format("{}{}", sql::kPtpPacketAlarmPrefix, facts.kind);
    if (auto done =
            run(connection, kSetMetaFlag, {std::string_view(key), std::int64_t{active ? 1 : 0}});
        !done) {
      return done;
    }
  }
  if (is_system_ptp_alarm(facts)) {
    const std::int64_t code = active ? ptp_alarm_code(facts.kind).value_or(0) : 0;
    if (auto done = run(connection, kSetPtpAlarm, {code}); !done) return done;
  }
  return {};
}

IoResult<void> prune_events(SqliteConnection& connection) {
  auto through = prune_point(connection);
  if (!through) return std::unexpected(std::move(through.error()));
  for (std::string_view sql :
       {sql::kDeleteEventsThrough, sql::kDeleteOriginsThrough, sql::kRaisePrunedThrough}) {
    if (auto done = run(connection, sql, {*through}); !done) return done;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Submission

SubmissionRefusal shutting_down_refusal() {
  return refusal(kShuttingDown);
}

SubmissionRefusal queue_unavailable_refusal(bool best_effort, std::size_t event_count) {
  return best_effort ? refusal(kBatchQueueUnavailable)
                     : refusal(kBatchQueueUnavailable, event_count, true);
}

std::expected<std::uint64_t, SubmissionRefusal> measure_event_batch(
    std::optional<std::size_t> snapshot_json_bytes, std::span<const std::size_t> event_json_bytes) {
  const std::uint64_t events = event_json_bytes.size();
  if (snapshot_json_bytes && *snapshot_json_bytes > kMaxSnapshotJsonBytes) {
    SubmissionRefusal refused = refusal(kSnapshotOverflow, events, true);
    refused.snapshot_overflow = true;
    return std::unexpected(std::move(refused));
  }
  std::uint64_t size = snapshot_json_bytes.value_or(kAbsentSnapshotBytes);
  for (std::size_t bytes : event_json_bytes) {
    if (bytes > kMaxEventJsonBytes) return std::unexpected(refusal(kEventOverflow, events, true));
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - size;
    size = bytes > room ? std::numeric_limits<std::uint64_t>::max() : size + bytes;
  }
  return size;
}

std::uint64_t event_batch_byte_limit(bool best_effort, std::uint64_t checkpoint_bytes_held) {
  if (!best_effort) return kMaxEventBatchBytesInFlight;
  const std::uint64_t c = std::min(checkpoint_bytes_held, kMaxEventBatchBytesInFlight);
  return c + (kMaxEventBatchBytesInFlight - c) / 2;
}

bool try_reserve_bounded(std::atomic<std::uint64_t>& in_use, std::uint64_t amount,
                         std::uint64_t limit) {
  std::uint64_t current = in_use.load(std::memory_order_relaxed);
  for (;;) {
    if (amount > limit || current > limit - amount) return false;
    if (in_use.compare_exchange_weak(current, current + amount, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
}

std::expected<void, SubmissionRefusal> reserve_event_batch(
    std::atomic<std::uint64_t>& batches_in_use, std::atomic<std::uint64_t>& bytes_in_use,
    std::uint64_t measured_bytes, bool best_effort, std::uint64_t checkpoint_bytes_held,
    std::size_t event_count) {
  const std::uint64_t batch_limit =
      best_effort ? kMaxBestEffortBatchesInFlight : kMaxEventBatchesInFlight;
  const std::uint64_t lost = best_effort ? 0 : event_count;
  if (!try_reserve_bounded(batches_in_use, 1, batch_limit)) {
    return std::unexpected(refusal(kBatchQueueOverflow, lost, !best_effort));
  }
  if (!try_reserve_bounded(bytes_in_use, measured_bytes,
                           event_batch_byte_limit(best_effort, checkpoint_bytes_held))) {
    batches_in_use.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(refusal(kByteQueueOverflow, lost, !best_effort));
  }
  return {};
}

std::expected<void, SubmissionRefusal> check_receipt_batch_shape(
    bool has_snapshot, bool has_companion, std::span<const std::string_view> kinds) {
  if (has_snapshot || has_companion) return {};
  for (std::string_view kind : kinds) {
    if (kind != "recording_loss") return std::unexpected(refusal(kLossOnlyAppend));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Batch writer

IoResult<std::vector<std::int64_t>> apply_batch(Store& store, const common::SqliteTransaction&,
                                                const BatchWrite& batch,
                                                const BatchWriterPort& port) {
  SqliteConnection& connection = store.connection;

  // Each event is read once; the writer looks only at its members.
  std::vector<nlohmann::json> events;
  events.reserve(batch.events.size());
  for (const std::string& text : batch.events) {
    auto event = common::parse_json_value(text);
    if (!event) return batch_failure(event.error());
    if (!event->is_object()) return batch_failure(kEventNotObject);
    events.push_back(std::move(*event));
  }

  std::optional<BatchAdmission> admission;
  if (batch.loss_only) {
    bool valid = batch.lost_events == 0 && !batch.write_snapshot;
    for (const nlohmann::json& event : events) {
      valid = valid && text_member(event, "kind") == "recording_loss";
    }
    if (!valid) return batch_failure(kLossOnlyContract);
  } else if (port.load_admission) {
    auto loaded = port.load_admission(store);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    admission = std::move(*loaded);
  }
  const std::uint64_t config_revision = snapshot_config_revision(batch.snapshot);

  // The outbox never sees the original SDP texts of the sources.
  std::optional<nlohmann::json> stripped_snapshot;
  if (any_source_has(batch.snapshot, "original_sdp")) {
    stripped_snapshot = *batch.snapshot;
    strip_source_members(*stripped_snapshot, {"original_sdp"});
  }
  static const nlohmann::json kNullSnapshot;
  const nlohmann::json& notification_snapshot = stripped_snapshot ? *stripped_snapshot
                                                : batch.snapshot  ? *batch.snapshot
                                                                  : kNullSnapshot;

  if (batch.lost_events != 0) {
    const auto lost = static_cast<std::int64_t>(
        std::min<std::uint64_t>(batch.lost_events, static_cast<std::uint64_t>(kMaxInt64)));
    if (auto added = run(connection, kAddLostEvents, {lost}); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }

  std::optional<LossReduction> reduction;
  if (batch.loss_only) {
    auto reduce = reduction_applies(connection, events.size());
    if (!reduce) return std::unexpected(std::move(reduce.error()));
    if (*reduce) {
      auto totals = read_loss_totals(connection, port.loss_ledger);
      if (!totals) return std::unexpected(std::move(totals.error()));
      reduction = LossReduction{std::move(*totals), std::nullopt};
    }
  }

  std::vector<std::int64_t> sequences;
  sequences.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const nlohmann::json& event = events[i];
    const std::string& event_json = batch.events[i];
    const std::string_view kind = text_member(event, "kind");

    if (kind == "archive_operation" ||
        (kind == "archive_access" && text_member(event, "message").starts_with("{"))) {
      if (auto mirrored = mirror_archive_operation(connection, event, event_json); !mirrored) {
        return std::unexpected(std::move(mirrored.error()));
      }
    }

    if (reduction) {
      if (kind != "recording_loss") return batch_failure(kNonLossInReducer);
      if (auto reduced = reduce_loss_event(connection, event, port.loss_ledger, *reduction);
          !reduced) {
        return std::unexpected(std::move(reduced.error()));
      }
    } else if (kind == "recording_loss") {
      if (auto applied = apply_loss_event(connection, event, port.loss_ledger); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    } else if (kind == "recording_session") {
      if (auto applied = apply_session_event(connection, event, port); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    }

    const bool admitted =
        !admission || !admission->is_current || admission->is_current(event, config_revision);
    if (admitted) {
      if (auto flagged = write_alarm_flags(connection, event, port); !flagged) {
        return std::unexpected(std::move(flagged.error()));
      }
    }
    if (kind == "history_gap") {
      if (auto counted = run(connection, sql::kCountHistoryGap); !counted) {
        return std::unexpected(std::move(counted.error()));
      }
    }

    if (event_json.size() > kMaxEventJsonBytes) return batch_failure(kEventOverflow);
    if (auto inserted = run(connection, sql::kInsertEvent, {std::string_view(event_json)});
        !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    const std::int64_t sequence = connection.last_insert_rowid();
    sequences.push_back(sequence);

    if (admitted && kind != "recording_session" && kind != "recording_loss" && port.queue_event) {
      const std::string event_id = fmt::format("{}:{}", store.database_id, sequence);
      if (auto queued = port.queue_event(store, event_id, event, notification_snapshot,
                                         common::wall_clock_unix_ms());
          !queued) {
        return std::unexpected(std::move(queued.error()));
      }
    }
  }

  if (reduction) {
    if (auto stored = port.loss_ledger.store_totals(connection, reduction->totals); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }

  if (batch.write_snapshot && batch.snapshot != nullptr) {
    nlohmann::json row = admission && admission->retain_configured_sources
                             ? admission->retain_configured_sources(*batch.snapshot)
                             : *batch.snapshot;
    strip_source_members(row, {"meters", "counters", "original_sdp"});
    const std::string text = common::dump_json_value(row);
    if (auto written = run(connection, kWriteStateRow, {std::string_view(text)}); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }

  if (auto pruned = prune_events(connection); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  return sequences;
}

// ---------------------------------------------------------------------------------------
// Commits

namespace {

CommitFailure commit_failure(IoError error, bool at_commit = false) {
  return CommitFailure{std::move(error), at_commit};
}

std::unexpected<CommitFailure> refuse_commit(std::string_view text) {
  return std::unexpected(commit_failure(IoError(IoErrorKind::InvalidData, std::string(text))));
}

}  // namespace

CommitResult<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> commit_audit_pair(
    Store& store, const PreparedEvents& first, const PreparedEvents& second,
    const BatchWriterPort& port) {
  if (first.snapshot == nullptr || second.snapshot == nullptr) {
    return refuse_commit(kAuditPairLostCheckpoint);
  }
  if (first.events.empty() || second.events.empty()) return refuse_commit(kAuditPairEmpty);
  auto transaction = common::SqliteTransaction::begin(store.connection);
  if (!transaction) return std::unexpected(commit_failure(transaction.error().to_io_error()));
  auto stored_first = apply_batch(
      store, *transaction, BatchWrite{.events = first.events, .snapshot = first.snapshot}, port);
  if (!stored_first) return std::unexpected(commit_failure(std::move(stored_first.error())));
  auto stored_second = apply_batch(
      store, *transaction,
      BatchWrite{.events = second.events, .snapshot = second.snapshot, .write_snapshot = true},
      port);
  if (!stored_second) return std::unexpected(commit_failure(std::move(stored_second.error())));
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(commit_failure(committed.error().to_io_error(), true));
  }
  return std::pair(std::move(*stored_first), std::move(*stored_second));
}

CommitResult<std::vector<std::int64_t>> commit_loss_only_append(Store& store,
                                                                std::span<const std::string> events,
                                                                const BatchWriterPort& port) {
  for (const std::string& text : events) {
    auto event = common::parse_json_value(text);
    if (!event || !event->is_object() || text_member(*event, "kind") != "recording_loss") {
      return refuse_commit(kLossOnlyAppend);
    }
  }
  auto transaction = common::SqliteTransaction::begin(store.connection);
  if (!transaction) return std::unexpected(commit_failure(transaction.error().to_io_error()));
  auto stored =
      apply_batch(store, *transaction, BatchWrite{.events = events, .loss_only = true}, port);
  if (!stored) return std::unexpected(commit_failure(std::move(stored.error())));
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(commit_failure(committed.error().to_io_error(), true));
  }
  return std::move(*stored);
}

CommitResult<std::vector<std::int64_t>> commit_snapshot_batch(Store& store,
                                                              std::span<const std::string> events,
                                                              const nlohmann::json& snapshot,
                                                              std::uint64_t lost_events,
                                                              const BatchWriterPort& port) {
  auto transaction = common::SqliteTransaction::begin(store.connection);
  if (!transaction) return std::unexpected(commit_failure(transaction.error().to_io_error()));
  auto stored = apply_batch(store, *transaction,
                            BatchWrite{.events = events,
                                       .snapshot = &snapshot,
                                       .lost_events = lost_events,
                                       .write_snapshot = true},
                            port);
  if (!stored) return std::unexpected(commit_failure(std::move(stored.error())));
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(commit_failure(committed.error().to_io_error(), true));
  }
  return std::move(*stored);
}

CommitFailureAction commit_failure_action(const CommitFailure& failure) {
  if (failure.at_commit) return CommitFailureAction::Retry;
  if (const common::SqliteError* sqlite = common::sqlite_error_of(failure.error)) {
    switch (sqlite->code()) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_IOERR:
      case SQLITE_FULL:
      case SQLITE_NOMEM:
      case SQLITE_CANTOPEN:
        return CommitFailureAction::Retry;
      default:
        return CommitFailureAction::Settle;
    }
  }
  // Failures of the sharing subsystems' own storage keep their kinds.
  switch (failure.error.kind()) {
    case IoErrorKind::ResourceBusy:
    case IoErrorKind::InputOutputError:
    case IoErrorKind::StorageFull:
    case IoErrorKind::OutOfMemory:
      return CommitFailureAction::Retry;
    default:
      return CommitFailureAction::Settle;
  }
}

std::uint64_t lost_events_on_settle(std::size_t own_event_count, std::uint64_t lost_count_taken) {
  const std::uint64_t own = own_event_count;
  return lost_count_taken > std::numeric_limits<std::uint64_t>::max() - own
             ? std::numeric_limits<std::uint64_t>::max()
             : own + lost_count_taken;
}

std::string history_gap_message(std::uint64_t lost_events) {
  return fmt::format("{}{}{}", kHistoryGapHead, lost_events, kHistoryGapTail);
}

std::string history_gap_event(std::uint64_t lost_events, std::uint64_t monotonic_ns) {
  notifications::AlarmEvent event;
  event.source_id = std::string(kHistoryGapSourceId);
  event.kind = std::string(kHistoryGapKind);
  event.state = std::string(kHistoryGapState);
  event.message = history_gap_message(lost_events);
  event.monotonic_ns = monotonic_ns;
  return notifications::alarm_event_text(event);
}

}  // namespace persistence
