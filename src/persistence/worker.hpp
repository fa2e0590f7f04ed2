// The persistence worker: the thread "monitor-persistence", the only code that writes the
// events database after start-up. Each turn serves one request, one configuration commit and
// one event batch (possibly coalesced with a second), in that order, then maintenance, the
// one-second tick and the stop check, and parks for at most 10 ms. The owners of the request
// kinds, the batch writer and the configuration commit plug in through WorkerPorts; a kind
// without its handler is answered with its own unavailable reply.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "config/owner.hpp"
#include "persistence/batch.hpp"
#include "persistence/client.hpp"
#include "persistence/config.hpp"
#include "persistence/db.hpp"

namespace persistence {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::nanoseconds kMaintenanceInterval = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kBatchRetryDelay = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kWorkerPause = std::chrono::milliseconds(10);
inline constexpr std::string_view kWorkerThreadName = "monitor-persistence";

// What the worker calls of other modules. Every member may be left empty.
struct WorkerPorts {
  using OwnerHandler =
      std::function<OwnerReply(persistence::Store&, std::any& payload, Instant now)>;
  OwnerHandler audio_io_intent, bridge_intent, router, gateway_operation, cloud_setup, remote_ack,
      alarm_execution, command_events, command_events_v2, command_events_v3, fleet_media,
      fleet_live, fleet_export, fleet_pcm, fleet_node;
  std::function<HistoryReply(persistence::Store&, std::int64_t cursor)> audio_anchors_pending;
  std::function<HistoryReply(persistence::Store&, const AudioAnchorFinishArgs&)>
      audio_anchor_finish;
  std::function<HistoryReply(persistence::Store&, std::any& query)> notification_incident;
  std::function<HistoryReply(persistence::Store&, const RecordingLossQueryArgs&)>
      recording_loss_query;
  // The event writer and outbox step of a notification test; without them a test is refused.
  persistence::NotificationTestPort notification_test;

  // Commits one or two held batches in one transaction and, on success, settles them and
  // replaces `last_snapshot` (compact JSON) with the snapshot written. On failure the batches
  // stay with the worker unsettled: a storage failure is retried, a batch refused for its
  // content is settled once with the failure text and its events counted as lost. Without it
  // every batch is settled with "persistence queue unavailable".
  using BatchCommit = std::function<persistence::CommitResult<void>(
      persistence::Store&, std::span<EventBatch>, std::string& last_snapshot, WorkerHealth&)>;
  BatchCommit commit_batches;
  // Commits one editable configuration. Without it a commit is refused as unavailable.
  std::function<OwnerReply(persistence::Store&, ConfigCommit&, WorkerHealth&)> commit_configuration;
  // The fleet sweep of expired pending work; on success the presence table is rebuilt.
  std::function<bool(persistence::Store&, Instant)> sweep_fleet;
  std::function<void(persistence::Store&, WorkerHealth&)> rebuild_presence;
  // The notification delivery status document (compact JSON) the status refresh republishes.
  std::function<std::optional<std::string>(persistence::Store&)> load_notification_status;

  // The monotonic clock and the pause; tests script both.
  std::function<Instant()> now;
  std::function<void(WorkerHealth&, std::chrono::nanoseconds)> park;
};

struct WorkerInputs {
  persistence::Store store;
  ChannelReceiver<EventBatch> batches;
  ChannelReceiver<PersistenceRequest> requests;
  ChannelReceiver<ConfigCommit> configs;
  std::shared_ptr<WorkerHealth> health;
  std::chrono::nanoseconds maintenance_interval = kMaintenanceInterval;
  // Compact JSON of the snapshot last written, for the batch writer.
  std::string last_snapshot;
  WorkerPorts ports;
};

// Runs until a stop: true after a clean stop (the clean-shutdown marker was written), false
// when abandoned. Answers everything still queued before returning.
bool run_worker(WorkerInputs inputs);

// What the start hands the worker besides the store: the snapshot last written, the read
// models loaded before the thread starts, and the ports.
struct WorkerStart {
  std::string initial_snapshot = R"({"sources":[]})";
  std::shared_ptr<const config::EditableConfig> current_config;
  std::optional<std::uint64_t> committed_revision;
  std::shared_ptr<const ConfigRetirementView> committed_view;
  std::string notification_status_json = R"({"available":false})";
  std::any node_role_state;
  // Handed on to the client unchanged.
  std::shared_ptr<const PersistedState> persisted_state;
  WorkerPorts ports;
};

// Builds WorkerHealth and the channels, reads the stored counters and starts the worker thread.
// Fails with "cannot start persistence worker: " and the system's text when the thread cannot
// be created; the store is then closed.
std::expected<PersistenceClient, std::string> launch_worker(persistence::Store store,
                                                            WorkerStart start);

// What the server hands the start besides the store.
struct WorkerSetup {
  // The start-up configuration, stored as revision 1 when the database holds none.
  std::shared_ptr<const config::EditableConfig> seed_config;
  ConfigStorePorts config_store;
  // The configuration owner the worker publishes into: the stored configuration at start and
  // every committed revision. Absent: nothing is published.
  std::shared_ptr<config::ConfigOwner> config_owner;
  persistence::BatchWriterPort batch_writer;
  // commit_batches and commit_configuration are filled from the two ports above when empty.
  WorkerPorts ports;
};

// The server's one start of the worker: seeds or loads the stored editable configuration with
// its checks, reads it again for the commit gate, loads and filters the stored runtime state,
// reads the durable alarm flags for the client's PersistedState (their errors are kept there,
// not returned), the notification status and the node-role row, then launches the worker. Every
// failure is a text; the store is then closed and no thread exists.
std::expected<PersistenceClient, std::string> start_worker(persistence::Store store,
                                                           WorkerSetup setup);

// The batch commit of the events database: an audit pair in one transaction, a plain batch as
// a loss-only append, any other batch (a history-gap event first when it took lost events)
// with its snapshot or the last written one.
WorkerPorts::BatchCommit make_batch_commit(persistence::BatchWriterPort port);

// The configuration commit: the admission checks under the write side of the commit gate, then
// the commit with its ledger and audit event, and, before the reply, the publication of the
// committed revision in `owner` when there is one; the reply's value is a
// ConfigStoreResult<std::shared_ptr<const CommittedEditableConfig>>.
using ConfigCommitResult = ConfigStoreResult<std::shared_ptr<const CommittedEditableConfig>>;
std::function<OwnerReply(persistence::Store&, ConfigCommit&, WorkerHealth&)>
make_configuration_commit(ConfigStorePorts ports,
                          std::shared_ptr<config::ConfigOwner> owner = nullptr);

// The graceful stop: raises stop requested and waits up to `deadline` for the final result;
// past it raises abandon requested, clears healthy and waits again; then joins the thread.
// Returns the worker's result (false also when none came).
bool stop_worker(PersistenceClient& client, std::chrono::nanoseconds deadline);

}  // namespace persistence
