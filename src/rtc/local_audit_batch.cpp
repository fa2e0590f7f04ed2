#include "rtc/local_audit_batch.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "common/json.hpp"

namespace rtc {

namespace {

constexpr std::string_view kNoProjectionGate = "runtime projection gate unavailable";
constexpr std::size_t kAuditRecordInitialBytes = 128;

// ---------------------------------------------------------------------------------------------
// The record writer

// ---------------------------------------------------------------------------------------------
// Accounting

bool add_checked(std::uint64_t& sum, std::uint64_t more) {
  if (more > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += more;
  return true;
}

std::uint64_t string_backing(const std::string& text) { return text.size(); }

std::uint64_t programme_backing(const common::ProgrammeIdentity& programme) {
  return string_backing(programme.programme_id) + string_backing(programme.label) +
         programme.channels.size() * sizeof(std::uint64_t);
}

std::uint64_t event_owned_backing(const AuditEvent& event) {
  std::uint64_t bytes = string_backing(event.source_id) + string_backing(event.kind) +
                        string_backing(event.state);
  if (event.alarm_id) bytes += string_backing(*event.alarm_id);
  if (event.previous_state) bytes += string_backing(*event.previous_state);
  bytes += string_backing(event.message);
  if (event.programme) bytes += programme_backing(*event.programme);
  if (event.audio_anchor) {
    const notifications::AudioAnchor& anchor = *event.audio_anchor;
    bytes += string_backing(anchor.engine_run);
    if (anchor.programme) bytes += programme_backing(*anchor.programme);
    if (anchor.clock.boot_id) bytes += string_backing(*anchor.clock.boot_id);
    if (anchor.clock.monotonic_namespace) {
      bytes += string_backing(*anchor.clock.monotonic_namespace);
    }
  }
  return bytes;
}

std::unexpected<std::string> audit_refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool typed_order_holds(const AuditPublication& p, const SourceAuditState& state) {
  if (p.lane != state.lane || !(p.origin == state.origin)) return false;
  if (p.projection_only || p.events.empty()) return false;
  if (!state.accepted || *state.accepted == std::numeric_limits<std::uint64_t>::max() ||
      p.audit_sequence != *state.accepted + 1) {
    return false;
  }
  if (p.order_key <= state.last_order_key) return false;
  for (const AuditEvent& event : p.events) {
    if (event.source_id != p.source_id || event.event_sequence > p.bound) return false;
  }
  return true;
}

void take_projection_only(const AuditPublication& p, SourceAuditState& state) {
  const bool current = !state.durable || p.audit_sequence >= *state.durable;
  const bool newer = p.order_key > state.projection_order_key &&
                     (!state.projection || state.projection->order_key < p.order_key);
  if (!current || !newer) return;
  state.projection = StoredAuditProjection{p.projection, p.order_key};
  state.projection_order_key = p.order_key;
}

// Appends the held publication and applies its projection; the source then counts it accepted.
std::expected<void, std::string> append_held(AuditTurn& turn, SourceAuditState& state,
                                             std::uint64_t events, std::uint64_t backing) {
  AuditBatch& batch = turn.batch;
  AuditPublication& p = *batch.held;
  batch.descriptors.push_back(
      AuditBatchDescriptor{p.source_id, p.origin, p.audit_sequence, std::move(p.events)});
  batch.event_count += events;
  batch.backing_bytes += backing;
  batch.pending_projection = p.projection;
  if (!turn.apply_projection) return audit_refuse(kNoProjectionGate);
  if (auto applied = turn.apply_projection(p); !applied) return applied;
  batch.pending_projection.reset();
  state.accepted = p.audit_sequence;
  state.last_order_key = p.order_key;
  state.projection_order_key = p.order_key;
  batch.held.reset();
  return {};
}

// Takes publications from the lanes into the batch until the turn's visits are spent, every lane
// was idle in a row, a publication must wait for the next batch, or a single backing was taken.
std::expected<void, std::string> absorb(AuditTurn& turn) {
  AuditBatch& batch = turn.batch;
  AuditLaneTable& table = turn.lanes;
  const std::size_t lane_count = table.lanes.size();
  std::size_t idle = 0;
  for (std::size_t visit = 0; visit < kAuditLaneVisitsPerTurn; ++visit) {
    if (batch.single_backing) break;
    if (!batch.held) {
      if (lane_count == 0 || idle >= lane_count) break;
      if (table.cursor >= lane_count) table.cursor = 0;
      AuditLane& lane = table.lanes[table.cursor];
      table.cursor = (table.cursor + 1) % lane_count;
      SpscPopped<AuditLaneSlot> popped = lane.ring.try_pop();
      if (popped.kind == SpscPopKind::Closed) return audit_refuse(kLocalEventLaneClosed);
      if (popped.kind == SpscPopKind::Empty) {
        ++idle;
        continue;
      }
      AuditLaneSlot& slot = *popped.item;
      lane.last_sequence = slot.sequence;
      if (slot.kind == kAuditLaneMarker) {
        if ((slot.flags & kAuditLaneClosed) != 0) return audit_refuse(kLocalEventLaneClosed);
        ++idle;
        continue;
      }
      if (!slot.publication) return audit_refuse(kUnknownRuntimePublication);
      batch.held = std::move(slot.publication);
    }
    idle = 0;
    AuditPublication& p = *batch.held;
    // No source addition hands publications over yet, so every source is looked up here.
    auto found = turn.sources.find(p.source_id);
    if (found == turn.sources.end()) return audit_refuse(kUnknownRuntimePublication);
    SourceAuditState& state = found->second;

    if (p.projection_only) {
      if (p.lane != state.lane || !(p.origin == state.origin) || !p.events.empty() ||
          p.order_key == 0 || p.bound == 0) {
        return audit_refuse(kProjectionOnlyMismatch);
      }
      take_projection_only(p, state);
      batch.held.reset();
      continue;
    }
    if (!typed_order_holds(p, state)) return audit_refuse(kTypedAuditMismatch);

    const std::uint64_t events = p.events.size();
    const std::uint64_t backing = audit_events_backing(p.events);
    std::uint64_t identity = p.source_id.size();
    if (!add_checked(identity, p.origin.text.size())) return audit_refuse(kAuditOriginalBackingOverflow);
    std::uint64_t batch_events = batch.event_count;
    if (!add_checked(batch_events, events)) return audit_refuse(kAuditEventCountOverflow);
    std::uint64_t batch_backing = batch.backing_bytes;
    if (!add_checked(batch_backing, backing)) return audit_refuse(kAuditBatchBackingOverflow);
    const bool exceeded = batch_events > kMaxAuditBatchEvents ||
                          batch_backing > kMaxAuditBatchBackingBytes ||
                          identity > kMaxAuditIdentityBytes;
    if (exceeded) {
      // A full batch leaves the publication held for the next one.
      if (!batch.descriptors.empty()) break;
      if (batch.single_backing) return audit_refuse(kSingleBackingNotUntouched);
      std::uint64_t reserve = identity;
      if (!add_checked(reserve, backing)) return audit_refuse(kAuditOriginalBackingOverflow);
      if (reserve > (std::numeric_limits<std::uint64_t>::max() - kSingleAuditBackingControlBytes) / 2)
        return audit_refuse(kSingleBackingOverflow);
      reserve = 2 * reserve + kSingleAuditBackingControlBytes;
      auto reserved = reserve_recorder_control(turn.control_backing, turn.control_budget, reserve);
      if (!reserved) return std::unexpected(std::move(reserved.error()));
      batch.single_backing_reservation = std::move(*reserved);
      batch.single_backing = true;
    }
    if (auto appended = append_held(turn, state, events, backing); !appended) return appended;
  }
  return {};
}

// Serialises the batch's events (an event whose record exceeds the bound is counted lost on its
// own) and hands them to the worker; the receipt then waits for its answer.
std::expected<void, std::string> submit_batch_events(AuditTurn& turn) {
  AuditBatch& batch = turn.batch;
  std::vector<std::string> texts;
  texts.reserve(batch.event_count);
  std::uint64_t copied_backing = 0;
  std::uint64_t oversize = 0;
  for (const AuditBatchDescriptor& descriptor : batch.descriptors) {
    for (const AuditEvent& event : descriptor.events) {
      copied_backing += kAuditEventElementBytes + event_owned_backing(event);
    }
    for (const AuditEvent& event : descriptor.events) {
      auto text = write_audit_event(event);
      if (!text) return audit_refuse(kInvalidPersistenceEvent);
      if (text->size() > persistence::kMaxEventJsonBytes) {
        ++oversize;
        continue;
      }
      texts.push_back(std::move(*text));
    }
  }
  if (copied_backing > batch.backing_bytes) return audit_refuse(kCopiedBackingDiffers);

  if (turn.receipt) {
    auto settled = settle_receipt(turn.receipt, turn.sources);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled == ReceiptProgress::NotAnswered) return audit_refuse(kPreviousCompletionPending);
  }
  // The receipt slot is empty: no completion of this runtime is outstanding.
  turn.persistence_audit.completion_pending = false;

  // A record too large for the store would refuse the whole batch for good; it alone is lost,
  // through the same accounting (and history-gap event) as any other lost event.
  if (oversize != 0 && turn.submission.client && turn.submission.client->health) {
    persistence::record_loss(*turn.submission.client->health, oversize,
                             kEventExceedsMetadataBound);
  }

  std::vector<AuditBatchDescriptor> descriptors = std::move(batch.descriptors);
  const std::uint64_t batch_events = batch.event_count;
  std::unique_ptr<AuditPublication> held = std::move(batch.held);
  batch = AuditBatch();
  batch.held = std::move(held);

  auto completion = status::submit_persistence_event(turn.submission, std::move(texts),
                                                     turn.now_ns, turn.persistence_audit);
  if (!completion) return std::unexpected(std::move(completion.error()));
  if (completion->expected_events + oversize < batch_events) return audit_refuse(kReceiptMismatch);
  AuditReceipt receipt;
  receipt.scope = AuditReceipt::Scope::Batch;
  receipt.descriptors = std::move(descriptors);
  receipt.expected_events = completion->expected_events;
  receipt.completion = std::move(*completion);
  turn.receipt = std::move(receipt);
  return {};
}


// ---------------------------------------------------------------------------------------------
// The projection gate

constexpr std::string_view kUnknownExternalSource = "unknown external source";
constexpr std::string_view kSettingsNotApplied = "external settings revision is not applied";
constexpr std::string_view kSettingsRevisionDiffers = "external settings revision differs from slot";
constexpr std::string_view kProjectedPolicyDiffers =
    "external projected policy differs from applied settings";
constexpr std::string_view kLocalPolicyDiffers =
    "source-local policy differs from canonical applied settings";
constexpr std::string_view kRouteMismatch = "external projection route/sequence/time mismatch";
constexpr std::string_view kInvalidInitial = "invalid initial read/event transaction";
constexpr std::string_view kStaleProjection = "stale or post-terminal external projection";
constexpr std::string_view kPrefixMismatch = "audit batch prefix mismatch";
constexpr std::string_view kDisplayMismatch = "display sequence or unapplied event prefix mismatch";
constexpr std::string_view kDefinitionMismatch = "projection definition mismatch";
constexpr std::string_view kInvalidShape = "invalid native projection shape/identity/time";
constexpr std::string_view kIdentityWithoutTuple =
    "projected source identity lacks original observation tuple";
constexpr std::string_view kEvidenceTooNew = "projected evidence exceeds original telemetry time";
constexpr std::string_view kInvalidMeter = "invalid projected meter";
constexpr std::string_view kInvalidCounters = "invalid projected counters";
constexpr std::string_view kEvidenceWithoutIdentity =
    "projection without source identity carries current evidence";
constexpr std::string_view kInvalidBindingCatalogue = "invalid control binding catalogue";
constexpr std::string_view kInvalidBindingRevision = "invalid control binding revision/count";
constexpr std::string_view kThresholdMismatch = "external threshold revision mismatch";
constexpr std::string_view kTerminalEvidence = "terminal projection retains current source evidence";

constexpr std::uint32_t kMaxProjectedChannels = 64;
// Meter levels are dBFS: nothing above full scale, nothing below the meter's floor.
constexpr double kMeterFloorDbfs = -200.0;

bool registration_retired(const RegistrationHandle& handle) {
  return !handle || handle->retired.load(std::memory_order_acquire);
}

// The route of the gate's third step.
bool route_holds(const ProjectionSourceRecord& record, const RuntimeProjection& projection,
                 const RegistrationHandle* caller, ProjectionMode mode) {
  const auto figures_match = [&](const std::optional<PublicationOrigin>& origin) {
    return origin && origin->figures == projection.origin.figures;
  };
  switch (mode) {
    case ProjectionMode::Publication:
      if (!caller || record.registration != *caller) return false;
      return record.recorded_origin ? figures_match(record.recorded_origin)
                                    : figures_match(record.second_origin);
    case ProjectionMode::Window:
      if (!caller || record.registration != *caller || registration_retired(*caller)) return false;
      return figures_match(record.recorded_origin);
    case ProjectionMode::Display:
      return !registration_retired(record.registration) && figures_match(record.recorded_origin);
  }
  return false;
}

bool initial_window_holds(const ProjectionSourceRecord& record, const RuntimeProjection& p,
                          const std::optional<ProjectionWindow>& window) {
  if (record.applied_display || record.applied_prefix || p.sequence != 1 || p.terminal) {
    return false;
  }
  if (!window) return false;
  return window->last < p.display_sequence && window->first == p.audit_prefix &&
         window->first <= window->last && ((window->first == 0) == (window->last == 0));
}

// Whether a refusal marks the record for a fresh read: always without a handle; with one, only
// when the record is the caller's and the projection comes from the recorded route.
bool refusal_marks_refresh(const ProjectionSourceRecord& record, const RuntimeProjection& p,
                           const RegistrationHandle* caller) {
  if (!caller) return true;
  if (record.registration != *caller) return false;
  const std::optional<PublicationOrigin>& origin =
      record.recorded_origin ? record.recorded_origin : record.second_origin;
  return origin && *origin == p.origin;
}

std::expected<void, std::string> check_control_binding(const ProjectionSourceRecord& record,
                                                       const ProjectionControlBinding& binding) {
  if (!record.control_binding || record.control_binding->catalogue != binding.catalogue) {
    return audit_refuse(kInvalidBindingCatalogue);
  }
  if (record.control_binding->revision != binding.revision ||
      record.control_binding->count != binding.count) {
    return audit_refuse(kInvalidBindingRevision);
  }
  return {};
}

// Steps after the route: the gate's checks in their order, then nothing changed yet.
std::expected<void, std::string> projection_checks(const ProjectionSourceRecord& record,
                                                   const RuntimeProjection& p,
                                                   std::uint64_t time_bound,
                                                   const RegistrationHandle* caller,
                                                   ProjectionMode mode,
                                                   const std::optional<ProjectionWindow>& window,
                                                   bool& marks_refresh) {
  if (auto settings = check_projection_settings(record, p); !settings) return settings;
  if (!route_holds(record, p, caller, mode) || p.sequence == 0 || p.display_sequence == 0 ||
      p.time_ns == 0 || p.time_ns >= time_bound || p.source_id != p.registration_source_id) {
    return audit_refuse(kRouteMismatch);
  }
  const RuntimeProjection* previous =
      record.pending ? &*record.pending : (record.stored ? &*record.stored : nullptr);
  bool initial = false;
  if (mode == ProjectionMode::Window && !previous) {
    if (!initial_window_holds(record, p, window)) return audit_refuse(kInvalidInitial);
    initial = true;
  }
  if (!initial) {
    if (previous) {
      if (p.time_ns < previous->time_ns || previous->terminal ||
          previous->sequence >= p.display_sequence) {
        return audit_refuse(kStaleProjection);
      }
      if (mode == ProjectionMode::Window) return audit_refuse(kInvalidInitial);
    }
    if (mode == ProjectionMode::Publication) {
      if (!record.applied_prefix || *record.applied_prefix == std::numeric_limits<std::uint64_t>::max() ||
          *record.applied_prefix + 1 != p.audit_prefix || p.sequence != p.audit_prefix) {
        return audit_refuse(kPrefixMismatch);
      }
    } else if (mode == ProjectionMode::Display) {
      if ((record.applied_display && *record.applied_display >= p.sequence) ||
          record.applied_prefix != p.audit_prefix) {
        marks_refresh = true;
        return audit_refuse(kDisplayMismatch);
      }
    }
  }
  if (auto body = validate_projection_body(p, record); !body) return body;
  if (p.control_binding) {
    if (auto bound = check_control_binding(record, *p.control_binding); !bound) return bound;
  }
  if (p.threshold_revision != record.threshold_revision) return audit_refuse(kThresholdMismatch);
  if (p.terminal && p.current_evidence) return audit_refuse(kTerminalEvidence);
  return {};
}

}  // namespace

void write_audit_event_into(std::string& out, const AuditEvent& event) {
  out.clear();
  notifications::serialize_alarm_event(event, out);
}

std::expected<std::string, std::string> write_audit_event(const AuditEvent& event) {
  std::string out;
  out.reserve(kAuditRecordInitialBytes);
  write_audit_event_into(out, event);
  return out;
}

std::uint64_t audit_events_backing(const std::vector<AuditEvent>& events) {
  std::uint64_t bytes = events.capacity() * kAuditEventElementBytes;
  for (const AuditEvent& event : events) bytes += event_owned_backing(event);
  return bytes;
}

std::expected<void, std::string> consume(AuditTurn& turn) {
  if (turn.batch.failed) return audit_refuse(kFailedAuditBatch);
  auto turned = absorb(turn);
  if (turned && !turn.batch.descriptors.empty()) turned = submit_batch_events(turn);
  if (!turned) turn.batch.failed = true;
  return turned;
}

std::expected<ReceiptProgress, std::string> settle_receipt(std::optional<AuditReceipt>& receipt,
                                                          SourceAuditMap& sources) {
  if (!receipt) return ReceiptProgress::NoReceipt;
  auto polled = persistence::poll_completion(receipt->completion);
  if (!polled) return std::unexpected(std::move(polled.error()));
  if (!*polled) return ReceiptProgress::NotAnswered;
  if ((*polled)->count != receipt->expected_events) return audit_refuse(kReceiptCountMismatch);
  switch (receipt->scope) {
    case AuditReceipt::Scope::AllSources:
      for (auto& [id, state] : sources) state.durable = state.accepted;
      break;
    case AuditReceipt::Scope::OneSource: {
      auto found = sources.find(receipt->source_id);
      if (found == sources.end()) return audit_refuse(kReceiptSourceRetired);
      found->second.durable = receipt->source_sequence;
      break;
    }
    case AuditReceipt::Scope::Batch:
      for (const AuditBatchDescriptor& d : receipt->descriptors) {
        auto found = sources.find(d.source_id);
        if (found == sources.end()) return audit_refuse(kBatchReceiptSourceRetired);
        const SourceAuditState& state = found->second;
        const bool within = state.accepted && d.audit_sequence <= *state.accepted &&
                            (!state.durable || *state.durable <= d.audit_sequence);
        if (!(state.origin == d.origin) || !within) return audit_refuse(kBatchReceiptOwnerDiffers);
      }
      for (const AuditBatchDescriptor& d : receipt->descriptors) {
        SourceAuditState& state = sources.find(d.source_id)->second;
        if (!state.durable || *state.durable < d.audit_sequence) state.durable = d.audit_sequence;
      }
      break;
  }
  receipt.reset();
  return ReceiptProgress::Settled;
}

std::expected<void, std::string> check_projection_settings(const ProjectionSourceRecord& record,
                                                           const RuntimeProjection& projection) {
  if (!record.settings) return audit_refuse(kSettingsNotApplied);
  const ProjectionSettingsSlot& slot = *record.settings;
  if (projection.settings_revision != slot.revision) return audit_refuse(kSettingsRevisionDiffers);
  if (!projection.source_local_policy) {
    if (projection.projected_policy != slot.projected_policy) return audit_refuse(kProjectedPolicyDiffers);
    return {};
  }
  if (!(*projection.source_local_policy == slot.canonical) ||
      projection.projected_policy != slot.projected_policy) {
    return audit_refuse(kLocalPolicyDiffers);
  }
  return {};
}

std::expected<void, std::string> validate_projection_body(const RuntimeProjection& projection,
                                                          const ProjectionSourceRecord& record) {
  const ProjectionBody& body = projection.body;
  if (body.definition != record.definition) return audit_refuse(kDefinitionMismatch);
  if (body.channels == 0 || body.channels > kMaxProjectedChannels || body.sample_rate == 0 ||
      projection.origin.text.empty() || projection.time_ns == 0 ||
      (body.source_identity && body.source_identity->empty())) {
    return audit_refuse(kInvalidShape);
  }
  if (body.source_identity && !body.observation_tuple) return audit_refuse(kIdentityWithoutTuple);
  if (body.evidence_time_ns > record.telemetry_time_ns) return audit_refuse(kEvidenceTooNew);
  if (!body.meter_dbfs.empty()) {
    if (body.meter_dbfs.size() != body.channels) return audit_refuse(kInvalidMeter);
    for (double level : body.meter_dbfs) {
      if (!(level <= 0.0 && level >= kMeterFloorDbfs)) return audit_refuse(kInvalidMeter);
    }
  }
  if (body.packets_late > body.packets_received ||
      body.packets_lost > std::numeric_limits<std::uint64_t>::max() - body.packets_received) {
    return audit_refuse(kInvalidCounters);
  }
  if (!body.source_identity && projection.current_evidence) return audit_refuse(kEvidenceWithoutIdentity);
  return {};
}

std::expected<void, ProjectionRefusal> apply_runtime_projection(
    ProjectionSourceTable& table, RuntimeProjection projection, std::uint64_t time_bound,
    const RegistrationHandle* registration, ProjectionMode mode,
    std::optional<ProjectionWindow> window) {
  auto found = table.find(projection.source_id);
  if (found == table.end()) {
    return std::unexpected(
        ProjectionRefusal{std::string(kUnknownExternalSource), std::move(projection)});
  }
  ProjectionSourceRecord& record = found->second;
  bool marks_refresh = false;
  const bool initial =
      mode == ProjectionMode::Window && !record.pending && !record.stored;
  if (auto checked =
          projection_checks(record, projection, time_bound, registration, mode, window,
                            marks_refresh);
      !checked) {
    if (marks_refresh || refusal_marks_refresh(record, projection, registration)) {
      record.refresh_pending = true;
    }
    return std::unexpected(ProjectionRefusal{std::move(checked.error()), std::move(projection)});
  }
  if (mode == ProjectionMode::Publication || initial) record.applied_prefix = projection.audit_prefix;
  if (mode == ProjectionMode::Display || initial) record.applied_display = projection.sequence;
  record.pending.reset();
  record.stored = std::move(projection);
  record.refresh_pending = !record.recorded_origin || registration_retired(record.registration);
  return {};
}

std::expected<void, std::string> check_external_projection(ProjectionSourceTable& table,
                                                           RuntimeProjection projection,
                                                           std::uint64_t time_bound,
                                                           const RegistrationHandle& registration,
                                                           ProjectionWindow window) {
  auto applied = apply_runtime_projection(table, std::move(projection), time_bound, &registration,
                                          ProjectionMode::Window, window);
  if (!applied) return std::unexpected(std::move(applied.error().message));
  return {};
}

std::expected<void, std::string> check_display_projection(ProjectionSourceTable& table,
                                                          RuntimeProjection projection,
                                                          std::uint64_t time_bound) {
  auto applied = apply_runtime_projection(table, std::move(projection), time_bound, nullptr,
                                          ProjectionMode::Display);
  if (!applied) return std::unexpected(std::move(applied.error().message));
  return {};
}

AuditProjectionGate publication_projection_gate(ProjectionSourceTable& table,
                                                std::vector<RegistrationHandle> lane_registrations,
                                                std::uint64_t time_bound) {
  return [&table, registrations = std::move(lane_registrations),
          time_bound](const AuditPublication& p) -> std::expected<void, std::string> {
    const RegistrationHandle none;
    const RegistrationHandle& caller = p.lane < registrations.size() ? registrations[p.lane] : none;
    auto applied = apply_runtime_projection(table, p.projection, time_bound, &caller,
                                            ProjectionMode::Publication);
    if (!applied) return std::unexpected(std::move(applied.error().message));
    return {};
  };
}

RuntimeEvent audit_publication_notice(std::uint64_t announced_records, std::uint64_t sequence) {
  RuntimeEvent event;
  event.kind = kAuditPublicationNotice;
  std::memcpy(event.body.data(), &announced_records, sizeof announced_records);
  event.sequence = sequence;
  return event;
}

InitialPublicationAudit::InitialPublicationAudit(std::shared_ptr<InitialAuditState> state)
    : state_(std::move(state)) {
  staged_.resize(state_->lanes.lanes.size());
}

std::optional<std::string> InitialPublicationAudit::event_source(std::uint64_t owner,
                                                                 const RuntimeEvent& event) {
  if (event.kind != kAuditPublicationNotice || owner >= state_->lanes.lanes.size())
    return std::nullopt;
  std::unique_ptr<AuditPublication>& staged = staged_[owner];
  if (!staged) {
    AuditLane& lane = state_->lanes.lanes[owner];
    SpscPopped<AuditLaneSlot> popped = lane.ring.try_pop();
    // A notice with nothing behind it names no source.
    if (popped.kind != SpscPopKind::Item) return std::nullopt;
    lane.last_sequence = popped.item->sequence;
    if (popped.item->kind != kAuditLanePublication || !popped.item->publication)
      return std::nullopt;
    staged = std::move(popped.item->publication);
  }
  return staged->source_id;
}

std::expected<InitialAcceptance, std::string> InitialPublicationAudit::accept_initial(
    std::string_view source, std::uint64_t owner, const RuntimeEvent& event) {
  if (owner >= staged_.size() || !staged_[owner] || staged_[owner]->source_id != source)
    return audit_refuse(kUnknownRuntimePublication);
  const std::unique_ptr<AuditPublication> p = std::move(staged_[owner]);
  auto found = state_->sources.find(source);
  if (found == state_->sources.end()) return audit_refuse(kUnknownRuntimePublication);
  SourceAuditState& state = found->second;
  const std::uint64_t accepted = state.accepted.value_or(0);
  bool holds = p->lane == owner && p->lane == state.lane && p->origin == state.origin &&
               p->bound != 0 &&
               p->order_key > std::max(state.last_order_key, state.projection_order_key);
  for (const AuditEvent& e : p->events)
    holds = holds && e.source_id == source && e.event_sequence <= p->bound;
  std::uint64_t position = accepted;
  if (p->projection_only) {
    holds = holds && p->events.empty() && p->audit_sequence == accepted;
  } else {
    holds = holds && !p->events.empty() && accepted != std::numeric_limits<std::uint64_t>::max() &&
            p->audit_sequence == accepted + 1;
    position = accepted + 1;
  }
  if (!holds) return audit_refuse(kTypedAuditMismatch);
  std::uint64_t announced = 0;
  std::memcpy(&announced, event.body.data(), sizeof announced);
  if (position > announced) return audit_refuse(kInitialPrefixExceeds);

  InitialAcceptance out;
  out.announced_position = announced;
  out.position = position;
  out.records.reserve(p->events.size());
  for (const AuditEvent& e : p->events) {
    InitialEventRecord record{std::string(source), owner, event, {}};
    write_audit_event_into(record.record, e);
    out.records.push_back(std::move(record));
  }
  state.accepted = position;
  if (p->projection_only) {
    state.projection_order_key = p->order_key;
  } else {
    state.last_order_key = p->order_key;
    state.projection_order_key = p->order_key;
  }
  Initial& initial = initial_[std::string(source)];
  initial.projection = StoredAuditProjection{p->projection, p->order_key};
  return out;
}

std::expected<void, std::string> InitialPublicationAudit::confirm_initial(
    std::string_view source, const common::RawClockPair& clock) {
  auto found = state_->sources.find(source);
  auto initial = initial_.find(source);
  if (found == state_->sources.end()) return audit_refuse(kUnknownRuntimePublication);
  if (initial == initial_.end() || !initial->second.projection)
    return audit_refuse(kInitialWithoutProjection);
  if (state_->projections == nullptr) return audit_refuse(kNoProjectionGate);
  const SourceAuditState& state = found->second;
  const RegistrationHandle none;
  const RegistrationHandle& registration =
      state.lane < state_->registrations.size() ? state_->registrations[state.lane] : none;
  const ProjectionWindow window{state.accepted.value_or(0), state.last_order_key};
  return check_external_projection(*state_->projections, initial->second.projection->projection,
                                   clock.monotonic_ns, registration, window);
}

std::expected<bool, std::string> InitialPublicationAudit::settled() {
  if (state_->receipt) {
    auto progress = settle_receipt(state_->receipt, state_->sources);
    if (!progress) return std::unexpected(std::move(progress.error()));
    if (*progress == ReceiptProgress::NotAnswered) return false;
  }
  for (const auto& [id, state] : state_->sources)
    if (!state.audit_settled()) return false;
  return true;
}

void InitialPublicationAudit::release_source(std::string_view source) {
  for (std::unique_ptr<AuditPublication>& staged : staged_)
    if (staged && staged->source_id == source) staged.reset();
  if (auto found = initial_.find(source); found != initial_.end()) initial_.erase(found);
  if (auto found = state_->sources.find(source); found != state_->sources.end())
    state_->sources.erase(found);
}

std::expected<InitialReceipt, std::string> InitialPublicationAudit::write_initial_events(
    std::vector<InitialEventRecord> events, const common::RawClockPair& clock) {
  InitialAuditState& s = *state_;
  const std::uint64_t count = events.size();
  std::vector<std::string> texts;
  texts.reserve(events.size());
  std::uint64_t oversize = 0;
  for (InitialEventRecord& event : events) {
    if (event.record.empty()) return audit_refuse(kInvalidPersistenceEvent);
    // As in a running batch, a record too large for the store is lost on its own.
    if (event.record.size() > persistence::kMaxEventJsonBytes) {
      ++oversize;
      continue;
    }
    texts.push_back(std::move(event.record));
  }
  if (s.receipt) return audit_refuse(kPreviousCompletionPending);
  if (oversize != 0 && s.submission.client && s.submission.client->health)
    persistence::record_loss(*s.submission.client->health, oversize, kEventExceedsMetadataBound);
  if (texts.empty()) {
    // Nothing to persist: what was accepted is as durable as it will get.
    for (auto& [id, state] : s.sources) state.durable = state.accepted;
    return InitialReceipt{s.persistence_stream, count, true};
  }
  s.persistence_audit.completion_pending = false;
  auto completion = status::submit_persistence_event(s.submission, std::move(texts),
                                                     clock.uptime_ns, s.persistence_audit);
  if (!completion) return std::unexpected(std::move(completion.error()));
  if (completion->expected_events + oversize < count) return audit_refuse(kReceiptMismatch);
  AuditReceipt receipt;
  receipt.scope = AuditReceipt::Scope::AllSources;
  receipt.expected_events = completion->expected_events;
  receipt.completion = std::move(*completion);
  s.receipt = std::move(receipt);
  return InitialReceipt{s.persistence_stream, count, true};
}

}  // namespace rtc
