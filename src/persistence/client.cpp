// Client side of the persistence worker: slot reservations, fault recording, the shutdown
// answers of every request kind and the submit-and-await family. Callers never block: every
// refusal is a fixed text given before anything is queued.
#include "persistence/client.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/document.hpp"
#include "node_roles/role_set.hpp"
#include "persistence/checkpoint.hpp"
#include "persistence/config.hpp"
#include "persistence/reply.hpp"
#include "persistence/snapshot.hpp"

namespace persistence {
namespace {

// Fixed sentences.
constexpr SubmitTexts kFleetMediaTexts{
    "Persistence is shutting down", "Fleet request queue is full",
    "Fleet request queue unavailable", "Fleet media worker ended before reply; refresh outcome"};
constexpr std::string_view kFleetExportEnded =
    "Fleet export worker ended before reply; refresh outcome";
constexpr std::string_view kFleetLiveEnded =
    "Fleet LIVE worker ended before reply; refresh outcome";
constexpr std::string_view kFleetPcmEnded = "Fleet PCM worker ended before reply; refresh outcome";
constexpr std::string_view kFleetNodeEnded =
    "Fleet worker ended before reply; reload current revision";
constexpr std::string_view kAckEnded =
    "ACK worker ended before reply; reconcile this intent without re-execution";
constexpr SubmitTexts kAlarmExecutionTexts{
    "persistence is shutting down", "alarm execution query queue is full",
    "alarm execution query queue unavailable",
    "alarm execution outcome unconfirmed; reload exact status"};
constexpr std::string_view kInvalidSnapshot = "invalid persistence metadata";
constexpr std::string_view kAppliedAckRefused = "applied ACK must use the bounded audit Batch";
constexpr std::string_view kNodeRolesUnavailable =
    "Node-role persistence unavailable; reload before retrying";
constexpr std::string_view kBridgeUnavailable = "bridge_metadata_owner_unavailable";
constexpr std::string_view kAudioIoUnavailable = "audio_io_metadata_owner_unavailable";
constexpr SubmitTexts kHistoryTexts{"persistence is shutting down", "history query queue is full",
                                    "history query queue unavailable",
                                    "history worker ended before reply"};
constexpr SubmitTexts kAnchorTexts{"persistence shutting down", "history queue full",
                                   "history queue unavailable", "history worker ended"};
constexpr std::string_view kReceiptEnded = "persistence worker ended before commit";
constexpr std::string_view kAuditCapacity = "audit completion byte capacity unavailable";
constexpr std::string_view kAuditProducerEnded = "audit completion producer ended";
constexpr std::string_view kAuditWorkerFailed = "audit persistence worker failed";
constexpr std::string_view kAuditSequenceSetDiffers = "audit committed sequence set differs";
constexpr std::string_view kDecodeBusy = "checkpoint decode reservation busy";
constexpr std::string_view kDecodeUnavailable = "checkpoint decode byte reservation unavailable";
constexpr std::string_view kNoWorker = "persistence queue unavailable";

// Configuration commits.
constexpr std::string_view kConfigStopping = "persistence is shutting down";
constexpr std::string_view kConfigPinned = "configuration pinned by Recorder recovery";
constexpr std::string_view kConfigQueueFull = "configuration request queue is full";
constexpr std::string_view kConfigQueueUnavailable = "configuration request queue unavailable";
constexpr std::string_view kConfigMissing = "invalid editable configuration";
constexpr std::string_view kConfigWorkerEnded =
    "configuration worker ended before reply; reload current revision";

// Shutdown answers of queued requests.
constexpr std::string_view kAckShutDown = "ACK worker shut down; outcome unknown";
constexpr std::string_view kAlarmExecutionShutDown =
    "alarm execution worker shut down; outcome unconfirmed";
constexpr std::string_view kFleetEventsShutDown = "Fleet events worker shut down";
constexpr std::string_view kFleetMediaShutDown = "Fleet media worker shut down";
constexpr std::string_view kFleetLiveShutDown = "Fleet LIVE worker shut down";
constexpr std::string_view kFleetExportShutDown = "Fleet export worker shut down";
constexpr std::string_view kFleetPcmShutDown = "Fleet PCM worker shut down";
constexpr std::string_view kFleetNodeShutDown = "Fleet worker shut down; reload before retrying";
constexpr std::string_view kHistoryShutDown = "history worker shut down";
constexpr std::uint16_t kUnavailableStatus = 503;

Refusal text_refusal(std::string_view text) {
  return Refusal{std::string(text), 0, false};
}

// The submission gate: counted while a submitter is between its flag check and its enqueue.
class GateHold {
 public:
  GateHold(WorkerHealth& health, bool holds) : health_(holds ? &health : nullptr) {
    if (health_) health_->submitters_in_progress.fetch_add(1);
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { release(); }
  void release() {
    if (health_) health_->submitters_in_progress.fetch_sub(1);
    health_ = nullptr;
  }

 private:
  WorkerHealth* health_;
};

// Steps 2 to 7 of submit-and-await; the receiver to wait on, or the failure text.
template <class Reply>
std::expected<OneShotReceiver<Reply>, std::string_view> enqueue(PersistenceClient& client,
                                                                RequestBuilder<Reply>& build,
                                                                const SubmitTexts& texts,
                                                                bool holds_gate) {
  WorkerHealth& health = *client.health;
  GateHold gate(health, holds_gate);
  if (health.stop_requested.load(std::memory_order_acquire) ||
      health.worker_ended.load(std::memory_order_acquire)) {
    return std::unexpected(texts.stopping);
  }
  auto [sender, receiver] = make_one_shot<Reply>();
  if (!try_reserve_bounded(health.request_slots, 1, kRequestCapacity)) {
    return std::unexpected(texts.full);
  }
  if (auto failed = client.requests.try_send(build(std::move(sender)))) {
    health.request_slots.fetch_sub(1);
    // The refused request still owns its reply sender; dropping it here answers nobody.
    return std::unexpected(texts.unavailable);
  }
  return std::move(receiver);
}

}  // namespace

void record_worker_fault(WorkerHealth& health, std::string_view fault) {
  health.healthy.store(false, std::memory_order_release);
  auto locked = health.last_failure.try_lock();
  if (!locked || !locked->has_value()) return;  // held elsewhere or poisoned: keep the old text
  **(*locked) = std::string(fault);
}

void record_loss(WorkerHealth& health, std::uint64_t count, std::string_view fault) {
  health.lost_events_total.fetch_add(count);
  health.lost_events_pending.fetch_add(count);
  record_worker_fault(health, fault);
}

std::optional<std::string> last_failure(WorkerHealth& health) {
  auto guard = health.last_failure.lock_even_if_poisoned();
  return *guard;
}

void push_recent_event(WorkerHealth& health, RecentEvent event) {
  auto locked = health.recent_events.lock();
  if (!locked) return;  // a failed holder left it half-updated: skip rather than trust it
  auto& ring = **locked;
  if (ring.events.size() >= kRecentEventsLimit) {
    ring.events.pop_front();
    ++ring.evicted;
  }
  ring.events.push_back(std::move(event));
}

void bump_change_counter(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current != std::numeric_limits<std::uint64_t>::max() &&
         !counter.compare_exchange_weak(current, current + 1)) {
  }
}

BatchCharge& BatchCharge::operator=(BatchCharge&& other) noexcept {
  if (this != &other) {
    release();
    health_ = std::move(other.health_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BatchCharge::release() {
  if (!health_) return;
  health_->event_batches.fetch_sub(1);
  health_->event_batch_bytes.fetch_sub(bytes_);
  health_.reset();
  bytes_ = 0;
}

namespace {

// Accounts a refused batch: lost events, snapshot overflow and fault, as the refusal says.
std::string account_refusal(WorkerHealth& health, persistence::SubmissionRefusal refusal) {
  if (refusal.snapshot_overflow) health.snapshot_overflows.fetch_add(1);
  if (refusal.lost_events != 0) {
    record_loss(health, refusal.lost_events, refusal.text);
  } else if (refusal.worker_fault) {
    record_worker_fault(health, refusal.text);
  }
  return std::move(refusal.text);
}

// The `kind` members of a batch's events; an event without one gives an empty kind.
std::vector<std::string> event_kinds(const std::vector<std::string>& events) {
  std::vector<std::string> kinds;
  kinds.reserve(events.size());
  for (const std::string& text : events) {
    std::string kind;
    if (auto event = common::parse_json_value(text); event && event->is_object()) {
      if (auto it = event->find("kind"); it != event->end() && it->is_string())
        kind = it->get<std::string>();
    }
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

}  // namespace

std::expected<bool, std::string> submit_event_batch(PersistenceClient& client, EventBatch batch,
                                                    bool best_effort) {
  if (batch.events.empty()) {
    if (batch.settle) batch.settle(std::vector<std::uint64_t>{});
    return false;
  }
  WorkerHealth& health = *client.health;
  // The gate is raised before the stop flags are read, so a stopping worker that sees it at 0
  // knows no submitter is between the test and the send.
  GateHold gate(health, true);
  if (health.stop_requested.load(std::memory_order_acquire) ||
      health.worker_ended.load(std::memory_order_acquire)) {
    return std::unexpected(account_refusal(health, persistence::shutting_down_refusal()));
  }
  // A snapshot without a companion record is the status document: it is stored as its
  // projection. A text that is not one JSON document counts no loss.
  if (batch.snapshot && !batch.companion.has_value()) {
    auto status = common::parse_json_value(*batch.snapshot);
    if (!status) return std::unexpected(std::string(kInvalidSnapshot));
    batch.snapshot = common::dump_json_value(build_state_snapshot(std::move(*status)));
  }
  const std::size_t count = batch.events.size();
  std::vector<std::size_t> sizes;
  sizes.reserve(count);
  for (const std::string& event : batch.events) sizes.push_back(event.size());
  std::optional<std::size_t> snapshot_size;
  if (batch.snapshot) snapshot_size = batch.snapshot->size();
  auto measured = persistence::measure_event_batch(snapshot_size, sizes);
  if (!measured) return std::unexpected(account_refusal(health, std::move(measured.error())));
  if (!batch.audit && !batch.snapshot && !batch.companion.has_value()) {
    const std::vector<std::string> kinds = event_kinds(batch.events);
    std::vector<std::string_view> views(kinds.begin(), kinds.end());
    if (auto shape = persistence::check_receipt_batch_shape(false, false, views); !shape)
      return std::unexpected(account_refusal(health, std::move(shape.error())));
  }
  if (auto reserved = persistence::reserve_event_batch(
          health.event_batches, health.event_batch_bytes, *measured, best_effort,
          health.checkpoint_bytes.load(), count);
      !reserved) {
    return std::unexpected(account_refusal(health, std::move(reserved.error())));
  }
  batch.lost_events = 0;
  batch.charge = BatchCharge(client.health, *measured);
  if (auto failed = client.batches.try_send(std::move(batch))) {
    // Dropping the refused batch returns its charge and leaves its settlement unanswered.
    return std::unexpected(
        account_refusal(health, persistence::queue_unavailable_refusal(best_effort, count)));
  }
  health.wake.notify_all();
  return true;
}

std::optional<DecodeReservation> DecodeReservation::take(std::shared_ptr<WorkerHealth> health) {
  if (!try_reserve_bounded(health->event_batch_bytes, kCheckpointDecodeBytes,
                           persistence::kMaxEventBatchBytesInFlight))
    return std::nullopt;
  health->checkpoint_bytes.fetch_add(kCheckpointDecodeBytes);
  return DecodeReservation(std::move(health));
}

std::expected<std::shared_ptr<DecodeReservation>, std::string> reserve_checkpoint_decode(
    const std::shared_ptr<WorkerHealth>& health) {
  std::unique_lock slot(health->decode_slot_lock, std::try_to_lock);
  if (!slot.owns_lock()) return std::unexpected(std::string(kDecodeBusy));
  if (std::shared_ptr<DecodeReservation> live = health->decode_slot.lock()) return live;
  std::optional<DecodeReservation> taken = DecodeReservation::take(health);
  if (!taken) return std::unexpected(std::string(kDecodeUnavailable));
  auto shared = std::make_shared<DecodeReservation>(std::move(*taken));
  health->decode_slot = shared;
  return shared;
}

DecodeReservation& DecodeReservation::operator=(DecodeReservation&& other) noexcept {
  if (this != &other) {
    release();
    health_ = std::move(other.health_);
  }
  return *this;
}

void DecodeReservation::count_decoded(std::uint64_t bytes) {
  if (health_) health_->decoded_checkpoint_bytes.fetch_add(bytes);
}

void DecodeReservation::release() {
  if (!health_) return;
  health_->checkpoint_bytes.fetch_sub(kCheckpointDecodeBytes);
  health_->event_batch_bytes.fetch_sub(kCheckpointDecodeBytes);
  health_.reset();
}

std::expected<void, std::string> expand_batch_checkpoint(EventBatch& batch) {
  if (!batch.checkpoint) return {};
  CheckpointFrame checkpoint = std::move(*batch.checkpoint);
  batch.checkpoint.reset();
  auto expanded = expand_checkpoint(checkpoint.frame, checkpoint.declared_length);
  // The reservation covered the expansion only; other checkpoints in flight may still share it.
  if (checkpoint.decode) checkpoint.decode->count_decoded(checkpoint.declared_length);
  checkpoint.decode.reset();
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  batch.snapshot = common::dump_json_value(*expanded);
  return {};
}

void settle_batch(EventBatch& batch, std::string failure) {
  batch.charge.release();
  if (!batch.settle) return;
  auto settle = std::move(batch.settle);
  batch.settle = nullptr;
  settle(std::unexpected(std::move(failure)));
}

void answer_shutdown(PersistenceRequest& request) {
  std::visit(
      [](auto& r) {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, AudioIoIntent>) {
          r.reply.send(std::unexpected(
              Refusal{std::string(kAudioIoUnavailable), kUnavailableStatus, false}));
        } else if constexpr (std::is_same_v<R, BridgeIntent>) {
          r.reply.send(
              std::unexpected(Refusal{std::string(kBridgeUnavailable), kUnavailableStatus, false}));
        } else if constexpr (std::is_same_v<R, Router> || std::is_same_v<R, GatewayOperation> ||
                             std::is_same_v<R, CloudSetup>) {
          r.reply.send(std::unexpected(Refusal{"", 0, true}));
        } else if constexpr (std::is_same_v<R, NodeRoles>) {
          r.reply.send(std::unexpected(Refusal{std::string(kNodeRolesUnavailable), 0, true}));
        } else if constexpr (std::is_same_v<R, RemoteAck>) {
          r.reply.send(std::unexpected(text_refusal(kAckShutDown)));
        } else if constexpr (std::is_same_v<R, AlarmExecution>) {
          r.reply.send(std::unexpected(text_refusal(kAlarmExecutionShutDown)));
        } else if constexpr (std::is_same_v<R, CommandEvents> ||
                             std::is_same_v<R, CommandEventsV2> ||
                             std::is_same_v<R, CommandEventsV3>) {
          r.reply.send(std::unexpected(text_refusal(kFleetEventsShutDown)));
        } else if constexpr (std::is_same_v<R, FleetMedia>) {
          r.reply.send(std::unexpected(text_refusal(kFleetMediaShutDown)));
        } else if constexpr (std::is_same_v<R, FleetLive>) {
          r.reply.send(std::unexpected(text_refusal(kFleetLiveShutDown)));
        } else if constexpr (std::is_same_v<R, FleetExport>) {
          r.reply.send(std::unexpected(text_refusal(kFleetExportShutDown)));
        } else if constexpr (std::is_same_v<R, FleetPcm>) {
          r.reply.send(std::unexpected(text_refusal(kFleetPcmShutDown)));
        } else if constexpr (std::is_same_v<R, FleetNode>) {
          r.reply.send(std::unexpected(text_refusal(kFleetNodeShutDown)));
        } else {
          r.reply.send(std::unexpected(std::string(kHistoryShutDown)));
        }
      },
      request);
}

boost::asio::awaitable<std::expected<OwnerReply, std::string>> submit_owner_request(
    PersistenceClient& client, RequestBuilder<OwnerReply> build, const SubmitTexts& texts,
    bool holds_gate) {
  auto receiver = enqueue<OwnerReply>(client, build, texts, holds_gate);
  std::expected<OwnerReply, std::string> result = std::unexpected(std::string(texts.ended));
  if (!receiver) {
    result = std::unexpected(std::string(receiver.error()));
    co_return result;
  }
  std::optional<OwnerReply> reply = co_await await_reply(std::move(*receiver));
  if (reply) result = std::move(*reply);
  co_return result;
}

boost::asio::awaitable<HistoryReply> submit_history_request(PersistenceClient& client,
                                                            RequestBuilder<HistoryReply> build,
                                                            const SubmitTexts& texts,
                                                            bool holds_gate) {
  auto receiver = enqueue<HistoryReply>(client, build, texts, holds_gate);
  HistoryReply result = std::unexpected(std::string(texts.ended));
  if (!receiver) {
    result = std::unexpected(std::string(receiver.error()));
    co_return result;
  }
  std::optional<HistoryReply> reply = co_await await_reply(std::move(*receiver));
  if (reply) result = std::move(*reply);
  co_return result;
}

namespace {

template <class Kind>
RequestBuilder<OwnerReply> owner_builder(std::any payload) {
  return [payload = std::move(payload)](OneShotSender<OwnerReply> reply) mutable {
    return PersistenceRequest(Kind{{std::move(payload), std::move(reply)}});
  };
}

// Members whose persistence failures are plain texts.
template <class Kind>
boost::asio::awaitable<OwnerReply> submit_texted(PersistenceClient& client, std::any payload,
                                                 SubmitTexts texts) {
  auto result =
      co_await submit_owner_request(client, owner_builder<Kind>(std::move(payload)), texts, true);
  OwnerReply reply = std::unexpected(Refusal{});
  if (result)
    reply = std::move(*result);
  else
    reply = std::unexpected(text_refusal(result.error()));
  co_return reply;
}

// Members whose every persistence failure is one fixed refusal.
template <class Kind>
boost::asio::awaitable<OwnerReply> submit_folded(PersistenceClient& client, std::any payload,
                                                 Refusal refusal) {
  auto result = co_await submit_owner_request(client, owner_builder<Kind>(std::move(payload)),
                                              kFleetMediaTexts, true);
  OwnerReply reply = std::unexpected(std::move(refusal));
  if (result) reply = std::move(*result);
  co_return reply;
}

SubmitTexts fleet_texts(std::string_view ended) {
  SubmitTexts texts = kFleetMediaTexts;
  texts.ended = ended;
  return texts;
}

}  // namespace

boost::asio::awaitable<OwnerReply> submit_fleet_media_request(PersistenceClient& client,
                                                              std::any payload) {
  return submit_texted<FleetMedia>(client, std::move(payload), kFleetMediaTexts);
}
boost::asio::awaitable<OwnerReply> submit_fleet_export_request(PersistenceClient& client,
                                                               std::any payload) {
  return submit_texted<FleetExport>(client, std::move(payload), fleet_texts(kFleetExportEnded));
}
boost::asio::awaitable<OwnerReply> submit_fleet_live_request(PersistenceClient& client,
                                                             std::any payload) {
  return submit_texted<FleetLive>(client, std::move(payload), fleet_texts(kFleetLiveEnded));
}
boost::asio::awaitable<OwnerReply> submit_fleet_pcm_request(PersistenceClient& client,
                                                            std::any payload) {
  return submit_texted<FleetPcm>(client, std::move(payload), fleet_texts(kFleetPcmEnded));
}
boost::asio::awaitable<OwnerReply> submit_fleet_node_request(PersistenceClient& client,
                                                             std::any payload) {
  return submit_texted<FleetNode>(client, std::move(payload), fleet_texts(kFleetNodeEnded));
}
boost::asio::awaitable<OwnerReply> submit_ack_request(PersistenceClient& client, std::any payload) {
  return submit_texted<RemoteAck>(client, std::move(payload), fleet_texts(kAckEnded));
}

boost::asio::awaitable<OwnerReply> submit_alarm_execution_request(PersistenceClient& client,
                                                                  std::any payload,
                                                                  bool applied_ack) {
  OwnerReply reply = std::unexpected(text_refusal(kAppliedAckRefused));
  if (!applied_ack) {
    reply =
        co_await submit_texted<AlarmExecution>(client, std::move(payload), kAlarmExecutionTexts);
  }
  co_return reply;
}

boost::asio::awaitable<NodeRoleSaveResult> submit_node_roles_request(PersistenceClient& client,
                                                                     NodeRoleSaveRequest request) {
  NodeRoleSaveResult result = std::unexpected(node_roles::NodeRoleError::unavailable());
  if (auto valid = validate_node_role_request(request); !valid) {
    result = std::unexpected(std::move(valid.error()));
    co_return result;
  }
  // Named arguments: temporaries inside a co_await expression are destroyed twice by g++ 12.
  std::any payload(std::move(request));
  Refusal unavailable{std::string(kNodeRolesUnavailable), 0, true};
  OwnerReply reply = co_await submit_folded<NodeRoles>(client, std::move(payload), unavailable);
  if (reply) {
    if (auto* saved = std::any_cast<NodeRoleSaveResult>(&*reply)) result = std::move(*saved);
  }
  co_return result;
}
std::optional<node_roles::Saved> read_node_roles_mirror(const WorkerHealth& health) {
  std::shared_lock lock(health.node_roles_lock);
  if (const auto* saved = std::any_cast<node_roles::Saved>(&health.node_role_state)) return *saved;
  return std::nullopt;
}

boost::asio::awaitable<HistoryReply> request_notification_test(PersistenceClient& client,
                                                               NotificationTestArgs args) {
  return submit_history_request(
      client,
      [args = std::move(args)](OneShotSender<HistoryReply> reply) mutable {
        return PersistenceRequest(NotificationTest{{std::move(args), std::move(reply)}});
      },
      kHistoryTexts, false);
}

boost::asio::awaitable<OwnerReply> submit_bridge_intent(PersistenceClient& client,
                                                        std::any payload) {
  return submit_folded<BridgeIntent>(
      client, std::move(payload),
      Refusal{std::string(kBridgeUnavailable), kUnavailableStatus, false});
}
boost::asio::awaitable<OwnerReply> submit_router_request(PersistenceClient& client,
                                                         std::any payload) {
  return submit_folded<Router>(client, std::move(payload), Refusal{"", 0, true});
}

boost::asio::awaitable<HistoryReply> query_history(PersistenceClient& client, std::uint64_t after,
                                                   std::uint64_t limit) {
  HistoryQueryArgs args{after, std::min(limit, kHistoryQueryLimit)};
  return submit_history_request(
      client,
      [args](OneShotSender<HistoryReply> reply) mutable {
        return PersistenceRequest(HistoryQuery{{args, std::move(reply)}});
      },
      kHistoryTexts, false);
}

boost::asio::awaitable<HistoryReply> query_incidents(PersistenceClient& client, std::any query) {
  return submit_history_request(
      client,
      [query = std::move(query)](OneShotSender<HistoryReply> reply) mutable {
        return PersistenceRequest(NotificationIncident{{std::move(query), std::move(reply)}});
      },
      kHistoryTexts, false);
}

boost::asio::awaitable<HistoryReply> query_recording_loss(PersistenceClient& client,
                                                          std::uint64_t after,
                                                          std::uint64_t limit) {
  RecordingLossQueryArgs args{after, limit};
  return submit_history_request(
      client,
      [args](OneShotSender<HistoryReply> reply) mutable {
        return PersistenceRequest(RecordingLossQuery{{args, std::move(reply)}});
      },
      kHistoryTexts, false);
}

boost::asio::awaitable<HistoryReply> finish_audio_anchor(PersistenceClient& client,
                                                         std::string incident_id,
                                                         std::string alarm_id) {
  AudioAnchorFinishArgs args{std::move(incident_id), std::move(alarm_id)};
  return submit_history_request(
      client,
      [args = std::move(args)](OneShotSender<HistoryReply> reply) mutable {
        return PersistenceRequest(AudioAnchorFinish{{std::move(args), std::move(reply)}});
      },
      kAnchorTexts, false);
}

// ---------------------------------------------------------------------------------------
// Commit receipts and audit completions

namespace {

// Returns the audit completion's bytes when the settlement holding it is destroyed.
class AuditBytes {
 public:
  explicit AuditBytes(std::shared_ptr<WorkerHealth> health) : health_(std::move(health)) {}
  AuditBytes(AuditBytes&& other) noexcept : health_(std::move(other.health_)) {}
  AuditBytes(const AuditBytes&) = delete;
  AuditBytes& operator=(const AuditBytes&) = delete;
  AuditBytes& operator=(AuditBytes&&) = delete;
  ~AuditBytes() {
    if (health_) health_->event_batch_bytes.fetch_sub(kAuditCompletionBytes);
  }

 private:
  std::shared_ptr<WorkerHealth> health_;
};

boost::asio::awaitable<CommitOutcome> await_outcome(OneShotReceiver<CommitOutcome> receiver,
                                                    std::string_view ended) {
  std::optional<CommitOutcome> outcome = co_await await_reply(std::move(receiver));
  CommitOutcome result = std::unexpected(std::string(ended));
  if (outcome) result = std::move(*outcome);
  co_return result;
}

}  // namespace

std::expected<PendingReceipt, std::string> submit_persistence_event(
    PersistenceClient& client, std::vector<std::string> events, std::optional<std::string> snapshot,
    bool best_effort, std::any companion) {
  auto [sender, receiver] = make_one_shot<CommitOutcome>();
  EventBatch batch;
  batch.events = std::move(events);
  batch.snapshot = std::move(snapshot);
  batch.companion = std::move(companion);
  batch.settle = [sender = std::move(sender)](CommitOutcome outcome) mutable {
    sender.send(std::move(outcome));
  };
  auto queued = submit_event_batch(client, std::move(batch), best_effort);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return PendingReceipt{std::move(receiver), client.health, *queued};
}

boost::asio::awaitable<CommitOutcome> await_commit_receipt(PendingReceipt receipt) {
  // The weak reference is given up whatever the answer.
  receipt.health.reset();
  return await_outcome(std::move(receipt.receiver), kReceiptEnded);
}

std::expected<AuditCompletion, std::string> submit_audit_events(
    PersistenceClient& client, std::vector<std::string> events,
    std::optional<std::string> snapshot) {
  if (!client.health) return std::unexpected(std::string(kNoWorker));
  WorkerHealth& health = *client.health;
  const std::uint64_t expected = events.size();
  if (!try_reserve_bounded(health.event_batch_bytes, kAuditCompletionBytes,
                           persistence::kMaxEventBatchBytesInFlight)) {
    return std::unexpected(std::string(kAuditCapacity));
  }
  AuditBytes reserved(client.health);
  auto [sender, receiver] = make_one_shot<CommitOutcome>();
  EventBatch batch;
  batch.events = std::move(events);
  batch.snapshot = std::move(snapshot);
  batch.audit = true;
  // The completion's bytes are back before the submitter learns the outcome.
  batch.settle = [sender = std::move(sender), reserved = std::make_unique<AuditBytes>(std::move(
                                                  reserved))](CommitOutcome outcome) mutable {
    reserved.reset();
    sender.send(std::move(outcome));
  };
  auto queued = submit_event_batch(client, std::move(batch), false);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return AuditCompletion{std::move(receiver), expected};
}

std::expected<void, std::string> check_audit_reservation(const AuditBatch& audit) {
  if (audit.completion_pending) return std::unexpected(std::string(kAuditCompletionPending));
  return {};
}

std::expected<AuditCompletion, std::string> submit_audited_model_events(
    PersistenceClient& client, std::vector<std::string> events, std::optional<std::string> snapshot,
    AuditBatch& audit) {
  if (!client.health) return std::unexpected(std::string(kNoWorker));
  WorkerHealth& health = *client.health;
  if (!try_reserve_bounded(health.event_batch_bytes, kAuditCompletionBytes,
                           persistence::kMaxEventBatchBytesInFlight)) {
    return std::unexpected(std::string(kAuditCapacity));
  }
  AuditBytes reserved(client.health);
  auto [sender, receiver] = make_one_shot<CommitOutcome>();
  const std::uint64_t expected = events.size();
  if (events.empty()) {
    audit.settled_empty = true;
    sender.send(std::vector<std::uint64_t>{});
    return AuditCompletion{std::move(receiver), 0};
  }
  GateHold gate(health, true);
  if (health.stop_requested.load(std::memory_order_acquire) ||
      health.worker_ended.load(std::memory_order_acquire)) {
    return std::unexpected(account_refusal(health, persistence::shutting_down_refusal()));
  }
  const std::size_t count = events.size();
  std::vector<std::size_t> sizes;
  sizes.reserve(count);
  for (const std::string& event : events) sizes.push_back(event.size());
  std::optional<std::size_t> snapshot_size;
  if (snapshot) snapshot_size = snapshot->size();
  // The bounds apply to the status snapshot as built; the worker is sent its stored projection.
  if (auto bounded = persistence::measure_event_batch(snapshot_size, sizes); !bounded)
    return std::unexpected(account_refusal(health, std::move(bounded.error())));
  std::optional<nlohmann::json> stored_document;
  if (snapshot) {
    auto status = common::parse_json_value(*snapshot);
    if (!status) return std::unexpected(std::string(kInvalidSnapshot));
    stored_document = build_state_snapshot(std::move(*status));
    snapshot = common::dump_json_value(*stored_document);
  }
  std::optional<std::string> frame;
  if (stored_document) {
    auto compressed = compress_checkpoint(*stored_document, *snapshot);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    frame = std::move(*compressed);
  }
  std::optional<std::size_t> sent_size;
  if (snapshot) sent_size = frame ? frame->size() : snapshot->size();
  auto measured = persistence::measure_event_batch(sent_size, sizes);
  if (!measured) return std::unexpected(account_refusal(health, std::move(measured.error())));
  if (auto allowed = check_audit_reservation(audit); !allowed)
    return std::unexpected(allowed.error());

  EventBatch batch;
  std::uint64_t total = *measured;
  if (frame) {
    if (auto decode = reserve_checkpoint_decode(client.health)) {
      batch.checkpoint = CheckpointFrame{std::move(*frame), snapshot->size(), std::move(*decode)};
      snapshot.reset();
    } else {
      // No room to decode: the snapshot travels uncompressed and is charged as such.
      total = total - frame->size() + snapshot->size();
    }
  }
  if (auto slot =
          persistence::reserve_event_batch(health.event_batches, health.event_batch_bytes, total,
                                           false, health.checkpoint_bytes.load(), count);
      !slot) {
    return std::unexpected(account_refusal(health, std::move(slot.error())));
  }
  batch.events = std::move(events);
  batch.snapshot = std::move(snapshot);
  batch.audit = true;
  batch.settle = [sender = std::move(sender), reserved = std::make_unique<AuditBytes>(std::move(
                                                  reserved))](CommitOutcome outcome) mutable {
    reserved.reset();
    sender.send(std::move(outcome));
  };
  batch.charge = BatchCharge(client.health, total);
  if (auto failed = client.batches.try_send(std::move(batch))) {
    return std::unexpected(
        account_refusal(health, persistence::queue_unavailable_refusal(false, count)));
  }
  health.wake.notify_all();
  audit.completion_pending = true;
  return AuditCompletion{std::move(receiver), expected};
}

std::expected<std::optional<AuditCommitted>, std::string> poll_completion(
    AuditCompletion& completion) {
  if (!completion.receiver.valid()) return std::unexpected(std::string(kAuditProducerEnded));
  if (!completion.receiver.ready()) return std::optional<AuditCommitted>();
  std::optional<CommitOutcome> outcome = completion.receiver.take();
  completion.receiver = {};
  if (!outcome) return std::unexpected(std::string(kAuditProducerEnded));
  if (!outcome->has_value()) return std::unexpected(std::string(kAuditWorkerFailed));
  const std::vector<std::uint64_t>& stored = **outcome;
  bool valid = stored.size() == completion.expected_events;
  for (std::size_t i = 0; valid && i < stored.size(); ++i) {
    valid = stored[i] != 0 && (i == 0 || stored[i - 1] < stored[i]);
  }
  if (!valid) return std::unexpected(std::string(kAuditSequenceSetDiffers));
  AuditCommitted committed{stored.size(), 0, 0};
  if (!stored.empty()) {
    committed.first = stored.front();
    committed.last = stored.back();
  }
  return std::optional<AuditCommitted>(committed);
}

boost::asio::awaitable<CommitOutcome> await_audit_completion(AuditCompletion completion) {
  return await_outcome(std::move(completion.receiver), kAuditProducerEnded);
}

// ---------------------------------------------------------------------------------------
// Configuration commits

std::expected<OneShotReceiver<OwnerReply>, common::EditableConfigStoreError> submit_configuration(
    PersistenceClient& client, std::uint64_t expected_revision,
    std::shared_ptr<const config::EditableConfig> configuration, std::uint64_t monotonic_ns) {
  using Error = common::EditableConfigStoreError;
  WorkerHealth& health = *client.health;
  GateHold gate(health, true);
  if (health.stop_requested.load(std::memory_order_acquire) ||
      health.worker_ended.load(std::memory_order_acquire)) {
    return std::unexpected(Error::unavailable(std::string(kConfigStopping)));
  }
  if (health.config_pins.load(std::memory_order_acquire) != 0) {
    return std::unexpected(Error::unavailable(std::string(kConfigPinned)));
  }
  if (!configuration) return std::unexpected(Error::invalid(std::string(kConfigMissing)));
  // Validation, the stored-document writer and its bound; the written document is only measured.
  if (auto prepared = config::prepare_stored_editable_config(*configuration); !prepared) {
    return std::unexpected(Error::invalid(std::move(prepared.error())));
  }
  if (!try_reserve_bounded(health.config_slots, 1, kConfigCommitCapacity)) {
    return std::unexpected(Error::unavailable(std::string(kConfigQueueFull)));
  }
  auto [sender, receiver] = make_one_shot<OwnerReply>();
  ConfigCommit commit{expected_revision, std::move(configuration), monotonic_ns, std::move(sender)};
  if (auto failed = client.configs.try_send(std::move(commit))) {
    health.config_slots.fetch_sub(1);
    return std::unexpected(Error::unavailable(std::string(kConfigQueueUnavailable)));
  }
  health.wake.notify_all();
  return std::move(receiver);
}

boost::asio::awaitable<ConfigSubmitResult> submit_configuration_request(
    PersistenceClient& client, std::uint64_t expected_revision,
    std::shared_ptr<const config::EditableConfig> configuration, std::uint64_t monotonic_ns) {
  using Error = common::EditableConfigStoreError;
  ConfigSubmitResult result = std::unexpected(Error::unavailable(std::string(kConfigWorkerEnded)));
  auto receiver =
      submit_configuration(client, expected_revision, std::move(configuration), monotonic_ns);
  if (!receiver) {
    result = std::unexpected(std::move(receiver.error()));
    co_return result;
  }
  std::optional<OwnerReply> reply = co_await await_reply(std::move(*receiver));
  if (!reply) co_return result;
  if (!*reply) {
    // The worker's own refusals (no commit step, stop before the commit) are unavailable texts.
    result = std::unexpected(Error::unavailable(std::move(reply->error().text)));
  } else if (auto* committed = std::any_cast<ConfigSubmitResult>(&**reply)) {
    result = std::move(*committed);
  }
  co_return result;
}

}  // namespace persistence
