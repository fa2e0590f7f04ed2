// The supervisor's tick. It polls at most one ring per owner while collecting readiness and one
// reply or one event per tick otherwise, owners in turn, so no owner starves another. A reply
// no operation waits for is kept, never dropped: what it carries stays accounted for until the
// runtime's teardown.
#include "rtc/local_supervisor.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "rtc/owner_timing.hpp"

namespace rtc {
namespace {

std::unexpected<std::string> supervisor_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::chrono::steady_clock::time_point supervisor_now(const SupervisorContext& c) {
  return c.now ? c.now() : std::chrono::steady_clock::now();
}

std::optional<common::RawClockPair> supervisor_clock(const SupervisorContext& c) {
  return c.read_clock ? c.read_clock() : common::read_raw_clock_pair();
}

bool supervisor_any_owner_stopping(const LocalSupervisor& s) {
  for (const OwnerHandle& h : s.set.owners)
    if (h.control && h.control->stop.raised()) return true;
  return false;
}

bool supervisor_same_sources(const config::AppliedConfig& a, const config::AppliedConfig& b) {
  const auto& x = a.config.sources;
  const auto& y = b.config.sources;
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!config::source_config_equals(x[i], y[i])) return false;
  return true;
}

bool supervisor_same_config(const config::AppliedConfigRef& a, const config::AppliedConfigRef& b) {
  if (!a || !b) return false;
  if (a == b) return true;
  return a->revision == b->revision && supervisor_same_sources(*a, *b);
}

bool supervisor_control_in_flight(const LocalSupervisor& s, const SupervisorContext& c) {
  if (c.control_in_flight && c.control_in_flight()) return true;
  if (!s.control_mailbox) return false;
  std::unique_lock lock(s.control_mailbox->mutex, std::try_to_lock);
  // A busy mailbox is a request being placed: count it as in flight.
  return !lock.owns_lock() || static_cast<bool>(s.control_mailbox->waiting);
}

std::uint64_t supervisor_enabled_sources(const config::AppliedConfig& config) {
  std::uint64_t n = 0;
  for (const config::SourceConfig& s : config.config.sources) n += s.enabled ? 1 : 0;
  return n;
}

const config::SourceConfig* supervisor_enabled_source(const config::AppliedConfig& config,
                                                      std::string_view id) {
  for (const config::SourceConfig& s : config.config.sources)
    if (s.enabled && s.source_id == id) return &s;
  return nullptr;
}

// Validates every collected report and admits its sources.
std::expected<void, std::string> supervisor_validate_reports(
    LocalSupervisor& s, std::vector<OwnerReadinessReport>& reports) {
  for (OwnerReadinessReport& report : reports) {
    if (report.startup_failure)
      return std::unexpected(fmt::format("source owner startup: {}", *report.startup_failure));
    for (ReadinessEntry& entry : report.entries) {
      if (!s.applied_config || !supervisor_enabled_source(*s.applied_config, entry.source_id) ||
          entry.source_binding != s.manifest_binding ||
          entry.identity.reported_identity != entry.source_id ||
          s.ready_sources.contains(entry.source_id))
        return supervisor_fail(kReadyManifestMismatch);
      auto descriptor = s.start_descriptors.find(entry.source_id);
      if (descriptor == s.start_descriptors.end()) return supervisor_fail(kUnexpectedReadiness);
      if (descriptor->second.owner != report.owner ||
          descriptor->second.source_binding != entry.source_binding ||
          descriptor->second.registration_sequence != entry.registration_sequence)
        return supervisor_fail(kReadyDescriptorDiffers);
      PreparedRun run;
      run.source_id = entry.source_id;
      run.native_identity = entry.instance_token;
      run.revision = s.admission.revision;
      auto admitted = admit_prepared_run(s.admission, run);
      if (!admitted) return std::unexpected(std::move(admitted.error()));
      s.admitted_sources.push_back(*admitted);
      ActivationGrant grant;
      grant.source_key = entry.source_id;
      grant.second_identity = entry.instance_token;
      grant.grant_word = admitted->generation;
      (*s.grants)[report.owner]->grants.push_back(std::move(grant));
      ReadySource ready;
      ready.owner = report.owner;
      ready.descriptor = descriptor->second;
      ready.admitted = std::move(*admitted);
      ready.entry = std::move(entry);
      const std::string id = ready.entry.source_id;
      s.ready_sources.emplace(id, std::move(ready));
    }
  }
  if (!s.applied_config ||
      supervisor_enabled_sources(*s.applied_config) != s.ready_sources.size())
    return supervisor_fail(kReadyCoverageDiffers);
  s.sources_ready = true;
  return {};
}

// One owner's event of the initial-publication drain, then the completion check.
std::expected<void, std::string> supervisor_drain_initial(LocalSupervisor& s,
                                                          const SupervisorContext& c) {
  SupervisorAudit* audit = c.audit;
  const std::size_t n = s.set.owners.size();
  if (n > 0) {
    const std::uint64_t i = s.event_cursor % n;
    s.event_cursor = (i + 1) % n;
    OwnerHandle& h = s.set.owners[i];
    if (h.events.is_open()) {
      auto popped = h.events.try_pop();
      if (popped.kind == SpscPopKind::Item) {
        const RuntimeEvent& event = *popped.item;
        s.owners[i].last_event_word = event.sequence;
        std::optional<std::string> source =
            audit ? audit->event_source(i, event) : std::optional<std::string>();
        auto ready = source ? s.ready_sources.find(*source) : s.ready_sources.end();
        if (ready == s.ready_sources.end()) return supervisor_fail(kUnknownInitialPublication);
        if (audit == nullptr) return supervisor_fail(kAuditStateUnavailable);
        auto accepted = audit->accept_initial(ready->first, i, event);
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        std::uint64_t total = 0;
        if (__builtin_add_overflow(accepted->records.size(), s.retained_initial_events.size(),
                                   &total) ||
            total > s.initial_event_capacity)
          return supervisor_fail(kInitialRetentionExceeded);
        for (InitialEventRecord& r : accepted->records)
          s.retained_initial_events.push_back(std::move(r));
        if (!ready->second.announced_position)
          ready->second.announced_position = accepted->announced_position;
        ready->second.position = accepted->position;
      }
    }
  }
  // Complete once every ready source holds its whole initial publication.
  for (const auto& [id, ready] : s.ready_sources)
    if (!ready.announced_position || ready.position != *ready.announced_position) return {};
  std::vector<const ReadySource*> ordered;
  for (const auto& [id, ready] : s.ready_sources) ordered.push_back(&ready);
  std::stable_sort(ordered.begin(), ordered.end(), [](const ReadySource* a, const ReadySource* b) {
    return a->descriptor.order < b->descriptor.order;
  });
  auto clock = supervisor_clock(c);
  if (!clock) return supervisor_fail(kInitialReadClock);
  for (const ReadySource* ready : ordered) {
    if (audit == nullptr) return supervisor_fail(kAuditStateUnavailable);
    if (auto confirmed = audit->confirm_initial(ready->entry.source_id, *clock); !confirmed)
      return std::unexpected(std::move(confirmed.error()));
  }
  std::vector<InitialEventRecord> events = std::move(s.retained_initial_events);
  s.retained_initial_events.clear();
  const std::uint64_t count = events.size();
  if (!c.write_initial_events) return supervisor_fail(kInitialReceiptMismatch);
  auto receipt = c.write_initial_events(std::move(events), *clock);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (receipt->count < count || !s.persistence_stream ||
      receipt->stream != *s.persistence_stream || (count != 0 && !receipt->complete))
    return supervisor_fail(kInitialReceiptMismatch);
  for (auto& [id, ready] : s.ready_sources) ready.initial_confirmed = true;
  s.initial_receipt = *receipt;
  s.phase = SupervisorPhase::Activating;
  return {};
}

std::expected<void, std::string> supervisor_activate(LocalSupervisor& s,
                                                     const SupervisorContext& c) {
  if (c.audit == nullptr) return supervisor_fail(kAuditStateUnavailable);
  auto settled = c.audit->settled();
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return {};
  if (!s.prepared_barrier) return supervisor_fail(kPreparedBarrierMissing);
  auto barrier = std::move(*s.prepared_barrier);
  s.prepared_barrier.reset();
  if (!s.grants) return supervisor_fail(kGrantsMissing);
  auto grants = std::move(*s.grants);
  s.grants.reset();
  ActivationOutcome outcome =
      activate_owners(s.set, barrier.first, barrier.second, std::move(grants));
  if (outcome.submitted) {
    s.phase = SupervisorPhase::AwaitingGo;
    return {};
  }
  s.activation_originals = std::move(outcome);
  return supervisor_fail(kActivationSubmissionFailed);
}

std::expected<void, std::string> supervisor_await_go(LocalSupervisor& s) {
  const std::size_t n = s.set.owners.size();
  if (n > 0) {
    const std::uint64_t i = s.reply_cursor % n;
    s.reply_cursor = (i + 1) % n;
    PoppedOwnerReply popped = pop_owner_reply(s.set, i);
    if (popped.kind == SpscPopKind::Closed) return supervisor_fail(kOwnerEndedDuringActivation);
    if (popped.kind == SpscPopKind::Item && popped.reply->kind != kOwnerActivateKind)
      return supervisor_fail(kUnexpectedReplyBeforeGo);
  } else if (s.set.runtime) {
    // No owner to acknowledge: the empty set is activated as submitted.
    s.set.runtime->start_running();
  }
  for (const OwnerHandle& h : s.set.owners)
    if (!h.activated) return {};
  if (s.set.runtime && s.set.runtime->running() && !supervisor_any_owner_stopping(s)) {
    s.phase = SupervisorPhase::Running;
    return {};
  }
  return supervisor_fail(kActivationButStopped);
}

// Applies a snapshot an owner was asked for; with timing on, its line goes out whole.
void supervisor_apply_snapshot(LocalSupervisor& s, std::uint64_t owner, const OwnerReply& reply) {
  for (auto& [id, ready] : s.ready_sources)
    if (ready.owner == owner) ready.snapshot_seen = true;
  if (reply.timing) {
    const std::string line = owner_timing_line(owner, *reply.timing);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// One snapshot round: every owner with no request outstanding is asked, unless an operation
// or a local control request in flight may still be waiting on that owner's reply ring.
std::expected<void, std::string> supervisor_snapshot_round(LocalSupervisor& s,
                                                           const SupervisorContext& c) {
  const SupervisorOperations& o = s.operations;
  if (o.membership_change || o.opening || o.capture_stop || o.source_recorder || o.native_close ||
      supervisor_control_in_flight(s, c))
    return {};
  for (std::size_t j = 0; j < s.set.owners.size(); ++j) {
    if (s.owners[j].snapshot_requested) continue;
    auto pushed = c.request_snapshot ? c.request_snapshot(s.set, j)
                                     : snapshot_request_unavailable(s.set, j);
    if (!pushed) return supervisor_fail(kSnapshotLaneClosed);
    if (*pushed == SnapshotPush::Sent) s.owners[j].snapshot_requested = true;
  }
  return {};
}

std::expected<void, std::string> supervisor_running_step(LocalSupervisor& s,
                                                         const SupervisorContext& c) {
  if (!s.set.runtime || !s.set.runtime->running() || supervisor_any_owner_stopping(s))
    return supervisor_fail(kLocalRuntimeStopped);
  if (s.unclaimed_response) return supervisor_fail(kUnclaimedUnresolved);
  const std::size_t n = s.set.owners.size();
  if (n == 0) return {};
  const std::uint64_t i = s.reply_cursor % n;
  s.reply_cursor = (i + 1) % n;
  PoppedOwnerReply popped = pop_owner_reply(s.set, i);
  if (popped.kind == SpscPopKind::Closed) return supervisor_fail(kResultLaneClosed);
  if (popped.kind == SpscPopKind::Empty) {
    // Idle work: a snapshot round once the interval has passed.
    if (!supervisor_clock(c)) return supervisor_fail(kReadInstallClock);
    const auto now = supervisor_now(c);
    if (!s.next_snapshot_at) s.next_snapshot_at = now + s.snapshot_interval;
    if (now < *s.next_snapshot_at) return {};
    if (auto round = supervisor_snapshot_round(s, c); !round) return round;
    s.next_snapshot_at = now + s.snapshot_interval;
    return {};
  }
  OwnerReply& reply = *popped.reply;
  if (reply.kind == kOwnerActivateKind) return supervisor_fail(kDuplicateActivationReply);
  if (reply.kind == kLocalSnapshotReply) {
    if (!s.owners[i].snapshot_requested) return supervisor_fail(kUnsolicitedSnapshot);
    s.owners[i].snapshot_requested = false;
    supervisor_apply_snapshot(s, i, reply);
    return {};
  }
  // No operation of this runtime waits for any other reply: keep it.
  s.unclaimed_response = std::move(reply);
  return supervisor_fail(kUnsolicitedReplyRetained);
}

std::expected<void, std::string> supervisor_step(LocalSupervisor& s, const SupervisorContext& c,
                                                 bool deferrable, bool& deferred) {
  const std::uint64_t stream = c.persistence_stream;
  if (std::this_thread::get_id() != s.thread) return supervisor_fail(kSupervisorMovedThreads);
  if (s.persistence_stream && *s.persistence_stream != stream)
    return supervisor_fail(kPersistenceStreamChanged);
  config::AppliedConfigRef desired = c.desired_config ? c.desired_config() : nullptr;
  if (!desired) return supervisor_fail(kDesiredConfigAbsent);
  const std::uint64_t applied_revision = s.applied_config ? s.applied_config->revision : 0;
  const bool rejected =
      c.rejected_config && supervisor_same_config(desired, c.rejected_config);
  // Defer only a revision the membership step has not examined yet: one it already rejected
  // would otherwise be deferred on every pass for as long as it stays saved.
  if (deferrable && s.phase == SupervisorPhase::Running && desired->revision > applied_revision &&
      desired->revision > c.examined_revision && !rejected && s.operations.empty() &&
      !supervisor_control_in_flight(s, c) &&
      !supervisor_same_config(desired, s.operations.live_update_target)) {
    deferred = true;
    return {};
  }
  if (std::this_thread::get_id() != s.thread) return supervisor_fail(kSupervisorMovedThreads);
  if (s.phase == SupervisorPhase::Stopped)
    return supervisor_fail(s.stop_reason ? std::string_view(*s.stop_reason) : kSupervisorStopped);
  const auto now = supervisor_now(c);
  if (s.phase != SupervisorPhase::Running && now >= s.startup_deadline)
    return supervisor_fail(kStartupDeadlineExpired);
  if (s.persistence_stream && *s.persistence_stream != stream)
    return supervisor_fail(kPersistenceStreamChanged);
  // Drift: the desired configuration must be the applied one, one an operation in flight
  // converges on, or one the membership step has already rejected.
  if (!supervisor_same_config(desired, s.applied_config)) {
    const SupervisorOperations& o = s.operations;
    const bool running = s.phase == SupervisorPhase::Running;
    const bool explained =
        rejected || supervisor_same_config(desired, o.saved_intake) ||
        supervisor_same_config(desired, o.membership_change) ||
        (running && !o.saved_intake && supervisor_same_config(desired, o.live_update_target)) ||
        (running && supervisor_same_config(desired, o.addition)) ||
        (running && o.live_update_deadline && now < *o.live_update_deadline);
    if (!explained) return supervisor_fail(kDesiredConfigChanged);
  }
  if (!s.persistence_stream) s.persistence_stream = stream;
  switch (s.phase) {
    case SupervisorPhase::Preparing:
      return collect_readiness(s, c);
    case SupervisorPhase::Activating:
      return supervisor_activate(s, c);
    case SupervisorPhase::AwaitingGo:
      return supervisor_await_go(s);
    case SupervisorPhase::Running:
      return supervisor_running_step(s, c);
    case SupervisorPhase::Stopped:
      break;
  }
  return supervisor_fail(kSupervisorStopped);
}

}  // namespace

std::optional<std::string> UnavailableSupervisorAudit::event_source(std::uint64_t,
                                                                   const RuntimeEvent&) {
  asked_ = true;
  return std::nullopt;
}

std::expected<InitialAcceptance, std::string> UnavailableSupervisorAudit::accept_initial(
    std::string_view, std::uint64_t, const RuntimeEvent&) {
  asked_ = true;
  return supervisor_fail(kAuditStateUnavailable);
}

std::expected<void, std::string> UnavailableSupervisorAudit::confirm_initial(
    std::string_view, const common::RawClockPair&) {
  asked_ = true;
  return supervisor_fail(kAuditStateUnavailable);
}

std::expected<bool, std::string> UnavailableSupervisorAudit::settled() {
  if (asked_) return supervisor_fail(kAuditStateUnavailable);
  return true;
}

std::expected<SnapshotPush, std::string> snapshot_request_unavailable(OwnerSet&, std::uint64_t) {
  return SnapshotPush::Unavailable;
}

bool SupervisorOperations::empty() const {
  return !membership_change && !saved_intake && !saved_intake_deadline && !live_update_target &&
         !live_update_deadline && !addition && !finite_window && !source_recorder &&
         !capture_stop && !native_close && !opening && !source_operation;
}

LocalSupervisor make_local_supervisor(SupervisorStart start) {
  LocalSupervisor s;
  s.owners.resize(start.set.owners.size());
  s.set = std::move(start.set);
  s.applied_config = start.applied;
  s.startup_deadline = start.startup_deadline;
  s.start_descriptors = std::move(start.start_descriptors);
  s.manifest_binding = start.manifest_binding;
  s.initial_event_capacity = start.initial_event_capacity;
  if (start.applied)
    admit_manifest(s.admission, start.applied->revision, start.applied->config.sources);
  return s;
}

std::expected<void, std::string> collect_readiness(LocalSupervisor& s, const SupervisorContext& c) {
  if (s.sources_ready) return supervisor_drain_initial(s, c);
  if (s.reports_collected) return supervisor_fail(kPreparationCollected);
  bool waiting = false;
  for (std::size_t i = 0; i < s.set.owners.size(); ++i) {
    if (s.owners[i].report) continue;
    OwnerHandle& h = s.set.owners[i];
    if (!h.readiness.is_open()) return std::unexpected(fmt::format("owner {} ended before readiness", i));
    auto popped = h.readiness.try_pop();
    if (popped.kind == SpscPopKind::Closed)
      return std::unexpected(fmt::format("owner {} ended before readiness", i));
    if (popped.kind == SpscPopKind::Empty) {
      waiting = true;
      continue;
    }
    if (popped.item->owner != i || popped.item->runtime != s.set.runtime)
      return supervisor_fail(kForeignReadiness);
    s.owners[i].report = std::move(*popped.item);
  }
  if (waiting) return {};
  std::vector<OwnerReadinessReport> reports;
  try {
    reports.reserve(s.owners.size());
  } catch (const std::bad_alloc&) {
    return supervisor_fail("readiness reservation");
  }
  for (SupervisorOwner& o : s.owners) {
    reports.push_back(std::move(*o.report));
    o.report.reset();
  }
  s.reports_collected = true;
  s.set.activation_armed = true;
  s.prepared_barrier = std::pair{s.set.runtime, static_cast<std::uint64_t>(reports.size())};
  s.grants.emplace();
  for (std::size_t i = 0; i < reports.size(); ++i)
    s.grants->push_back(std::make_shared<ActivationGrantList>());
  if (auto validated = supervisor_validate_reports(s, reports); !validated) return validated;
  return supervisor_drain_initial(s, c);
}

std::expected<std::optional<SupervisorPhase>, std::string> tick(LocalSupervisor& s,
                                                                const SupervisorContext& c,
                                                                bool deferrable) {
  if (s.phase == SupervisorPhase::Stopped)
    return supervisor_fail(s.stop_reason ? std::string_view(*s.stop_reason) : kSupervisorStopped);
  bool deferred = false;
  auto stepped = supervisor_step(s, c, deferrable, deferred);
  if (!stepped) {
    const std::string text = stepped.error();
    stop(s, text);
    if (c.audit != nullptr)
      for (const auto& [id, ready] : s.ready_sources) c.audit->release_source(id);
    return std::unexpected(s.stop_reason ? *s.stop_reason : text);
  }
  if (deferred) return std::optional<SupervisorPhase>();
  return std::optional<SupervisorPhase>(s.phase);
}

std::expected<SupervisorPhase, std::string> strict_tick(LocalSupervisor& s,
                                                        const SupervisorContext& c) {
  auto ticked = tick(s, c, false);
  if (!ticked) return std::unexpected(std::move(ticked.error()));
  if (!*ticked) return supervisor_fail(kStrictTickNeverDefers);
  return **ticked;
}

void stop(LocalSupervisor& s, std::string_view reason) {
  if (s.control_mailbox) {
    std::function<void(std::string_view)> answer;
    {
      std::lock_guard lock(s.control_mailbox->mutex);
      s.control_mailbox->closed = true;
      s.control_mailbox->stopped = true;
      answer = std::move(s.control_mailbox->waiting);
      s.control_mailbox->waiting = nullptr;
    }
    if (answer) answer(reason);
  }
  s.phase = SupervisorPhase::Stopped;
  if (!s.stop_reason) s.stop_reason = std::string(reason);
  for (AdmittedRun& run : s.admitted_sources)
    if (run.stop) run.stop->store(true, std::memory_order_release);
  stop_owners(s.set);
}

void stop_by_caller(LocalSupervisor& s) { stop(s, kStoppedByCaller); }

std::vector<SourceStatusCopy> source_status_view(const LocalSupervisor& s) {
  std::vector<SourceStatusCopy> view;
  view.reserve(s.ready_sources.size());
  for (const auto& [id, ready] : s.ready_sources) {
    SourceStatusCopy copy;
    copy.source_id = id;
    copy.io_shard = ready.owner;
    copy.activation_acknowledged =
        ready.owner < s.set.owners.size() && s.set.owners[ready.owner].activated;
    copy.snapshot_pending =
        ready.owner < s.owners.size() && s.owners[ready.owner].snapshot_requested;
    copy.retiring = ready.admitted.stop && ready.admitted.stop->load(std::memory_order_acquire);
    view.push_back(std::move(copy));
  }
  return view;
}

bool owner_set_ready(const LocalSupervisor& s) {
  if (s.phase != SupervisorPhase::Running || s.stop_reason || !s.set.runtime ||
      !s.set.runtime->running() || !s.reports_collected || s.activation_originals)
    return false;
  for (const OwnerHandle& h : s.set.owners)
    if (!h.activated) return false;
  return true;
}

std::expected<std::uint64_t, std::string> add_generation_backing(std::uint64_t b, std::uint64_t n) {
  std::uint64_t slots = 0, total = 0;
  if (__builtin_mul_overflow(n, 8, &slots) || __builtin_add_overflow(b, slots, &total) ||
      __builtin_add_overflow(total, 168, &total))
    return supervisor_fail(kGenerationBackingOverflow);
  return total;
}

std::expected<std::uint64_t, std::string> generation_backing_bytes(std::uint64_t a,
                                                                   std::uint64_t b) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 61;
  if (a >= kLimit || b >= kLimit) return supervisor_fail(kGenerationBackingOverflow);
  return add_generation_backing(0, a + b);
}

std::expected<void, std::string> accept_deferred_read(DeferredReadSlot& source, DeferredRead read) {
  if (read.origin != source.binding || read.sequence == 0 || read.origin_stamp == 0)
    return supervisor_fail(kInvalidDeferredRead);
  if (read.durable_sequence >= source.durable_sequence &&
      read.sequence > source.consumed_sequence &&
      (!source.pending || source.pending->sequence < read.sequence))
    source.pending = std::move(read);
  return {};
}

}  // namespace rtc
