// The persistence client: the one handle through which every other thread and task reaches the
// events database. It holds the sending ends of the three bounded channels to the worker and the
// WorkerHealth block they share. A submitter reserves a slot of the channel's class before it
// sends, and the class limit equals the channel's capacity, so a send never waits: a full queue
// shows up as a refused reservation. No lock is taken on the submission path.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/commit_gate.hpp"
#include "common/diagnostic.hpp"
#include "common/poison_mutex.hpp"
#include "common/stop_flag.hpp"
#include "common/thread.hpp"
#include "persistence/batch.hpp"
#include "persistence/channel.hpp"

namespace config {
struct EditableConfig;
}
namespace node_roles {
struct Saved;
struct NodeRoleError;
}  // namespace node_roles

namespace persistence {

struct CommittedEditableConfig;
struct ConfigRetirementView;

// The event batch channel's capacity equals its slot limit, persistence::kMaxEventBatchesInFlight.
inline constexpr std::size_t kRequestCapacity = 16;
inline constexpr std::size_t kConfigCommitCapacity = 4;
inline constexpr std::size_t kRecentEventsLimit = 1024;
inline constexpr std::uint64_t kHistoryQueryLimit = 1000;

// ---------------------------------------------------------------------------------------
// Shared state

// One committed event as the recent-events ring keeps it: its sequence and compact JSON.
struct RecentEvent {
  std::uint64_t sequence = 0;
  std::string event_json;
};

class DecodeReservation;

// The block shared by every submitter and the worker. Counters are changed with atomic
// read-modify-write operations; flags are stored with release and loaded with acquire order.
struct WorkerHealth {
  // In-flight counters (slot classes).
  std::atomic<std::uint64_t> request_slots{0};
  std::atomic<std::uint64_t> config_slots{0};
  std::atomic<std::uint64_t> event_batches{0};
  std::atomic<std::uint64_t> event_batch_bytes{0};
  std::atomic<std::uint64_t> checkpoint_bytes{0};
  std::atomic<std::uint64_t> config_pins{0};
  // Submission gate: submitters between their stop-flag check and their enqueue.
  std::atomic<std::uint64_t> submitters_in_progress{0};

  // Loss and history accounting.
  std::atomic<std::uint64_t> lost_events_total{0};
  std::atomic<std::uint64_t> lost_events_pending{0};
  std::atomic<std::uint64_t> snapshot_overflows{0};
  std::atomic<std::uint64_t> history_gap_count{0};
  std::atomic<std::uint64_t> last_event_sequence{0};
  std::atomic<std::uint64_t> failed_batch_commits{0};
  std::atomic<std::uint64_t> maintenance_runs{0};

  // Flags.
  std::atomic<bool> healthy{true};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> abandon_requested{false};
  std::atomic<bool> worker_ended{false};
  std::atomic<bool> editable_config_present{false};

  // Text of the most recent worker fault; only ever tried, never waited for, by the worker.
  common::PoisonMutex<std::optional<std::string>> last_failure;

  // At most kRecentEventsLimit committed events, oldest dropped first.
  struct RecentEvents {
    std::deque<RecentEvent> events;
    std::uint64_t evicted = 0;
  };
  common::PoisonMutex<RecentEvents> recent_events;

  // Shared change counter: bumped by the worker after changes that other holders poll for.
  std::shared_ptr<std::atomic<std::uint64_t>> change_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Read models, each written only by the start and the worker.
  mutable std::shared_mutex node_roles_lock;
  std::any node_role_state;  // the node-role module's state record
  mutable std::shared_mutex notification_status_lock;
  std::string notification_status_json = R"({"available":false})";
  mutable std::shared_mutex current_config_lock;
  std::shared_ptr<const config::EditableConfig> current_config;
  // The retirement view of the committed revision, replaced together with current_config.
  std::shared_ptr<const ConfigRetirementView> committed_view;
  common::ConfigCommitGate commit_gate;

  // The shared checkpoint decode reservation while one lives, and the expanded bytes decoded
  // under it so far.
  std::mutex decode_slot_lock;
  std::weak_ptr<DecodeReservation> decode_slot;
  std::atomic<std::uint64_t> decoded_checkpoint_bytes{0};

  // Wakes a parked worker (a queued event batch must not wait out the pause).
  common::Notifier wake;
};

// Adds `amount` to `counter` only when the sum neither overflows nor exceeds `limit`.
using persistence::try_reserve_bounded;

// Clears healthy and replaces the last failure text when its mutex is free and not poisoned;
// never waits for the mutex.
void record_worker_fault(WorkerHealth& health, std::string_view fault);

// Adds `count` to both lost-event counters, then records `fault` as a worker fault.
void record_loss(WorkerHealth& health, std::uint64_t count, std::string_view fault);

// The last failure text, when one is recorded.
std::optional<std::string> last_failure(WorkerHealth& health);

// Appends a committed event to the recent-events ring, evicting the oldest when full.
void push_recent_event(WorkerHealth& health, RecentEvent event);

// Bumps the shared change counter by one, staying at the maximum once there.
void bump_change_counter(std::atomic<std::uint64_t>& counter);

// ---------------------------------------------------------------------------------------
// Messages

// A refusal answered on the worker's side. `text` is the kind's fixed text; `status` is the
// HTTP-style status of the intent kinds (0 otherwise); `owner_unavailable` marks the owner's
// own unavailable outcome (router, node roles, gateway journal, cloud setup), which the owner
// renders in its own form.
struct Refusal {
  std::string text;
  std::uint16_t status = 0;
  bool owner_unavailable = false;
  bool operator==(const Refusal&) const = default;
};

// Owner kinds carry the owner's own payload and reply records.
using OwnerReply = std::expected<std::any, Refusal>;
// The history family answers a JSON document (compact text) or a failure text.
using HistoryReply = std::expected<std::string, std::string>;

template <class Payload, class Reply>
struct RequestOf {
  using payload_type = Payload;
  using reply_type = Reply;
  Payload payload;
  OneShotSender<Reply> reply;
};

struct HistoryQueryArgs {
  std::uint64_t after = 0;
  std::uint64_t limit = 0;
};
struct AudioAnchorFinishArgs {
  std::string incident_id;
  std::string alarm_id;
};
// The cursor ("first": entries after it) and the page size ("second") of one loss page.
struct RecordingLossQueryArgs {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
struct NotificationTestArgs {
  std::string destination_id;
  std::string request_id;
  std::uint64_t monotonic_ns = 0;
};

// The 22 request kinds, in their fixed order.
struct AudioIoIntent : RequestOf<std::any, OwnerReply> {};
struct BridgeIntent : RequestOf<std::any, OwnerReply> {};
struct Router : RequestOf<std::any, OwnerReply> {};
struct NodeRoles : RequestOf<std::any, OwnerReply> {};
struct GatewayOperation : RequestOf<std::any, OwnerReply> {};
struct CloudSetup : RequestOf<std::any, OwnerReply> {};
struct RemoteAck : RequestOf<std::any, OwnerReply> {};
struct AlarmExecution : RequestOf<std::any, OwnerReply> {};
struct CommandEvents : RequestOf<std::any, OwnerReply> {};
struct CommandEventsV2 : RequestOf<std::any, OwnerReply> {};
struct CommandEventsV3 : RequestOf<std::any, OwnerReply> {};
struct FleetMedia : RequestOf<std::any, OwnerReply> {};
struct FleetLive : RequestOf<std::any, OwnerReply> {};
struct FleetExport : RequestOf<std::any, OwnerReply> {};
struct FleetPcm : RequestOf<std::any, OwnerReply> {};
struct FleetNode : RequestOf<std::any, OwnerReply> {};
struct AudioAnchorsPending : RequestOf<std::int64_t, HistoryReply> {};
struct AudioAnchorFinish : RequestOf<AudioAnchorFinishArgs, HistoryReply> {};
struct NotificationIncident : RequestOf<std::any, HistoryReply> {};
struct HistoryQuery : RequestOf<HistoryQueryArgs, HistoryReply> {};
struct RecordingLossQuery : RequestOf<RecordingLossQueryArgs, HistoryReply> {};
struct NotificationTest : RequestOf<NotificationTestArgs, HistoryReply> {};

using PersistenceRequest =
    std::variant<AudioIoIntent, BridgeIntent, Router, NodeRoles, GatewayOperation, CloudSetup,
                 RemoteAck, AlarmExecution, CommandEvents, CommandEventsV2, CommandEventsV3,
                 FleetMedia, FleetLive, FleetExport, FleetPcm, FleetNode, AudioAnchorsPending,
                 AudioAnchorFinish, NotificationIncident, HistoryQuery, RecordingLossQuery,
                 NotificationTest>;

// The answer a still-queued request gets when the worker stops; also the answer of a kind
// whose handler is not installed.
void answer_shutdown(PersistenceRequest& request);

// The in-flight charge of one event batch: returned to WorkerHealth when the batch is dropped,
// whether the worker handled it or the send failed.
class BatchCharge {
 public:
  BatchCharge() = default;
  // Takes over an already reserved batch slot and `bytes` of the byte budget.
  BatchCharge(std::shared_ptr<WorkerHealth> health, std::uint64_t bytes)
      : health_(std::move(health)), bytes_(bytes) {}
  BatchCharge(BatchCharge&& other) noexcept
      : health_(std::move(other.health_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BatchCharge& operator=(BatchCharge&& other) noexcept;
  BatchCharge(const BatchCharge&) = delete;
  BatchCharge& operator=(const BatchCharge&) = delete;
  ~BatchCharge() { release(); }
  void release();

 private:
  std::shared_ptr<WorkerHealth> health_;
  std::uint64_t bytes_ = 0;
};

// The checkpoint decode reservation of one compressed snapshot: bytes of the event byte budget
// (counted as checkpoint bytes too) that the worker needs to expand it, held from the submission
// until the worker has expanded it or the batch is dropped.
inline constexpr std::uint64_t kCheckpointDecodeBytes = 4'358'144;
class DecodeReservation {
 public:
  DecodeReservation() = default;
  // Reserves kCheckpointDecodeBytes; nothing when the budget cannot take them.
  static std::optional<DecodeReservation> take(std::shared_ptr<WorkerHealth> health);
  DecodeReservation(DecodeReservation&& other) noexcept : health_(std::move(other.health_)) {}
  DecodeReservation& operator=(DecodeReservation&& other) noexcept;
  DecodeReservation(const DecodeReservation&) = delete;
  DecodeReservation& operator=(const DecodeReservation&) = delete;
  ~DecodeReservation() { release(); }
  void release();
  // Adds an expanded checkpoint's length to the decode statistics.
  void count_decoded(std::uint64_t bytes);

 private:
  explicit DecodeReservation(std::shared_ptr<WorkerHealth> health) : health_(std::move(health)) {}
  std::shared_ptr<WorkerHealth> health_;
};

// The one decode reservation every compressed checkpoint in flight shares: a reference to the
// live one when there is one, else a new one while the budget can take its bytes. Fails with
// "checkpoint decode reservation busy" when another thread holds its slot, and with "checkpoint
// decode byte reservation unavailable" when the budget is short. The bytes go back with the last
// reference.
std::expected<std::shared_ptr<DecodeReservation>, std::string> reserve_checkpoint_decode(
    const std::shared_ptr<WorkerHealth>& health);

// A snapshot sent compressed: the LZ4 frame, the length of the text it expands to and the
// shared reservation the worker decodes it under.
struct CheckpointFrame {
  std::string frame;
  std::uint64_t declared_length = 0;
  std::shared_ptr<DecodeReservation> decode;
};

// The sequences under which a batch's events were stored, or a failure text.
using CommitOutcome = std::expected<std::vector<std::uint64_t>, std::string>;

// One message of the event batch channel: the events of one logical change, the snapshot that
// goes with them and the settlement through which the submitter learns the outcome. The worker
// holds, pairs, retries and settles it; the batch writer reads it.
struct EventBatch {
  // The events as the event writer encoded them: compact JSON objects, in submission order.
  std::vector<std::string> events;
  // The runtime-state snapshot as compact JSON, when the batch carries one.
  std::optional<std::string> snapshot;
  // The snapshot compressed, sent instead of `snapshot`; the worker expands it when it takes the
  // batch.
  std::optional<CheckpointFrame> checkpoint;
  // The submitter's companion record, carried unchanged to the commit.
  std::any companion;
  // Settled by an audit completion rather than a commit receipt.
  bool audit = false;
  // Set by the worker: the lost events taken with this batch, which its history-gap event
  // reports. A batch retried keeps them, so they are never taken twice.
  std::uint64_t lost_events = 0;
  // A commit receipt or an audit completion; called at most once. Dropping it unused is the
  // "ended before commit" answer.
  std::move_only_function<void(CommitOutcome)> settle;
  BatchCharge charge;
};

// Settles a batch with a failure text (when it has a settlement).
void settle_batch(EventBatch& batch, std::string failure);

// Expands a batch's checkpoint into its snapshot text and gives its decode reservation back; a
// batch without one is left alone. The expander's text when the frame is refused (the checkpoint
// is then dropped and the batch keeps no snapshot).
std::expected<void, std::string> expand_batch_checkpoint(EventBatch& batch);

// One message of the configuration channel.
struct ConfigCommit {
  std::uint64_t expected_revision = 0;
  std::shared_ptr<const config::EditableConfig> configuration;
  std::uint64_t monotonic_ns = 0;
  OneShotSender<OwnerReply> reply;
};

// ---------------------------------------------------------------------------------------
// The client

// The durable alarm state the start read before the worker took the database over, for the
// status model to restore: the stored runtime-state document kept to the configured sources
// ({"sources":[]} when none is stored), the PTP packet alarm kinds whose durable flag is set and
// those of them acknowledged, and the stored storage-health alarm flag. A flag that could not be
// read keeps its error text: the full server refuses to start on it, while the control-only
// mode, which restores no alarm, never looks.
struct PersistedState {
  std::shared_ptr<const nlohmann::json> document;
  std::expected<std::vector<std::string>, std::string> ptp_active_alarms;
  std::expected<std::vector<std::string>, std::string> ptp_acknowledged_alarms;
  std::expected<bool, std::string> storage_health_alarm = false;
};

struct PersistenceClient {
  ChannelSender<EventBatch> batches;
  ChannelSender<PersistenceRequest> requests;
  ChannelSender<ConfigCommit> configs;
  std::shared_ptr<WorkerHealth> health;
  // The worker's final result (true after a clean stop) and its thread: the stop handle.
  OneShotReceiver<bool> completion;
  common::NamedThread worker;
  // Set by the start; the full server's status model takes it once and releases it.
  std::shared_ptr<const PersistedState> persisted_state;
};

// Queues one event batch without waiting. A batch without events queues nothing: its
// settlement gets an empty commit and the answer is false. A refused batch is dropped with its
// settlement unanswered, after its lost events and fault are accounted; the answer is the
// refusal's fixed text. `best_effort` batches use the smaller budgets and count no loss.
std::expected<bool, std::string> submit_event_batch(PersistenceClient& client, EventBatch batch,
                                                    bool best_effort);

// A commit receipt the submitter keeps: the receiving end of the worker's outcome and a weak
// reference to the shared block, released once the outcome is taken.
struct PendingReceipt {
  OneShotReceiver<CommitOutcome> receiver;
  std::weak_ptr<WorkerHealth> health;
  // Whether a batch was queued (false: the batch had no events and is already settled).
  bool queued = false;
};

// Queues one batch of events (compact JSON each) with a commit receipt.
std::expected<PendingReceipt, std::string> submit_persistence_event(
    PersistenceClient& client, std::vector<std::string> events, std::optional<std::string> snapshot,
    bool best_effort, std::any companion);

// Waits for the worker's outcome without blocking the thread; the outcome is passed on
// unchanged, a receipt dropped without one answers "persistence worker ended before commit".
boost::asio::awaitable<CommitOutcome> await_commit_receipt(PendingReceipt receipt);

// An audit completion: holds 136 bytes of the byte budget until the worker settles or drops
// the batch.
struct AuditCompletion {
  OneShotReceiver<CommitOutcome> receiver;
  // The number of events the worker must answer for.
  std::uint64_t expected_events = 0;
};

// A completion's success: how many events were stored and the first and last sequence.
struct AuditCommitted {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const AuditCommitted&) const = default;
};

// Never waits: nothing while the worker has not answered; otherwise the answer, taken once (the
// completion is empty afterwards). A worker failure answers "audit persistence worker failed";
// sequences that are not exactly the expected count of non-zero, strictly increasing values
// answer "audit committed sequence set differs"; a completion dropped unanswered (or already
// taken) answers "audit completion producer ended".
std::expected<std::optional<AuditCommitted>, std::string> poll_completion(
    AuditCompletion& completion);
inline constexpr std::uint64_t kAuditCompletionBytes = 136;

// Reserves an audit completion, then queues the events as a normal (never best-effort) audited
// batch settled through it. A refused reservation queues nothing.
std::expected<AuditCompletion, std::string> submit_audit_events(
    PersistenceClient& client, std::vector<std::string> events,
    std::optional<std::string> snapshot);

// The capture runtime's audit batch as its submissions see it.
struct AuditBatch {
  // The completion of an earlier submission is not settled yet: no further reservation.
  bool completion_pending = false;
  // Settled at once with an empty result because a submission had nothing to send.
  bool settled_empty = false;
};

inline constexpr std::string_view kAuditCompletionPending =
    "previous actual audit completion pending before dormant abort reservation";
// Snapshot texts from this length on (up to the snapshot bound) travel compressed.
inline constexpr std::size_t kMinCheckpointSnapshotBytes = 524'288;

// Fails with kAuditCompletionPending while an earlier completion of the batch is pending.
std::expected<void, std::string> check_audit_reservation(const AuditBatch& audit);

// The capture runtime's submission of one batch of model events (compact JSON each) and its
// status snapshot text, never waiting: the audit completion's 136 bytes first; with no events the
// audit batch is settled empty and nothing is sent; otherwise the snapshot and event bounds, a
// checkpoint for a large snapshot sent compressed when the worker has room to decode it (else
// uncompressed), one of 128 batch slots and the byte budget, then the send. On success the audit
// batch has a pending completion until the caller has its outcome. A refused batch is gone: its
// events are counted as lost and the refusal recorded as the latest persistence error.
std::expected<AuditCompletion, std::string> submit_audited_model_events(
    PersistenceClient& client, std::vector<std::string> events, std::optional<std::string> snapshot,
    AuditBatch& audit);

// Waits for the completion; one dropped unsettled answers "audit completion producer ended".
boost::asio::awaitable<CommitOutcome> await_audit_completion(AuditCompletion completion);

// The texts of one submit-and-await member.
struct SubmitTexts {
  std::string_view stopping;
  std::string_view full;
  std::string_view unavailable;
  std::string_view ended;
};

// Builds the request around the reply sender; called once a slot is reserved.
template <class Reply>
using RequestBuilder = std::move_only_function<PersistenceRequest(OneShotSender<Reply>)>;

// The submit-and-await steps shared by every member: gate, stop flags, slot, send, wait.
// Failures of these steps answer the member's texts; the reply is passed on unchanged.
boost::asio::awaitable<std::expected<OwnerReply, std::string>> submit_owner_request(
    PersistenceClient& client, RequestBuilder<OwnerReply> build, const SubmitTexts& texts,
    bool holds_gate);
boost::asio::awaitable<HistoryReply> submit_history_request(PersistenceClient& client,
                                                            RequestBuilder<HistoryReply> build,
                                                            const SubmitTexts& texts,
                                                            bool holds_gate);

// Members of the family. Payloads are validated by their owners before the call.
boost::asio::awaitable<OwnerReply> submit_fleet_media_request(PersistenceClient& client,
                                                              std::any payload);
boost::asio::awaitable<OwnerReply> submit_fleet_export_request(PersistenceClient& client,
                                                               std::any payload);
boost::asio::awaitable<OwnerReply> submit_fleet_live_request(PersistenceClient& client,
                                                             std::any payload);
boost::asio::awaitable<OwnerReply> submit_fleet_pcm_request(PersistenceClient& client,
                                                            std::any payload);
boost::asio::awaitable<OwnerReply> submit_fleet_node_request(PersistenceClient& client,
                                                             std::any payload);
boost::asio::awaitable<OwnerReply> submit_ack_request(PersistenceClient& client, std::any payload);
// `applied_ack` is the owner's verdict that the record is an applied acknowledgement, which
// only the audited event batch may write.
boost::asio::awaitable<OwnerReply> submit_alarm_execution_request(PersistenceClient& client,
                                                                  std::any payload,
                                                                  bool applied_ack);
// Checks the request, then queues it; the worker's answer is passed on unchanged and every
// persistence failure is the node roles' unavailable error.
struct NodeRoleSaveRequest;
using NodeRoleSaveResult = std::expected<node_roles::Saved, node_roles::NodeRoleError>;
boost::asio::awaitable<NodeRoleSaveResult> submit_node_roles_request(PersistenceClient& client,
                                                                     NodeRoleSaveRequest request);
// The worker's shared copy of the saved node-role row, taken under its read lock; nothing before
// the start has set it.
std::optional<node_roles::Saved> read_node_roles_mirror(const WorkerHealth& health);
// Asks the notification outbox, through the worker, to queue a test notification to one
// destination. The answer is the outbox's account of the queued test (compact JSON) or a failure
// text; a worker without an outbox answers a failure.
boost::asio::awaitable<HistoryReply> request_notification_test(PersistenceClient& client,
                                                               NotificationTestArgs args);
// Every persistence failure is the 503 "bridge_metadata_owner_unavailable".
boost::asio::awaitable<OwnerReply> submit_bridge_intent(PersistenceClient& client,
                                                        std::any payload);
// Every persistence failure is the router's one unavailable outcome.
boost::asio::awaitable<OwnerReply> submit_router_request(PersistenceClient& client,
                                                         std::any payload);
// At most 1000 events are asked for, whatever `limit` says.
boost::asio::awaitable<HistoryReply> query_history(PersistenceClient& client, std::uint64_t after,
                                                   std::uint64_t limit);
boost::asio::awaitable<HistoryReply> query_incidents(PersistenceClient& client, std::any query);
// One page of the recording loss ledger: the entries after the cursor, at most `limit`.
boost::asio::awaitable<HistoryReply> query_recording_loss(PersistenceClient& client,
                                                          std::uint64_t after, std::uint64_t limit);
// ---------------------------------------------------------------------------------------
// Configuration commits

using ConfigSubmitResult =
    std::expected<std::shared_ptr<const CommittedEditableConfig>, common::EditableConfigStoreError>;

// Queues one configuration commit without waiting: gate, stop flags, recovery pins, the
// validator, the stored-document bound, one configuration slot, the send. The receiver answers
// the worker's commit result (see make_configuration_commit).
std::expected<OneShotReceiver<OwnerReply>, common::EditableConfigStoreError> submit_configuration(
    PersistenceClient& client, std::uint64_t expected_revision,
    std::shared_ptr<const config::EditableConfig> configuration, std::uint64_t monotonic_ns);

// Queues the commit and waits for the worker's result, passed on unchanged.
boost::asio::awaitable<ConfigSubmitResult> submit_configuration_request(
    PersistenceClient& client, std::uint64_t expected_revision,
    std::shared_ptr<const config::EditableConfig> configuration, std::uint64_t monotonic_ns);

boost::asio::awaitable<HistoryReply> finish_audio_anchor(PersistenceClient& client,
                                                         std::string incident_id,
                                                         std::string alarm_id);

}  // namespace persistence
