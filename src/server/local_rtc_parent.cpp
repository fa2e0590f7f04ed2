// The control thread. Every wait is a poll with a 1 ms pause, so no step holds the thread longer
// than that between two looks at the terminal requests. The launch is all-or-nothing: whatever
// it started before a failure is stopped and collected within the cleanup budget before the
// failure is answered. Neither the recorder nor the terminal sequence with its local shutdown is
// part of this build: the recorder's steps do nothing, and a terminal request after GO ends the
// coordinator, whose cleanup stops and joins every runtime thread.
#include "server/local_rtc_parent.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rtc/checker_thread.hpp"
#include "rtc/local_owner_set.hpp"
#include "rtc/source_native_close.hpp"
#include "status/snapshot_pieces.hpp"

namespace server {
namespace {

constexpr auto kParentPause = std::chrono::milliseconds(1);

void parent_line(const ControlThreadInputs& in, std::string_view text) {
  if (in.diagnostic) {
    in.diagnostic(text);
    return;
  }
  // One write per line: standard error's lock keeps the line whole.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::unexpected<std::string> parent_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// What the launch started, kept whether or not it finished.
struct ParentCapture {
  rtc::RuntimeTeardown workers;
  std::optional<rtc::LocalSupervisor> supervisor;
  std::shared_ptr<rtc::RuntimeTopology> runtime;
  std::uint64_t expected_threads = 0;
};

void parent_stop_checkers(ParentCapture& capture) {
  for (rtc::TeardownChecker& c : capture.workers.checkers)
    if (c.stop) c.stop->raise();
}

// The handles are about to go: a worker still running must end on its own, so it is told to.
void parent_release_workers(ParentCapture& capture) {
  for (rtc::TeardownOwner& o : capture.workers.owners)
    if (o.stop) o.stop->raise();
  if (capture.runtime) capture.runtime->stop();
  parent_stop_checkers(capture);
}

std::expected<void, std::string> parent_start_checkers(ControlThreadInputs& in,
                                                       ParentCapture& capture) {
  rtc::LocalLaunchPlan& plan = in.plan;
  const auto fail = [&](std::string_view text) {
    parent_stop_checkers(capture);
    return parent_fail(std::string(kCheckerStartFailed) + std::string(text));
  };
  if (plan.checker_stack_bytes == 0) return fail(kEmptyCheckerStack);
  for (std::size_t i = 0; i < plan.checker_edges.size(); ++i) {
    auto growth = rtc::SpscRing::with_capacity<rtc::CheckerGrowthMessage>(1);
    if (!growth) return fail(rtc::spsc_detail::kAllocationFailed);
    auto stop = common::make_stop_flag();
    auto started =
        rtc::start_checker_thread(static_cast<std::uint32_t>(i), std::move(growth->consumer), stop,
                                  static_cast<std::size_t>(plan.checker_stack_bytes));
    if (!started) return fail(started.error().message());
    auto topology = std::make_unique<rtc::CheckerTopology>();
    topology->edges = std::move(plan.checker_edges[i]);
    const std::uint64_t slots =
        i < plan.checker_source_slots.size() ? plan.checker_source_slots[i] : 0;
    topology->slots = rtc::CheckerSlotTable::with_length(std::max<std::uint64_t>(1, slots));
    rtc::TeardownChecker checker{std::move(*started), stop};
    const bool handed = growth->producer.is_open() &&
                        growth->producer.try_push(rtc::CheckerGrowthMessage{std::move(topology)})
                            .has_value();
    capture.workers.checkers.push_back(std::move(checker));
    if (!handed) return fail(kCheckerCustodyTransfer);
  }
  return {};
}

std::expected<void, std::string> parent_launch(ControlThreadInputs& in, ParentCapture& capture) {
  rtc::LocalLaunchPlan& plan = in.plan;
  if (auto checkers = parent_start_checkers(in, capture); !checkers) return checkers;
  if (!plan.config || std::chrono::steady_clock::now() >= in.startup_deadline ||
      plan.owners.empty())
    return parent_fail(kInvalidStartupDeadline);
  auto runtime = rtc::RuntimeTopology::make(plan.owners.size(),
                                            std::max<std::uint64_t>(1, plan.bounds.recorder_lanes));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  capture.runtime = *runtime;
  rtc::SupervisorStart start;
  start.applied = plan.config;
  start.startup_deadline = in.startup_deadline;
  start.manifest_binding = plan.source_binding;
  std::uint64_t order = 0;
  for (std::size_t i = 0; i < plan.owners.size(); ++i)
    for (const rtc::SourceLaunchRecord& record : plan.owners[i].sources)
      start.start_descriptors.insert_or_assign(
          record.source.source_id,
          rtc::StartDescriptor{i, order++, record.source_binding, record.registration_sequence});
  start.initial_event_capacity =
      std::max<std::uint64_t>(1, order) * std::max<std::uint64_t>(1, plan.publication_depth);
  rtc::OwnerSpawnBounds bounds;
  bounds.lanes_per_owner = std::max<std::uint64_t>(1, plan.bounds.recorder_lanes);
  bounds.command_capacity = plan.bounds.command_depth;
  bounds.reply_capacity = plan.bounds.reply_depth;
  bounds.event_capacity = plan.bounds.event_depth;
  bounds.stack_bytes = plan.bounds.owner_stack_bytes;
  const auto poll = plan.bounds.poll_interval.count();
  bounds.poll_seconds = static_cast<std::uint64_t>(poll / 1'000'000'000);
  bounds.poll_nanoseconds = static_cast<std::uint32_t>(poll % 1'000'000'000);
  auto spawned = rtc::spawn_io_owners(std::move(plan.owners), bounds, *runtime, in.owner_hooks);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  for (std::size_t i = 0; i < spawned->set.owners.size(); ++i) {
    rtc::OwnerHandle& h = spawned->set.owners[i];
    rtc::TeardownOwner owner;
    owner.index = i;
    owner.exit = std::move(h.exit);
    owner.thread = std::move(h.thread);
    if (h.control) owner.stop = std::shared_ptr<rtc::OwnerStopFlag>(h.control, &h.control->stop);
    capture.workers.owners.push_back(std::move(owner));
  }
  capture.expected_threads = capture.workers.owners.size();
  start.set = std::move(spawned->set);
  capture.supervisor.emplace(rtc::make_local_supervisor(std::move(start)));
  return {};
}

// Tears down until every owner has exited and every worker is reaped, or the deadline.
rtc::JoinReport parent_collect(const ControlThreadInputs& in, ParentCapture& capture,
                               ControlInstant deadline) {
  const auto line = [&](std::string_view text) { parent_line(in, text); };
  for (;;) {
    rtc::JoinReport report = rtc::tear_down_runtime(capture.workers, line);
    if ((report.joined >= capture.expected_threads && report.reaped) ||
        std::chrono::steady_clock::now() >= deadline)
      return report;
    std::this_thread::sleep_for(kParentPause);
  }
}

std::expected<rtc::InitialReceipt, std::string> parent_no_initial_events(
    std::uint64_t stream, std::vector<rtc::InitialEventRecord> events) {
  if (!events.empty()) return parent_fail(kInitialEventsUnavailable);
  return rtc::InitialReceipt{stream, 0, true};
}

// A snapshot round's request to one owner is its source read; an owner that no longer takes
// commands ends the running step.
std::expected<rtc::SnapshotPush, std::string> parent_request_source_read(rtc::OwnerSet& set,
                                                                         std::uint64_t owner) {
  rtc::OwnerPushResult pushed = rtc::send_owner_command(set, owner, rtc::source_read_command());
  switch (pushed.outcome) {
    case rtc::OwnerPush::Sent:
      return rtc::SnapshotPush::Sent;
    case rtc::OwnerPush::Full:
      return rtc::SnapshotPush::Full;
    case rtc::OwnerPush::Refused:
    case rtc::OwnerPush::Exhausted:
      break;
  }
  return std::unexpected(std::string(rtc::kSnapshotLaneClosed));
}

// The coordinator's state on the control thread's stack.
struct ParentCoordinator {
  ControlThreadInputs& in;
  rtc::LocalSupervisor& supervisor;
  rtc::SupervisorContext context;
  bool ready = false;
  SupervisorEventState events;
};

// After GO, what the owners publish on their audit lanes goes to the store one batch at a time:
// the previous batch's receipt (the initial events' first) settles before the next is taken.
std::expected<void, std::string> parent_audit_step(ParentCoordinator& c) {
  rtc::InitialAuditState& a = *c.in.audit_batch;
  for (std::optional<rtc::AuditReceipt>* receipt : {&a.receipt, &c.events.batch_receipt}) {
    auto settled = rtc::settle_receipt(*receipt, a.sources);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled == rtc::ReceiptProgress::NotAnswered) return {};
  }
  const auto clock = common::read_raw_clock_pair();
  if (!clock) return {};
  rtc::AuditProjectionGate gate;
  if (a.projections != nullptr)
    gate = rtc::publication_projection_gate(*a.projections, a.registrations, clock->monotonic_ns);
  auto backing = a.control_backing ? a.control_backing : std::make_shared<rtc::ControlBacking>();
  auto budget =
      a.control_budget ? a.control_budget : std::make_shared<rtc::RecorderControlBudget>(0);
  return consume_audit_batch(c.events, AuditStepInputs{a.lanes, a.sources, a.submission,
                                                       a.persistence_audit, std::move(gate),
                                                       std::move(backing), std::move(budget),
                                                       clock->uptime_ns});
}

// The membership step. No membership change is admitted in this build: a newer saved revision
// is examined once and recorded as rejected, so the supervisor neither defers it again nor
// counts it as unexplained drift.
void parent_membership_step(ParentCoordinator& c) {
  config::AppliedConfigRef desired = c.in.desired_config ? c.in.desired_config() : nullptr;
  if (!desired || !c.supervisor.applied_config) return;
  if (desired->revision <= c.supervisor.applied_config->revision ||
      desired->revision <= c.context.examined_revision)
    return;
  c.context.examined_revision = desired->revision;
  c.context.rejected_config = desired;
}

std::expected<void, std::string> parent_go(ParentCoordinator& c) {
  config::AppliedConfigRef desired = c.in.desired_config ? c.in.desired_config() : nullptr;
  if (!desired || desired->revision != c.in.startup_revision)
    return parent_fail(kConfigChangedBeforeAck);
  if (!c.supervisor.applied_config || c.supervisor.applied_config->revision != c.in.startup_revision)
    return parent_fail(kGoRevisionDiffers);
  if (!c.in.startup_reply.send({})) return parent_fail(kStartupConsumerGone);
  c.ready = true;
  return {};
}

std::expected<void, std::string> parent_terminal(ParentCoordinator& c) {
  if (!c.ready) return parent_fail(kStartupCancelled);
  if (c.in.capture_failure->raised()) return parent_fail(kShutdownRefusedAfterFailure);
  return {};
}

std::expected<void, std::string> run_local_coordinator(ParentCoordinator& c) {
  for (;;) {
    if (c.in.pass_probe) c.in.pass_probe();
    const std::optional<ControlInstant> request = c.in.terminal_requests->try_take();
    if (c.in.global_stop->is_set() && !request) return parent_fail(kGlobalStopBeforeTerminal);
    if (request) return parent_terminal(c);
    if (c.ready) parent_membership_step(c);
    if (c.ready && c.in.audit_batch && !c.in.audit)
      if (auto audited = parent_audit_step(c); !audited) return audited;
    auto ticked = rtc::tick(c.supervisor, c.context, true);
    if (!ticked) return std::unexpected(std::move(ticked.error()));
    // Deferred: the membership step runs at the next pass, at once.
    if (!*ticked) continue;
    if (**ticked == rtc::SupervisorPhase::Running && !c.ready && rtc::owner_set_ready(c.supervisor))
      if (auto go = parent_go(c); !go) return go;
    std::this_thread::sleep_for(kParentPause);
  }
}

}  // namespace

bool ControlAnswerSender::send(ControlAnswer answer) {
  if (sent_) return false;
  sent_ = true;
  std::shared_ptr<ControlAnswerCell> cell = cell_.lock();
  if (!cell) return false;
  {
    std::lock_guard lock(cell->mutex);
    cell->value = std::move(answer);
  }
  cell->changed.notify_all();
  return true;
}

std::optional<ControlAnswer> ControlAnswerReceiver::wait_until(ControlInstant deadline) {
  std::unique_lock lock(cell_->mutex);
  cell_->changed.wait_until(lock, deadline, [&] { return cell_->value.has_value(); });
  return cell_->value;
}

std::pair<ControlAnswerSender, ControlAnswerReceiver> make_control_answer() {
  auto cell = std::make_shared<ControlAnswerCell>();
  return {ControlAnswerSender(cell), ControlAnswerReceiver(cell)};
}

void TerminalRequests::send(ControlInstant cutoff) {
  std::lock_guard lock(mutex_);
  queue_.push_back(cutoff);
}

std::optional<ControlInstant> TerminalRequests::try_take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  const ControlInstant cutoff = queue_.front();
  queue_.pop_front();
  return cutoff;
}

std::expected<void, std::string> request_local_recording() {
  return parent_fail(kRecordingUnavailable);
}

void run_control_thread(ControlThreadInputs in) {
  // 1. The recorder's settings generation: no recorder exists, so there is none to prepare.
  // 2. The launch.
  ParentCapture capture;
  if (auto launched = parent_launch(in, capture); !launched) {
    if (capture.supervisor)
      rtc::stop(*capture.supervisor, launched.error());
    else if (capture.runtime)
      capture.runtime->stop();
    for (rtc::TeardownOwner& o : capture.workers.owners)
      if (o.stop) o.stop->raise();
    parent_stop_checkers(capture);
    (void)parent_collect(in, capture, std::chrono::steady_clock::now() + in.cleanup_budget);
    parent_release_workers(capture);
    in.capture_failure->raise();
    in.startup_reply.send(std::unexpected(launched.error()));
    return;
  }
  rtc::LocalSupervisor& supervisor = *capture.supervisor;
  // 3, 4.
  std::shared_ptr<rtc::SupervisorAudit> audit = in.audit;
  rtc::InitialEventWriter batch_writer;
  if (!audit && in.audit_batch) {
    in.audit_batch->persistence_stream = in.persistence_stream;
    auto batch = std::make_shared<rtc::InitialPublicationAudit>(in.audit_batch);
    batch_writer = [batch](std::vector<rtc::InitialEventRecord> events,
                           const common::RawClockPair& clock) {
      return batch->write_initial_events(std::move(events), clock);
    };
    audit = std::move(batch);
  }
  if (!audit) audit = std::make_shared<rtc::UnavailableSupervisorAudit>();
  ParentCoordinator coordinator{in, supervisor, {}};
  coordinator.context.persistence_stream = in.persistence_stream;
  coordinator.context.desired_config = in.desired_config;
  coordinator.context.audit = audit.get();
  coordinator.context.examined_revision = in.startup_revision;
  coordinator.context.request_snapshot = parent_request_source_read;
  const std::uint64_t stream = in.persistence_stream;
  if (in.write_initial_events)
    coordinator.context.write_initial_events = in.write_initial_events;
  else if (batch_writer)
    coordinator.context.write_initial_events = std::move(batch_writer);
  else
    coordinator.context.write_initial_events =
        [stream](std::vector<rtc::InitialEventRecord> events, const common::RawClockPair&) {
          return parent_no_initial_events(stream, std::move(events));
        };
  bool panicked = false;
  std::expected<void, std::string> outcome;
  try {
    outcome = run_local_coordinator(coordinator);
  } catch (...) {
    panicked = true;
  }
  // 5.
  if (panicked)
    parent_line(in, fmt::format("{}\n", kCoordinatorPanicked));
  else if (!outcome)
    parent_line(in, fmt::format("{}{}\n", kCoordinatorFailedPrefix, outcome.error()));
  // 6. One budget for the whole cleanup. No installed source needs a recorder cancellation
  // while no recorder exists, so the first step has nothing pending.
  const ControlInstant deadline = std::chrono::steady_clock::now() + in.cleanup_budget;
  const bool installed_cleanup_done = true;
  rtc::stop_by_caller(supervisor);
  const rtc::JoinReport report = parent_collect(in, capture, deadline);
  // 7.
  std::expected<void, std::string> claim =
      panicked ? parent_fail(kControlOwnerPanicked) : std::move(outcome);
  // 8.
  const std::uint64_t expected = capture.expected_threads;
  const bool complete =
      report.joined >= expected && report.failed == 0 && report.reaped && report.clean;
  if (!complete)
    parent_line(in, fmt::format("local RTC cleanup incomplete: joined={} expected={} failed={}\n",
                                report.joined, expected, report.failed));
  // 9.
  if (!claim || !complete) in.capture_failure->raise();
  // 10.
  if (in.terminal_reply.held()) {
    if (claim && installed_cleanup_done && report.joined == expected && complete)
      in.terminal_reply.send({});
    else if (!claim)
      in.terminal_reply.send(std::unexpected(claim.error()));
    else
      in.terminal_reply.send(parent_fail(kCleanupRetainsCustody));
  }
  // 11.
  if (!coordinator.ready)
    in.startup_reply.send(claim ? parent_fail(kStartupWithoutReadiness)
                                : std::unexpected(claim.error()));
  // 12.
  parent_release_workers(capture);
}

common::IoResult<common::NamedThread> start_control_thread(ControlThreadInputs inputs) {
  common::ThreadOptions options;
  options.name = std::string(kControlThreadFullName);
  options.real_time = true;  // its 1 ms pauses wake on time
  return common::start_thread(std::move(options),
                              [body = std::make_shared<ControlThreadInputs>(std::move(inputs))] {
                                run_control_thread(std::move(*body));
                              });
}

persistence::StorageHealth context_storage_health(const std::optional<StorageObservation>& seen,
                                                  std::uint64_t now_ns) {
  const bool current = seen && seen->observed_ns <= now_ns &&
                       now_ns - seen->observed_ns <= kStorageObserverStaleNs;
  if (current) return seen->health;
  persistence::StorageHealth stale;
  stale.observation_state = "unknown";
  stale.condition = "observer_stale";
  if (seen) stale.observed_monotonic_ns = seen->health.observed_monotonic_ns;
  return stale;
}

std::expected<std::uint64_t, std::string> submit_event_batch(
    SupervisorEventState& state, std::vector<rtc::AuditEvent> events, std::uint64_t now_ns,
    const EventContextSources& context, status::SubmissionContext& submission,
    persistence::AuditBatch& persistence_audit) {
  std::vector<rtc::AuditEvent> batch = std::exchange(state.pending_events, {});
  for (rtc::AuditEvent& event : events) batch.push_back(std::move(event));
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const rtc::AuditEvent& event : batch) {
    auto text = rtc::write_audit_event(event);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  const std::uint64_t count = texts.size();
  const std::uint64_t revision = state.applied_revision;
  const auto observation =
      context.storage_observation ? context.storage_observation() : std::nullopt;
  // The submission builds the snapshot only when it has events to send.
  status::SubmissionContext& c = submission;
  auto sources = context.sources_snapshot;
  auto previous = std::exchange(c.build_snapshot, [&](std::uint64_t now) {
    nlohmann::json snapshot = sources ? sources(now) : nlohmann::json::object();
    snapshot["config_revision"] = revision;
    snapshot["storage_health"] =
        status::write_observation_state(context_storage_health(observation, now));
    return snapshot;
  });
  auto completion =
      status::submit_persistence_event(c, std::move(texts), now_ns, persistence_audit);
  c.build_snapshot = std::move(previous);
  if (!completion) return std::unexpected(std::move(completion.error()));
  rtc::AuditReceipt receipt;
  receipt.scope = rtc::AuditReceipt::Scope::Batch;
  receipt.expected_events = completion->expected_events;
  receipt.completion = std::move(*completion);
  state.batch_receipt = std::move(receipt);
  return count;
}

std::expected<void, std::string> consume_audit_batch(SupervisorEventState& state,
                                                     AuditStepInputs inputs) {
  if (state.batch_receipt) return parent_fail(kConsumeBeforeReceipt);
  rtc::AuditBatch batch = state.audit_batch ? std::move(*state.audit_batch) : rtc::AuditBatch();
  state.audit_batch.reset();
  rtc::AuditTurn turn{inputs.lanes,
                      inputs.sources,
                      batch,
                      state.batch_receipt,
                      inputs.submission,
                      inputs.persistence_audit,
                      std::move(inputs.apply_projection),
                      std::move(inputs.control_backing),
                      std::move(inputs.control_budget),
                      inputs.now_ns};
  auto consumed = rtc::consume(turn);
  // A publication the full batch left held waits for the next one, so such a batch is kept.
  if (!consumed || !state.batch_receipt || batch.held) state.audit_batch = std::move(batch);
  return consumed;
}

namespace {

bool pcm_authority_valid(const PcmStreamAuthority& a, std::uint64_t now_ns) {
  if (now_ns == 0 || !a.present || now_ns >= a.expiry_ns) return false;
  if (a.window && (now_ns < a.window->first || now_ns >= a.window->second || a.revoked))
    return false;
  return true;
}

bool pcm_authority_equal(const PcmStreamAuthority& a, const PcmStreamAuthority& b) {
  return a.present == b.present && a.stream_id == b.stream_id &&
         a.stream_value == b.stream_value && a.authority_id == b.authority_id &&
         a.authority_value == b.authority_value && a.number == b.number &&
         a.small_number == b.small_number && a.words == b.words && a.expiry_ns == b.expiry_ns &&
         a.window == b.window && a.revoked == b.revoked;
}

}  // namespace

std::optional<PcmStreamAuthoritySnapshot> pcm_stream_authority_at(
    const PcmStreamAuthority& authority, std::uint64_t now_ns) {
  if (!pcm_authority_valid(authority, now_ns)) return std::nullopt;
  return PcmStreamAuthoritySnapshot{authority, now_ns};
}

bool pcm_stream_authority_still_valid(const PcmStreamAuthority& authority,
                                      const PcmStreamAuthoritySnapshot& snapshot,
                                      std::uint64_t now_ns) {
  return now_ns >= snapshot.taken_ns && pcm_authority_valid(authority, now_ns) &&
         pcm_authority_equal(authority, snapshot.authority);
}

}  // namespace server
