// Event batches in the events database: the measuring and budget checks a submitter runs before
// it queues a batch, the batch writer that appends a batch's events in the caller's transaction
// (durable alarm flags, archive operation mirror, recording-loss ledger and session row,
// notification queueing, snapshot row, pruning), and the commits the persistence worker runs
// with their retry-or-settle decision. The writer and the commits run only on the thread that
// owns the Store; the submission checks are lock-free and callable from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "persistence/db.hpp"

namespace persistence {

// ---------------------------------------------------------------------------------------
// Submission

inline constexpr std::size_t kMaxEventJsonBytes = 4096;
inline constexpr std::size_t kMaxSnapshotJsonBytes = 4194304;
inline constexpr std::uint64_t kMaxEventBatchesInFlight = 128;
inline constexpr std::uint64_t kMaxBestEffortBatchesInFlight = 64;
inline constexpr std::uint64_t kMaxEventBatchBytesInFlight = 8381384;
// What an absent snapshot is charged: the length of the text null.
inline constexpr std::uint64_t kAbsentSnapshotBytes = 4;

// Why a submission was refused, and what the submitter must account for it.
struct SubmissionRefusal {
  std::string text;
  // Events to add to both lost-event counters (0 when the refusal counts no loss).
  std::uint64_t lost_events = 0;
  // Record the text as a worker fault.
  bool worker_fault = false;
  // Add 1 to the snapshot overflows.
  bool snapshot_overflow = false;
};

// "persistence is shutting down": no loss is counted.
SubmissionRefusal shutting_down_refusal();
// "persistence queue unavailable": the send failed; a normal batch counts its events as lost.
SubmissionRefusal queue_unavailable_refusal(bool best_effort, std::size_t event_count);

// The batch's measured size: the compact snapshot text (4 bytes when there is none) plus every
// event's compact text, saturating. Refuses a snapshot above 4,194,304 bytes and an event above
// 4,096 bytes whatever the best-effort flag, counting all the batch's events as lost.
std::expected<std::uint64_t, SubmissionRefusal> measure_event_batch(
    std::optional<std::size_t> snapshot_json_bytes, std::span<const std::size_t> event_json_bytes);

// The byte budget a batch may fill: 8,381,384 for a normal batch; for a best-effort one
// c + (8,381,384 - c) / 2 with c the checkpoint bytes held, capped at 8,381,384.
std::uint64_t event_batch_byte_limit(bool best_effort, std::uint64_t checkpoint_bytes_held);

// Adds amount to in_use unless the sum would overflow or exceed limit.
bool try_reserve_bounded(std::atomic<std::uint64_t>& in_use, std::uint64_t amount,
                         std::uint64_t limit);

// Reserves one batch (limit 128, 64 for best effort) and then its measured bytes. On a byte
// refusal the batch reservation is returned. A normal batch counts its events as lost.
std::expected<void, SubmissionRefusal> reserve_event_batch(
    std::atomic<std::uint64_t>& batches_in_use, std::atomic<std::uint64_t>& bytes_in_use,
    std::uint64_t measured_bytes, bool best_effort, std::uint64_t checkpoint_bytes_held,
    std::size_t event_count);

// A batch settled by a commit receipt, with no snapshot and no companion, is written as a
// loss-only append, which takes only "recording_loss" events: any other kind is refused here
// instead of failing at every commit. Counts no loss.
std::expected<void, SubmissionRefusal> check_receipt_batch_shape(
    bool has_snapshot, bool has_companion, std::span<const std::string_view> kinds);

// ---------------------------------------------------------------------------------------
// Batch writer

// One admitted configuration's view for a batch: whether an event is still current, and the
// snapshot filter that keeps only configured sources.
struct BatchAdmission {
  std::function<bool(const nlohmann::json& event, std::uint64_t config_revision)> is_current;
  std::function<nlohmann::json(const nlohmann::json& snapshot)> retain_configured_sources;
};

// One recording-loss record as the ledger reads it from an event's message.
struct LossRecord {
  // "system" when the record names no source.
  std::string source_id;
  // Compact JSON of the record's programme, "null" when it has none.
  std::string programme_json;
  // The ledger's own parsed form, carried back to apply_record unchanged.
  std::shared_ptr<const void> parsed;
};

// The recorder loss ledger's operations. The totals live in a JSON document that the ledger
// reads and updates in place.
struct LossLedgerPort {
  std::function<common::IoResult<void>(const nlohmann::json& totals)> read_totals;
  std::function<common::IoResult<LossRecord>(std::string_view message)> read_record;
  // The "uncertain_session_end" record of a session that ended without a finish.
  std::function<common::IoResult<LossRecord>(std::string_view previous_session)>
      uncertain_session_end;
  // Inserts the record's row (a known record identifier adds none) and updates the totals;
  // returns the rows added, 0 or 1.
  std::function<common::IoResult<std::uint64_t>(common::SqliteConnection&, nlohmann::json& totals,
                                                const LossRecord&, bool totals_in_memory)>
      apply_record;
  // Deletes the rows through sequence; returns how many.
  std::function<common::IoResult<std::uint64_t>(common::SqliteConnection&, nlohmann::json& totals,
                                                std::int64_t sequence)>
      prune_through;
  // Keeps the newest 4096 rows and, when asked, stores the totals.
  std::function<common::IoResult<void>(common::SqliteConnection&, nlohmann::json& totals,
                                       bool store_totals)>
      cap_and_store;
  std::function<common::IoResult<void>(common::SqliteConnection&, const nlohmann::json& totals)>
      store_totals;
};

// What the writer needs of the subsystems whose rows share the transaction.
struct BatchWriterPort {
  // The configuration's admission view; nothing when no configuration exists (every event is
  // then admitted). Empty: no configuration.
  std::function<common::IoResult<std::optional<BatchAdmission>>(Store&)> load_admission;
  // A system PTP packet alarm moving between "active" and "inactive". Empty: none is.
  std::function<bool(const nlohmann::json& event)> is_ptp_alarm_transition;
  // Queues the notifications an event causes, inside the open transaction. Empty: no outbox.
  std::function<common::IoResult<void>(Store&, std::string_view event_id,
                                       const nlohmann::json& event, const nlohmann::json& snapshot,
                                       std::int64_t now_unix_ms)>
      queue_event;
  // The capture runtime's check of an "rtc_source_admitted_prefix" session event. Empty: such
  // events are refused.
  std::function<common::IoResult<void>(const nlohmann::json& event, const nlohmann::json& message)>
      check_rtc_prefix;
  LossLedgerPort loss_ledger;
};

struct BatchWrite {
  // The events as the event writer encoded them: compact JSON objects.
  std::span<const std::string> events;
  // The runtime-state snapshot, or nullptr.
  const nlohmann::json* snapshot = nullptr;
  // Events lost before this batch, added to lost_event_count.
  std::uint64_t lost_events = 0;
  // Store the snapshot in the state row.
  bool write_snapshot = false;
  // A batch of recording-loss events only, reduced in memory when it is small.
  bool loss_only = false;
};

// Appends the batch inside the caller's open transaction and returns the stored sequences in
// order. On an error nothing further runs; the caller rolls back, so a batch is written whole
// or not at all. SQLite failures keep their codes.
common::IoResult<std::vector<std::int64_t>> apply_batch(Store& store,
                                                        const common::SqliteTransaction& open,
                                                        const BatchWrite& batch,
                                                        const BatchWriterPort& port);

// ---------------------------------------------------------------------------------------
// Commits of the persistence worker

// A commit that failed, and whether it was the final COMMIT that failed.
struct CommitFailure {
  common::IoError error;
  bool at_commit = false;
};

template <class T>
using CommitResult = std::expected<T, CommitFailure>;

// One batch of an audit pair; the worker owns the snapshot (nullptr: none).
struct PreparedEvents {
  std::span<const std::string> events;
  const nlohmann::json* snapshot = nullptr;
};

// Two audited batches in one deferred transaction: the first without the state row, the second
// with it. Returns the sequences of each.
CommitResult<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> commit_audit_pair(
    Store& store, const PreparedEvents& first, const PreparedEvents& second,
    const BatchWriterPort& port);

// A batch without snapshot whose events are all "recording_loss", as one loss-only append.
CommitResult<std::vector<std::int64_t>> commit_loss_only_append(Store& store,
                                                                std::span<const std::string> events,
                                                                const BatchWriterPort& port);

// One batch with a snapshot in its own deferred transaction: its events (a history-gap event
// first when lost_events is not 0), the lost count added to lost_event_count, and the state row.
CommitResult<std::vector<std::int64_t>> commit_snapshot_batch(Store& store,
                                                              std::span<const std::string> events,
                                                              const nlohmann::json& snapshot,
                                                              std::uint64_t lost_events,
                                                              const BatchWriterPort& port);

// What the worker does with a batch whose commit failed. Only storage failures are retried
// (busy, locked, I/O, full, out of memory, cannot open, and any failed COMMIT): a batch the
// writer refuses for its own content would fail identically for ever and hold up every later
// batch, so it is settled once with its failure text and its events are counted as lost.
enum class CommitFailureAction : std::uint8_t { Retry, Settle };
CommitFailureAction commit_failure_action(const CommitFailure& failure);

// Events to count as lost when a batch is settled unwritten: its own events and the earlier
// losses its history-gap event carried, so that the next history-gap event accounts for both.
std::uint64_t lost_events_on_settle(std::size_t own_event_count, std::uint64_t lost_count_taken);

// Worker faults of the event stage.
inline constexpr std::string_view kRetainedForRetryFault =
    "metadata write failed; bounded batch retained for retry";
inline constexpr std::string_view kSettledAsLostFault =
    "metadata write refused; batch settled and its events counted as lost";

// The history-gap event's fixed members and its message for n lost events.
inline constexpr std::string_view kHistoryGapSourceId = "system";
inline constexpr std::string_view kHistoryGapKind = "history_gap";
inline constexpr std::string_view kHistoryGapState = "unknown";
std::string history_gap_message(std::uint64_t lost_events);
// The history-gap event for n lost events as compact JSON; monotonic_ns is the uptime clock.
std::string history_gap_event(std::uint64_t lost_events, std::uint64_t monotonic_ns);

}  // namespace persistence
