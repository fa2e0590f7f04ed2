// The persistence worker loop, its request dispatch, its stop and abandon drains, and the
// worker start. Only this thread touches the Store after start-up; it never blocks on a
// client (every reply is a one-shot send whose failure is ignored).
#include "persistence/worker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "node_roles/role_set.hpp"
#include "persistence/db.hpp"
#include "persistence/snapshot.hpp"

namespace persistence {
namespace {

// Fixed sentences.
constexpr std::string_view kDidNotDrain = "persistence shutdown did not drain";
constexpr std::string_view kMaintenanceFailed = "metadata retention/checkpoint maintenance failed";
constexpr std::string_view kMarkerFailed = "could not persist clean shutdown marker";
constexpr std::string_view kHistoryQueryFailed = "history query failed";
constexpr std::string_view kFleetConfigUnavailable = "Fleet configuration persistence unavailable";
constexpr std::string_view kShutdownBeforeCommit = "shutdown before metadata commit";
constexpr std::string_view kShutdownBeforeConfig = "shutdown before configuration commit";
constexpr std::string_view kQueueUnavailable = "persistence queue unavailable";
constexpr std::string_view kConfigUnavailable = "configuration storage unavailable";
constexpr std::string_view kNotificationTestUnavailable = "notification test unavailable";
constexpr std::string_view kStartFailed = "cannot start persistence worker: ";
constexpr std::string_view kConfigChangedDuringStart =
    "editable configuration changed during persistence initialization";
constexpr std::string_view kNotificationStatusUnavailable = R"({"available":false})";
constexpr std::string_view kInvalidMetadata = "invalid persistence metadata";

// The `config_revision` of a snapshot text when it is an unsigned integer.
std::optional<std::uint64_t> snapshot_revision(const std::optional<std::string>& snapshot) {
  if (!snapshot) return std::nullopt;
  auto document = common::parse_json_value(*snapshot);
  if (!document || !document->is_object()) return std::nullopt;
  auto it = document->find("config_revision");
  if (it == document->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t current = value.load();
  while (current < candidate && !value.compare_exchange_weak(current, candidate)) {
  }
}

// The node-role state read model, copied under its read lock; nothing before the start set it.
std::optional<node_roles::Saved> node_role_state(WorkerHealth& health) {
  std::shared_lock lock(health.node_roles_lock);
  if (const auto* saved = std::any_cast<node_roles::Saved>(&health.node_role_state)) return *saved;
  return std::nullopt;
}

bool abandoned(const WorkerHealth& health) {
  return health.abandon_requested.load(std::memory_order_acquire);
}

class Worker {
 public:
  explicit Worker(WorkerInputs inputs) : in_(std::move(inputs)), health_(*in_.health) {
    if (!in_.ports.now) in_.ports.now = [] { return std::chrono::steady_clock::now(); };
    if (!in_.ports.park) {
      in_.ports.park = [](WorkerHealth& health, std::chrono::nanoseconds pause) {
        const std::uint64_t seen = health.wake.generation();
        if (health.wake.take_pending()) return;
        health.wake.wait_for(seen, pause);
      };
    }
  }

  bool run() {
    const Instant start = in_.ports.now();
    retry_at_ = last_maintenance_ = last_tick_ = start;
    if (abandoned(health_)) {
      record_worker_fault(health_, kDidNotDrain);
      drain();
      return false;
    }
    while (!abandoned(health_)) {
      serve_request();
      if (abandoned(health_)) break;
      serve_configuration();
      if (abandoned(health_)) break;
      const bool committed = serve_events();
      if (abandoned(health_)) break;
      maintain();
      tick();
      if (stop_check()) {
        drain();
        return true;
      }
      const bool burst = held_.empty() && committed && health_.event_batches.load() != 0;
      if (!burst) in_.ports.park(health_, kWorkerPause);
    }
    record_worker_fault(health_, kDidNotDrain);
    drain();
    return false;
  }

 private:
  // ---- requests ----------------------------------------------------------------------

  void serve_request() {
    auto request = in_.requests.try_receive();
    if (!request) return;
    // The slot is free as soon as the request is off the channel.
    health_.request_slots.fetch_sub(1);
    dispatch(*request);
  }

  template <class R>
  void owner(R& r, const WorkerPorts::OwnerHandler& handler) {
    if (!handler) {
      PersistenceRequest unanswered(std::move(r));
      answer_shutdown(unanswered);
      return;
    }
    r.reply.send(handler(in_.store, r.payload, in_.ports.now()));
  }

  template <class R, class F>
  void history(R& r, const F& handler) {
    if (!handler) {
      PersistenceRequest unanswered(std::move(r));
      answer_shutdown(unanswered);
      return;
    }
    r.reply.send(handler(in_.store, r.payload));
  }

  void dispatch(PersistenceRequest& request) {
    auto& p = in_.ports;
    std::visit(
        [&](auto& r) {
          using R = std::remove_cvref_t<decltype(r)>;
          if constexpr (std::is_same_v<R, AudioIoIntent>)
            owner(r, p.audio_io_intent);
          else if constexpr (std::is_same_v<R, BridgeIntent>)
            owner(r, p.bridge_intent);
          else if constexpr (std::is_same_v<R, Router>)
            owner(r, p.router);
          else if constexpr (std::is_same_v<R, NodeRoles>)
            save_roles(r);
          else if constexpr (std::is_same_v<R, GatewayOperation>)
            owner(r, p.gateway_operation);
          else if constexpr (std::is_same_v<R, CloudSetup>)
            owner(r, p.cloud_setup);
          else if constexpr (std::is_same_v<R, RemoteAck>)
            owner(r, p.remote_ack);
          else if constexpr (std::is_same_v<R, AlarmExecution>)
            owner(r, p.alarm_execution);
          else if constexpr (std::is_same_v<R, CommandEvents>)
            owner(r, p.command_events);
          else if constexpr (std::is_same_v<R, CommandEventsV2>)
            owner(r, p.command_events_v2);
          else if constexpr (std::is_same_v<R, CommandEventsV3>)
            owner(r, p.command_events_v3);
          else if constexpr (std::is_same_v<R, FleetMedia>)
            owner(r, p.fleet_media);
          else if constexpr (std::is_same_v<R, FleetLive>)
            owner(r, p.fleet_live);
          else if constexpr (std::is_same_v<R, FleetExport>)
            owner(r, p.fleet_export);
          else if constexpr (std::is_same_v<R, FleetPcm>)
            owner(r, p.fleet_pcm);
          else if constexpr (std::is_same_v<R, FleetNode>)
            fleet_node(r);
          else if constexpr (std::is_same_v<R, AudioAnchorsPending>)
            history(r, p.audio_anchors_pending);
          else if constexpr (std::is_same_v<R, AudioAnchorFinish>)
            history(r, p.audio_anchor_finish);
          else if constexpr (std::is_same_v<R, NotificationIncident>)
            history(r, p.notification_incident);
          else if constexpr (std::is_same_v<R, RecordingLossQuery>)
            history(r, p.recording_loss_query);
          else if constexpr (std::is_same_v<R, HistoryQuery>)
            history_query(r);
          else
            notification_test(r);
        },
        request);
  }

  void fleet_node(FleetNode& r) {
    if (!in_.ports.fleet_node) {
      PersistenceRequest unanswered(std::move(r));
      answer_shutdown(unanswered);
      return;
    }
    OwnerReply reply = in_.ports.fleet_node(in_.store, r.payload, in_.ports.now());
    if (!reply && reply.error().owner_unavailable) {
      record_worker_fault(health_, kFleetConfigUnavailable);
    }
    r.reply.send(std::move(reply));
  }

  // The node-role save runs here: it is the worker's own table and its read model.
  void save_roles(NodeRoles& r) {
    const auto* request = std::any_cast<NodeRoleSaveRequest>(&r.payload);
    if (request == nullptr) {
      PersistenceRequest unanswered(std::move(r));
      answer_shutdown(unanswered);
      return;
    }
    NodeRoleSaveResult saved = save_node_roles(in_.store.connection, *request);
    if (saved) {
      const auto current = node_role_state(health_);
      if (!current || *current != *saved) {
        {
          std::unique_lock lock(health_.node_roles_lock);
          health_.node_role_state = *saved;
        }
        bump_change_counter(*health_.change_counter);
      }
    }
    r.reply.send(std::any(std::move(saved)));
  }

  void history_query(HistoryQuery& r) {
    auto page = persistence::read_events_after(in_.store, r.payload.after, r.payload.limit);
    if (!page) {
      record_worker_fault(health_, kHistoryQueryFailed);
      r.reply.send(std::unexpected(page.error().message()));
      return;
    }
    r.reply.send(page->dump());
  }

  void notification_test(NotificationTest& r) {
    const auto& port = in_.ports.notification_test;
    if (!port.serialize_event || !port.queue_test) {
      r.reply.send(std::unexpected(std::string(kNotificationTestUnavailable)));
      return;
    }
    auto result = persistence::record_notification_test(
        in_.store, r.payload.destination_id, r.payload.request_id, r.payload.monotonic_ns, port);
    if (!result) {
      r.reply.send(std::unexpected(result.error().message()));
      return;
    }
    if (auto it = result->find("sequence"); it != result->end() && it->is_number_unsigned()) {
      health_.last_event_sequence.store(it->template get<std::uint64_t>());
    }
    status_refresh();
    r.reply.send(result->dump());
  }

  // ---- configuration commits -----------------------------------------------------------

  void serve_configuration() {
    auto commit = in_.configs.try_receive();
    if (!commit) return;
    OwnerReply reply =
        in_.ports.commit_configuration
            ? in_.ports.commit_configuration(in_.store, *commit, health_)
            : OwnerReply(std::unexpected(Refusal{std::string(kConfigUnavailable), 0, true}));
    if (reply && !abandoned(health_)) status_refresh();
    // The slot is released only now that the commit is finished.
    health_.config_slots.fetch_sub(1);
    commit->reply.send(std::move(reply));
  }

  // ---- event batches -------------------------------------------------------------------

  // True when this turn committed a batch.
  bool serve_events() {
    const Instant now = in_.ports.now();
    if (held_.empty()) {
      if (!intake()) return false;
    } else if (now < retry_at_) {
      return false;
    }
    return commit_held(now);
  }

  // Takes the next batch with the lost events pending (a batch of the history-gap event alone
  // when only losses wait) and, for an audited batch, its partner. False when nothing waits.
  bool intake() {
    std::optional<EventBatch> batch;
    if (set_aside_) {
      batch = std::move(set_aside_);
      set_aside_.reset();
    } else if (auto received = in_.batches.try_receive()) {
      batch = std::move(received);
      if (!expanded(*batch)) batch.reset();
    } else if (in_.batches.is_closed_and_empty()) {
      health_.stop_requested.store(true, std::memory_order_release);
    }
    const std::uint64_t lost = health_.lost_events_pending.exchange(0);
    if (!batch && lost == 0) return false;
    if (!batch) batch.emplace();
    batch->lost_events = lost;
    held_.push_back(std::move(*batch));
    // Pairing is tried only when nothing else waits, so it never delays a request or commit.
    if (may_pair(held_.front())) {
      if (auto second = in_.batches.try_receive(); second && expanded(*second)) {
        if (pairs_with(held_.front(), *second))
          held_.push_back(std::move(*second));
        else
          set_aside_ = std::move(*second);
      }
    }
    return true;
  }

  // Expands a compressed snapshot before anything looks at the batch. A frame that does not
  // expand loses the batch: it is settled with the expander's text and its events counted lost.
  bool expanded(EventBatch& batch) {
    auto done = persistence::expand_batch_checkpoint(batch);
    if (done) return true;
    record_loss(health_, batch.events.size(), done.error());
    settle_batch(batch, std::move(done.error()));
    return false;
  }

  bool may_pair(const EventBatch& first) const {
    return health_.request_slots.load() == 0 && health_.config_slots.load() == 0 &&
           health_.lost_events_pending.load() == 0 && first.audit && !first.events.empty() &&
           first.snapshot && first.lost_events == 0 && !first.companion.has_value();
  }

  static bool pairs_with(const EventBatch& first, const EventBatch& second) {
    return second.audit && !second.events.empty() && second.snapshot &&
           !second.companion.has_value() &&
           snapshot_revision(first.snapshot) == snapshot_revision(second.snapshot);
  }

  bool commit_held(Instant now) {
    if (!in_.ports.commit_batches) {
      for (EventBatch& batch : held_) settle_batch(batch, std::string(kQueueUnavailable));
      held_.clear();
      return false;
    }
    auto committed = in_.ports.commit_batches(in_.store, std::span<EventBatch>(held_),
                                              in_.last_snapshot, health_);
    if (!committed) {
      health_.failed_batch_commits.fetch_add(1);
      if (persistence::commit_failure_action(committed.error()) ==
          persistence::CommitFailureAction::Retry) {
        record_worker_fault(health_, persistence::kRetainedForRetryFault);
        retry_at_ = now + kBatchRetryDelay;
        return false;
      }
      // Refused for its content, the batch would fail alike for ever and hold up every later
      // one: it is settled once, and its events and the losses it carried become pending
      // again, so that the next history-gap event records them.
      const std::string text = committed.error().error.message();
      for (EventBatch& batch : held_) {
        settle_batch(batch, text);
        record_loss(health_,
                    persistence::lost_events_on_settle(batch.events.size(), batch.lost_events),
                    persistence::kSettledAsLostFault);
      }
      held_.clear();
      return false;
    }
    held_.clear();  // returns the charges
    health_.healthy.store(true, std::memory_order_release);
    if (auto locked = health_.last_failure.try_lock(); locked && locked->has_value()) {
      (**locked)->reset();
    }
    if (!abandoned(health_)) status_refresh();
    return true;
  }

  // ---- periodic work -------------------------------------------------------------------

  void maintain() {
    const Instant now = in_.ports.now();
    if (now - last_maintenance_ < in_.maintenance_interval) return;
    if (auto pruned = persistence::prune_history(in_.store.connection); !pruned) {
      record_worker_fault(health_, kMaintenanceFailed);
    } else {
      health_.maintenance_runs.fetch_add(1);
    }
    last_maintenance_ = now;
  }

  void tick() {
    const Instant now = in_.ports.now();
    if (now - last_tick_ < std::chrono::seconds(1)) return;
    if (in_.ports.sweep_fleet && in_.ports.sweep_fleet(in_.store, now) &&
        in_.ports.rebuild_presence) {
      in_.ports.rebuild_presence(in_.store, health_);
    }
    status_refresh();
    last_tick_ = now;
  }

  void status_refresh() {
    health_.history_gap_count.store(persistence::read_history_gap_count(in_.store.connection));
    if (!in_.ports.load_notification_status) return;
    if (auto status = in_.ports.load_notification_status(in_.store)) {
      std::unique_lock lock(health_.notification_status_lock);
      health_.notification_status_json = std::move(*status);
    }
  }

  // True once the clean-shutdown marker is written.
  bool stop_check() {
    if (!health_.stop_requested.load(std::memory_order_acquire)) return false;
    if (!held_.empty() || set_aside_) return false;
    if (health_.event_batches.load() != 0 || health_.lost_events_pending.load() != 0 ||
        health_.request_slots.load() != 0 || health_.config_slots.load() != 0 ||
        health_.submitters_in_progress.load() != 0) {
      return false;
    }
    if (auto marked = persistence::mark_clean_shutdown(in_.store.connection); !marked) {
      record_worker_fault(health_, kMarkerFailed);
      return false;
    }
    return true;
  }

  // ---- drain -------------------------------------------------------------------------

  void drain() {
    for (EventBatch& batch : held_) settle_batch(batch, std::string(kShutdownBeforeCommit));
    held_.clear();
    if (set_aside_) {
      settle_batch(*set_aside_, std::string(kShutdownBeforeCommit));
      set_aside_.reset();
    }
    while (auto batch = in_.batches.try_receive()) {
      settle_batch(*batch, std::string(kShutdownBeforeCommit));
    }
    while (auto request = in_.requests.try_receive()) {
      health_.request_slots.fetch_sub(1);
      answer_shutdown(*request);
    }
    while (auto commit = in_.configs.try_receive()) {
      health_.config_slots.fetch_sub(1);
      commit->reply.send(std::unexpected(Refusal{std::string(kShutdownBeforeConfig), 0, true}));
    }
    in_.batches.close();
    in_.requests.close();
    in_.configs.close();
  }

  WorkerInputs in_;
  WorkerHealth& health_;
  Instant retry_at_{}, last_maintenance_{}, last_tick_{};
  std::vector<EventBatch> held_;  // at most two
  std::optional<EventBatch> set_aside_;
};

}  // namespace

bool run_worker(WorkerInputs inputs) {
  Worker worker(std::move(inputs));
  return worker.run();
}

std::expected<PersistenceClient, std::string> launch_worker(persistence::Store store,
                                                            WorkerStart start) {
  auto health = std::make_shared<WorkerHealth>();
  auto& connection = store.connection;
  health->lost_events_total.store(persistence::read_lost_event_count(connection));
  health->history_gap_count.store(persistence::read_history_gap_count(connection));
  health->last_event_sequence.store(persistence::max_event_sequence(connection));
  health->editable_config_present.store(start.current_config != nullptr);
  health->current_config = std::move(start.current_config);
  health->committed_view = std::move(start.committed_view);
  health->notification_status_json = std::move(start.notification_status_json);
  health->node_role_state = std::move(start.node_role_state);
  if (start.committed_revision) {
    auto write = health->commit_gate.lock_for_commit();
    write.set_revision(start.committed_revision);
  }

  auto [batch_tx, batch_rx] = make_channel<EventBatch>(persistence::kMaxEventBatchesInFlight);
  auto [request_tx, request_rx] = make_channel<PersistenceRequest>(kRequestCapacity);
  auto [config_tx, config_rx] = make_channel<ConfigCommit>(kConfigCommitCapacity);
  auto [done_tx, done_rx] = make_one_shot<bool>();

  WorkerInputs inputs{std::move(store),
                      std::move(batch_rx),
                      std::move(request_rx),
                      std::move(config_rx),
                      health,
                      kMaintenanceInterval,
                      std::move(start.initial_snapshot),
                      std::move(start.ports)};
  auto body = [inputs = std::move(inputs), done = std::move(done_tx)]() mutable {
    std::shared_ptr<WorkerHealth> shared = inputs.health;
    const bool clean = run_worker(std::move(inputs));
    shared->worker_ended.store(true, std::memory_order_release);
    done.send(clean);
  };
  auto thread =
      common::start_thread(common::ThreadOptions{std::string(kWorkerThreadName)}, std::move(body));
  if (!thread) return std::unexpected(fmt::format("{}{}", kStartFailed, thread.error().message()));

  PersistenceClient client;
  client.batches = std::move(batch_tx);
  client.requests = std::move(request_tx);
  client.configs = std::move(config_tx);
  client.health = std::move(health);
  client.completion = std::move(done_rx);
  client.worker = std::move(*thread);
  client.persisted_state = std::move(start.persisted_state);
  return client;
}

bool stop_worker(PersistenceClient& client, std::chrono::nanoseconds deadline) {
  WorkerHealth& health = *client.health;
  health.stop_requested.store(true, std::memory_order_release);
  health.wake.notify_all();
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!client.completion.ready() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!client.completion.ready()) {
    health.abandon_requested.store(true, std::memory_order_release);
    health.healthy.store(false, std::memory_order_release);
    health.wake.notify_all();
  }
  const bool clean = client.completion.wait().value_or(false);
  if (client.worker.joinable()) client.worker.join();
  return clean;
}

// ---------------------------------------------------------------------------------------
// The batch commit

namespace {

std::unexpected<persistence::CommitFailure> invalid_metadata() {
  return std::unexpected(persistence::CommitFailure{
      common::IoError(common::IoErrorKind::InvalidData, std::string(kInvalidMetadata)), false});
}

std::vector<std::uint64_t> as_sequences(std::span<const std::int64_t> stored) {
  std::vector<std::uint64_t> sequences;
  sequences.reserve(stored.size());
  for (std::int64_t sequence : stored) sequences.push_back(static_cast<std::uint64_t>(sequence));
  return sequences;
}

// Publishes the stored events of one committed batch and answers its settlement with the
// sequences of the batch's own events (`own` of them, the last of `texts`).
void finish_batch(WorkerHealth& health, EventBatch& batch, std::span<const std::string> texts,
                  std::span<const std::int64_t> stored, std::size_t own) {
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < stored.size() && i < texts.size(); ++i) {
    const auto sequence = static_cast<std::uint64_t>(stored[i]);
    push_recent_event(health, RecentEvent{sequence, texts[i]});
    highest = std::max(highest, sequence);
  }
  raise_to(health.last_event_sequence, highest);
  // A settled batch no longer occupies the budgets: its charge is back before the submitter
  // learns the outcome.
  batch.charge.release();
  if (batch.settle) {
    auto settle = std::move(batch.settle);
    batch.settle = nullptr;
    settle(as_sequences(stored.subspan(stored.size() - std::min(own, stored.size()))));
  }
}

std::uint64_t uptime_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

WorkerPorts::BatchCommit make_batch_commit(persistence::BatchWriterPort port) {
  return [port = std::move(port)](persistence::Store& store, std::span<EventBatch> batches,
                                  std::string& last_snapshot,
                                  WorkerHealth& health) -> persistence::CommitResult<void> {
    if (batches.empty()) return {};
    if (batches.size() == 2) {
      EventBatch& first = batches[0];
      EventBatch& second = batches[1];
      std::optional<nlohmann::json> first_snapshot, second_snapshot;
      if (first.snapshot) {
        auto parsed = common::parse_json_value(*first.snapshot);
        if (!parsed) return invalid_metadata();
        first_snapshot = std::move(*parsed);
      }
      if (second.snapshot) {
        auto parsed = common::parse_json_value(*second.snapshot);
        if (!parsed) return invalid_metadata();
        second_snapshot = std::move(*parsed);
      }
      auto stored = persistence::commit_audit_pair(
          store, {first.events, first_snapshot ? &*first_snapshot : nullptr},
          {second.events, second_snapshot ? &*second_snapshot : nullptr}, port);
      if (!stored) return std::unexpected(std::move(stored.error()));
      finish_batch(health, first, first.events, stored->first, first.events.size());
      finish_batch(health, second, second.events, stored->second, second.events.size());
      last_snapshot = *second.snapshot;
      return {};
    }

    EventBatch& batch = batches[0];
    const bool plain =
        batch.lost_events == 0 && !batch.audit && !batch.snapshot && !batch.companion.has_value();
    if (plain) {
      auto stored = persistence::commit_loss_only_append(store, batch.events, port);
      if (!stored) return std::unexpected(std::move(stored.error()));
      finish_batch(health, batch, batch.events, *stored, batch.events.size());
      return {};
    }
    std::vector<std::string> texts;
    texts.reserve(batch.events.size() + 1);
    // Built anew for a retry; the lost count it reports is the one the batch took.
    if (batch.lost_events != 0) {
      texts.push_back(persistence::history_gap_event(batch.lost_events, uptime_ns()));
    }
    texts.insert(texts.end(), batch.events.begin(), batch.events.end());
    auto snapshot = common::parse_json_value(batch.snapshot ? *batch.snapshot : last_snapshot);
    if (!snapshot) return invalid_metadata();
    auto stored =
        persistence::commit_snapshot_batch(store, texts, *snapshot, batch.lost_events, port);
    if (!stored) return std::unexpected(std::move(stored.error()));
    finish_batch(health, batch, texts, *stored, batch.events.size());
    if (batch.snapshot) last_snapshot = *batch.snapshot;
    return {};
  };
}

// ---------------------------------------------------------------------------------------
// The configuration commit

std::function<OwnerReply(persistence::Store&, ConfigCommit&, WorkerHealth&)>
make_configuration_commit(ConfigStorePorts ports, std::shared_ptr<config::ConfigOwner> owner) {
  return [ports = std::move(ports), owner = std::move(owner)](
             persistence::Store& store, ConfigCommit& commit, WorkerHealth& health) -> OwnerReply {
    if (!commit.configuration) {
      return std::unexpected(Refusal{std::string(kConfigUnavailable), 0, true});
    }
    // Pins are taken on the read side; holding the write side keeps the revision still
    // between the admission and the commit.
    auto write = health.commit_gate.lock_for_commit();
    const auto roles = node_role_state(health);
    const std::vector<std::string> enabled =
        roles ? roles->enabled_roles : std::vector<std::string>{};
    const ConfigCommitAdmission admission{health.config_pins.load(),
                                          health.abandon_requested.load(std::memory_order_acquire),
                                          enabled};
    ConfigCommitResult result = std::unexpected(ConfigStoreError::uninitialized());
    if (auto admitted = admit_config_commit(admission, *commit.configuration); !admitted) {
      result = std::unexpected(std::move(admitted.error()));
    } else if (auto committed =
                   commit_editable_config(store, commit.expected_revision, *commit.configuration,
                                          commit.monotonic_ns, ports);
               !committed) {
      result = std::unexpected(std::move(committed.error()));
    } else {
      write.set_revision(committed->revision);
      {
        std::unique_lock lock(health.current_config_lock);
        health.current_config = std::make_shared<const config::EditableConfig>(
            config::clone_editable_config(committed->config));
        health.committed_view = committed->retirement_view;
      }
      health.editable_config_present.store(true, std::memory_order_release);
      // Published before the reply, so the committer reads its own revision from the owner.
      if (owner) {
        config::replace_applied_config(
            *owner, config::AppliedConfig{config::clone_editable_config(committed->config),
                                          committed->revision, committed->audit_sequence});
      }
      push_recent_event(health, RecentEvent{committed->audit_sequence, committed->audit_event});
      raise_to(health.last_event_sequence, committed->audit_sequence);
      bump_change_counter(*health.change_counter);
      result = std::make_shared<const CommittedEditableConfig>(std::move(*committed));
    }
    if (!result && is_config_commit_fault(result.error())) {
      record_worker_fault(health, kConfigCommitFault);
    }
    return std::any(std::move(result));
  };
}

// ---------------------------------------------------------------------------------------
// The start

namespace {

std::expected<std::vector<std::string>, std::string> kinds_or_text(
    common::IoResult<std::vector<std::string>> read) {
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// The durable alarm state beside a copy of the filtered document. Read while this thread still
// owns the connection; nothing here fails the start.
std::shared_ptr<const PersistedState> read_persisted_alarm_state(
    common::SqliteConnection& connection, const nlohmann::json& document) {
  auto persisted = std::make_shared<PersistedState>();
  persisted->document = std::make_shared<const nlohmann::json>(document);
  persisted->ptp_active_alarms = kinds_or_text(read_durable_ptp_alarm(connection));
  persisted->ptp_acknowledged_alarms = kinds_or_text(read_acknowledged_ptp_alarms(connection));
  if (auto flag = read_storage_health_alarm(connection); flag) {
    persisted->storage_health_alarm = *flag;
  } else {
    persisted->storage_health_alarm = std::unexpected(flag.error().message());
  }
  return persisted;
}

}  // namespace

std::expected<PersistenceClient, std::string> start_worker(persistence::Store store,
                                                           WorkerSetup setup) {
  auto& connection = store.connection;
  const auto config_error = [](const ConfigStoreError& error) {
    return std::unexpected(common::message_form(error));
  };

  if (setup.seed_config) {
    if (auto seeded = initialize_editable_config(store, *setup.seed_config, setup.config_store);
        !seeded)
      return config_error(seeded.error());
  }
  auto first = load_checked_editable_config(connection, setup.config_store);
  if (!first) return config_error(first.error());
  // Read again for the commit gate; a row inserted or deleted in between is refused.
  auto second = load_checked_editable_config(connection, setup.config_store);
  if (!second) return config_error(second.error());
  if (first->has_value() != second->has_value()) {
    return std::unexpected(std::string(kConfigChangedDuringStart));
  }

  auto state = read_state_row(connection);
  if (!state) return std::unexpected(std::move(state.error()));
  auto again = load_checked_editable_config(connection, setup.config_store);
  if (!again) return config_error(again.error());
  nlohmann::json document = {{"sources", nlohmann::json::array()}};
  if (*state) {
    document = std::move(**state);
    if (*again) retain_configured_sources((*again)->retirement_view, document);
  }
  auto persisted = read_persisted_alarm_state(connection, document);
  const std::string initial_snapshot =
      common::dump_json_value(build_state_snapshot(std::move(document)));

  std::string notification_status(kNotificationStatusUnavailable);
  if (setup.ports.load_notification_status) {
    if (auto loaded = setup.ports.load_notification_status(store)) {
      notification_status = std::move(*loaded);
    }
  }

  auto roles = node_roles::load_store_node_roles(store);
  if (!roles) return std::unexpected(node_roles::role_error_message(roles.error()));
  if (auto valid = node_roles::validate_role_row(*roles); !valid) {
    return std::unexpected(std::move(valid.error()));
  }

  if (!setup.ports.commit_batches) {
    setup.ports.commit_batches = make_batch_commit(std::move(setup.batch_writer));
  }
  if (!setup.ports.commit_configuration) {
    setup.ports.commit_configuration =
        make_configuration_commit(setup.config_store, setup.config_owner);
  }
  // The durable configuration is the applied one from the start on.
  if (setup.config_owner && *second) {
    const StoredEditableConfig& durable = (*second)->stored;
    config::replace_applied_config(
        *setup.config_owner, config::AppliedConfig{config::clone_editable_config(durable.config),
                                                   durable.revision, durable.audit_sequence});
  }
  WorkerStart start;
  start.initial_snapshot = initial_snapshot;
  if (*first) {
    start.current_config =
        std::make_shared<const config::EditableConfig>(std::move((*first)->stored.config));
  }
  if (*second) {
    start.committed_revision = (*second)->stored.revision;
    start.committed_view =
        std::make_shared<const ConfigRetirementView>(std::move((*second)->retirement_view));
  }
  start.notification_status_json = std::move(notification_status);
  start.node_role_state = std::move(*roles);
  start.persisted_state = std::move(persisted);
  start.ports = std::move(setup.ports);
  return launch_worker(std::move(store), std::move(start));
}

}  // namespace persistence
