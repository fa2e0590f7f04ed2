// The reservation rule: refuse before counting (zero bytes, no backing, a fault), enter, take the
// ceiling by compare-and-swap, add to the cumulative total, exit. The exit runs after every
// outcome past the entry, so in_flight always comes back down; a counter found at its end sets the
// fault rather than wrapping.
#include "rtc/local_app_controls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/stderr_log.hpp"
#include "model/actions.hpp"
#include "model/occurrences.hpp"
#include "model/ownership.hpp"
#include "rtc/source_native_close.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kControlMax = std::numeric_limits<std::uint64_t>::max();

void end_mutation(ControlBacking& backing) {
  std::uint64_t m = backing.mutations.load();
  for (;;) {
    if (m == kControlMax) {
      backing.fault.store(true);
      break;
    }
    if (backing.mutations.compare_exchange_weak(m, m + 1)) break;
  }
  std::uint64_t f = backing.in_flight.load();
  for (;;) {
    if (f == 0) {
      backing.fault.store(true);
      break;
    }
    if (backing.in_flight.compare_exchange_weak(f, f - 1)) break;
  }
}

// Gives `bytes` back to the ceiling, or sets the fault when it holds fewer.
void give_back(ControlBacking* backing, RecorderControlBudget& budget, std::uint64_t bytes) {
  std::uint64_t used = budget.used.load();
  for (;;) {
    if (used < bytes) {
      if (backing != nullptr) backing->fault.store(true);
      return;
    }
    if (budget.used.compare_exchange_weak(used, used - bytes)) return;
  }
}

}  // namespace

ControlMutation::~ControlMutation() {
  if (backing_ != nullptr) end_mutation(*backing_);
}

std::expected<ControlMutation, std::string> begin_control_mutation(ControlBacking& backing) {
  if (backing.fault.load()) return std::unexpected(std::string(kControlBackingFault));
  std::uint64_t f = backing.in_flight.load();
  for (;;) {
    if (f == kControlMax) {
      backing.fault.store(true);
      return std::unexpected(std::string(kControlMutationExhausted));
    }
    if (backing.in_flight.compare_exchange_weak(f, f + 1)) return ControlMutation(&backing);
  }
}

void ControlReservation::release() {
  if (budget_ && bytes_ != 0) give_back(backing_.get(), *budget_, bytes_);
  backing_.reset();
  budget_.reset();
  bytes_ = 0;
}

bool ControlReservation::grow(std::uint64_t more) {
  if (!budget_ || !backing_ || backing_->fault.load()) return false;
  std::uint64_t used = budget_->used.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(used, more, &next) || next > budget_->ceiling) return false;
    if (budget_->used.compare_exchange_weak(used, next)) break;
  }
  std::uint64_t total = backing_->total_reserved.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(total, more, &next)) {
      give_back(backing_.get(), *budget_, more);
      backing_->fault.store(true);
      return false;
    }
    if (backing_->total_reserved.compare_exchange_weak(total, next)) break;
  }
  bytes_ += more;
  return true;
}

std::expected<ControlAdmission, std::string> reserve_control_bytes(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes) {
  if (bytes == 0) return std::unexpected(std::string(kEmptyControlReservation));
  if (!backing || !budget) return std::unexpected(std::string(kRecorderControlsAbsent));
  auto mutation = begin_control_mutation(*backing);
  if (!mutation) return std::unexpected(std::move(mutation.error()));

  std::uint64_t used = budget->used.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(used, bytes, &next))
      return std::unexpected(std::string(kControlArithmeticOverflow));
    if (next > budget->ceiling) return ControlOverBudget{bytes, budget->ceiling, used};
    if (budget->used.compare_exchange_weak(used, next)) break;
  }
  std::uint64_t total = backing->total_reserved.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(total, bytes, &next)) {
      give_back(backing.get(), *budget, bytes);
      backing->fault.store(true);
      return std::unexpected(std::string(kControlByteOverflow));
    }
    if (backing->total_reserved.compare_exchange_weak(total, next)) break;
  }
  return ControlReservation(backing, budget, bytes);
}

std::string logger_budget_refusal_line(std::string_view file, std::uint32_t line,
                                       std::uint64_t requested, std::uint64_t used,
                                       std::uint64_t limit) {
  return fmt::format(
      "logger_budget_refusal site={}:{} requested={} sampled_used={} sampled_limit={}", file, line,
      requested, used, limit);
}

std::expected<ControlReservation, std::string> reserve_control_budget(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes,
    std::source_location site) {
  auto admitted = reserve_control_bytes(backing, budget, bytes);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (auto* over = std::get_if<ControlOverBudget>(&*admitted)) {
    common::write_stderr_line(logger_budget_refusal_line(
        site.file_name(), site.line(), over->requested, over->used, over->ceiling));
    return std::unexpected(std::string(kLoggerCeilingExhausted));
  }
  return std::move(std::get<ControlReservation>(*admitted));
}

std::expected<ControlReservation, std::string> reserve_recorder_control(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes,
    std::source_location site) {
  return reserve_control_budget(backing, budget, bytes, site);
}

std::expected<notifications::AlarmEvent, std::string> set_maintenance_mute(
    model::StatusModel& model, std::string_view alarm_id, std::uint64_t duration_ns,
    std::string_view muted_until_utc, std::uint64_t now_ns) {
  if (duration_ns > model::kMaxMuteNs) {
    return std::unexpected(std::string("maintenance mute may not exceed seven days"));
  }
  if (duration_ns > std::numeric_limits<std::uint64_t>::max() - now_ns) {
    return std::unexpected(std::string("mute expiry overflow"));
  }
  return model::mute_alarm(model, alarm_id, duration_ns, muted_until_utc, now_ns);
}


// ---------------------------------------------------------------------------------------------
// Local alarm controls

namespace {

bool is_control_identity(std::string_view text) {
  if (text.size() != 32) return false;
  bool nonzero = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'f')) return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// The longest prefix of at most `bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_reason(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The first `chars` characters (UTF-8 code points) of a text.
std::string_view cut_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

void put_be64(EpisodeBinding& out, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i)
    out[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

std::optional<std::string_view> validate_alarm_control(const LocalAlarmControl& c) {
  if (c.kind != kLocalAlarmControlKind || c.operation_id == 0 || c.control_revision == 0)
    return kInvalidControlSchema;
  if (c.source_id.empty() || c.source_id.size() > kControlSourceIdBytes || c.alarm_id.empty() ||
      c.not_before == 0 || c.not_before >= c.deadline || c.alarm_id.size() > kControlAlarmIdBytes)
    return kInvalidControlSchema;
  const auto& b = c.binding.values;
  const bool episode_zero =
      c.episode && std::all_of(c.episode->begin(), c.episode->end(),
                               [](std::uint8_t v) { return v == 0; });
  if (episode_zero || b[0] == 0 || b[3] == 0 || b[4] == 0 || b[5] == 0 ||
      (b[1] == 0 && b[2] == 0) || !is_control_identity(c.native_identity))
    return kInvalidControlSchema;
  if (!c.mute && !c.episode) return kAckRequiresBinding;
  if (c.mute && (c.mute->duration_ns > kLocalMuteLimitNs ||
                 (c.mute->until && c.mute->until->size() > kMuteUntilBytes)))
    return kInvalidMuteIntent;
  return std::nullopt;
}

std::optional<EpisodeBinding> active_alarm_episode(const model::StatusModel& model,
                                                   std::string_view source_id,
                                                   std::string_view alarm_id) {
  const auto found = model::find_software_alarm(model, source_id, alarm_id);
  if (!found) return std::nullopt;
  EpisodeBinding out{};
  std::copy(found->run_identity.begin(), found->run_identity.end(), out.begin());
  put_be64(out, 16, found->sequence);
  put_be64(out, 24, found->generation);
  return out;
}

LocalAlarmOutcome new_alarm_outcome(const LocalAlarmControl& control, std::uint8_t outcome_class,
                                    std::optional<std::uint64_t> audit_ordinal,
                                    std::string_view reason) {
  LocalAlarmOutcome out;
  out.source_id = control.source_id;
  out.alarm_id = control.alarm_id;
  out.native_identity = control.native_identity;
  out.binding = control.binding;
  out.operation_id = control.operation_id;
  out.control_revision = control.control_revision;
  out.outcome_class = outcome_class;
  out.applied = outcome_class == kOutcomePersisted;
  out.audit_ordinal = outcome_class == kOutcomePersisted ? audit_ordinal : std::nullopt;
  out.reason = std::string(cut_reason(reason, kControlReasonBytes));
  return out;
}

bool outcome_matches_control(const LocalAlarmOutcome& o, const LocalAlarmControl& c) {
  if (o.kind != kLocalAlarmOutcomeKind || o.operation_id != c.operation_id ||
      o.source_id != c.source_id || o.alarm_id != c.alarm_id ||
      o.native_identity != c.native_identity || o.binding != c.binding ||
      o.control_revision != c.control_revision || o.reason.size() > kControlReasonBytes)
    return false;
  if (o.outcome_class == kOutcomePersisted)
    return o.applied && o.audit_ordinal.has_value() && *o.audit_ordinal != 0;
  return !o.applied && !o.audit_ordinal.has_value();
}

ControlReceipt make_receipt(std::uint64_t operation_id, ReceiptOutcome outcome,
                            std::string_view reason) {
  ControlReceipt r;
  r.reason = std::string(cut_chars(reason, kControlReasonBytes));
  r.operation_id = operation_id;
  r.outcome = outcome;
  r.ok = outcome == ReceiptOutcome::Persisted;
  if (outcome == ReceiptOutcome::Persisted) r.applied = true;
  if (outcome == ReceiptOutcome::Rejected) r.applied = false;
  return r;
}

ControlReceipt receipt_of(const LocalAlarmOutcome& outcome) {
  const ReceiptOutcome kind = outcome.outcome_class == kOutcomePersisted ? ReceiptOutcome::Persisted
                              : outcome.outcome_class == kOutcomeRefused ? ReceiptOutcome::Rejected
                                                                         : ReceiptOutcome::Unknown;
  return make_receipt(outcome.operation_id, kind, outcome.reason);
}

std::pair<std::uint8_t, std::uint8_t> receipt_codes(const ControlReceipt& receipt) {
  switch (receipt.outcome) {
    case ReceiptOutcome::Persisted:
      return {1, 0};
    case ReceiptOutcome::Rejected:
      return {0, 2};
    case ReceiptOutcome::Unknown:
      break;
  }
  return {2, 0};
}

ClaimResult claim_alarm_control(OwnerControlSlot& slot, const LocalAlarmControl& control,
                                std::string_view owner_source_id,
                                const AlarmControlCommand& command, std::uint64_t now_ns) {
  // 1.
  if (validate_alarm_control(control) || control.source_id != owner_source_id ||
      control.native_identity != command.native_identity || control.binding != command.binding)
    return {ClaimKind::Foreign, std::nullopt, kForeignControl};
  // 2. The same control never runs twice.
  if (slot.last_receipt && slot.last_control && *slot.last_control == control)
    return {ClaimKind::Answered, slot.last_receipt, {}};
  // 3.
  if (slot.failed) return {ClaimKind::SlotFailed, std::nullopt, kLocalControlFailed};
  // 4.
  if (now_ns == 0 || now_ns < slot.last_clock) {
    slot.failed = true;
    return {ClaimKind::SlotFailed, std::nullopt, kControlClockRegressed};
  }
  slot.last_clock = now_ns;
  // 5.
  if (slot.claim) return {ClaimKind::SlotFailed, std::nullopt, kPriorApplicationUnknown};
  // 6.
  if (control.operation_id <= slot.last_ordinal)
    return {ClaimKind::SlotFailed, std::nullopt, kOldOrConflicting};
  slot.last_ordinal = control.operation_id;
  // 7.
  if (now_ns < control.not_before || now_ns >= control.deadline) {
    LocalAlarmOutcome settled =
        new_alarm_outcome(control, kOutcomeRefused, std::nullopt, kControlDeadlineUnavailable);
    slot.last_control = control;
    slot.last_receipt = settled;
    slot.last_class = kOutcomeRefused;
    return {ClaimKind::Answered, std::move(settled), {}};
  }
  // 8.
  slot.claim = control;
  return {ClaimKind::Claimed, std::nullopt, {}};
}

std::optional<std::string_view> settle_alarm_control(OwnerControlSlot& slot,
                                                     const LocalAlarmOutcome& outcome) {
  if (!slot.claim) {
    slot.failed = true;
    return kNoClaimedControl;
  }
  if (!outcome_matches_control(outcome, *slot.claim)) {
    slot.failed = true;
    return kOutcomeIdentityMismatch;
  }
  slot.last_control = std::move(slot.claim);
  slot.claim.reset();
  slot.last_receipt = outcome;
  slot.last_class = outcome.outcome_class;
  if (outcome.outcome_class > kOutcomeRefused) slot.failed = true;
  return std::nullopt;
}

namespace {

std::optional<common::RawClockPair> control_clocks(const AlarmControlOwner& owner) {
  return owner.clock ? common::read_raw_clock_pair(*owner.clock) : common::read_raw_clock_pair();
}

}  // namespace

LocalAlarmOutcome apply_alarm_control(AlarmControlOwner& owner, const LocalAlarmControl& control) {
  const auto outcome = [&](std::uint8_t cls, std::string_view text,
                           std::optional<std::uint64_t> ordinal = std::nullopt) {
    return new_alarm_outcome(control, cls, ordinal, text);
  };
  // 1.
  if (owner.serve && !owner.serve()) {
    owner.fault = true;
    return outcome(kOutcomeFailed, kOwnerServiceFailed);
  }
  // 2.
  const auto clocks = control_clocks(owner);
  if (!clocks) {
    owner.fault = true;
    return outcome(kOutcomeFailed, kControlClockUnavailable);
  }
  // 3.
  if (owner.fault || owner.change_latch || !owner.positions_confirmed ||
      !owner.positions_confirmed(clocks->uptime_ns))
    return outcome(kOutcomeRefused, kControlAuthorityChanged);
  // 4.
  const std::uint64_t now = clocks->monotonic_ns;
  if (now < control.not_before || now >= control.deadline || !owner.control_revision ||
      *owner.control_revision != control.control_revision || owner.model == nullptr ||
      !model::find_alarm(*owner.model, control.source_id, control.alarm_id))
    return outcome(kOutcomeRefused, kControlAuthorityChanged);
  // 5.
  if (!control.mute &&
      active_alarm_episode(*owner.model, control.source_id, control.alarm_id) != control.episode)
    return outcome(kOutcomeRefused, kActiveAlarmBindingChanged);
  // 6.
  const std::uint64_t audit_before = owner.audit_sequence;
  if (audit_before == kControlMax) return outcome(kOutcomeRefused, kAuditSequenceUnavailable);
  // 7. After the largest revision the revision is unknown and later controls fail step 4.
  owner.control_revision = *owner.control_revision == kControlMax
                               ? std::nullopt
                               : std::optional<std::uint64_t>(*owner.control_revision + 1);
  // 8.
  auto changed = control.mute
                     ? set_maintenance_mute(*owner.model, control.alarm_id,
                                            control.mute->duration_ns,
                                            control.mute->until.value_or(""), clocks->uptime_ns)
                     : model::apply_alarm_action(*owner.model, control.alarm_id, clocks->uptime_ns);
  if (!changed) return outcome(kOutcomeRefused, changed.error());
  // 9.
  const std::optional<std::uint64_t> audited =
      owner.audit ? owner.audit(*changed) : std::optional<std::uint64_t>();
  if (!audited) {
    owner.fault = true;
    return outcome(kOutcomeUncertain, kAuditRefused);
  }
  owner.audit_sequence = *audited;
  // 10.
  if (*audited != audit_before + 1) {
    owner.fault = true;
    return outcome(kOutcomeUncertain, kAuditOrdinalUnknown);
  }
  return outcome(kOutcomePersisted, "", *audited);
}

LocalAlarmOutcome execute_alarm_control(AlarmControlOwner& owner,
                                        const AlarmControlCommand& command,
                                        const LocalAlarmControl& control) {
  // 1.
  const auto& mine = owner.binding.values;
  const auto& theirs = command.binding.values;
  if (command.native_identity != owner.native_identity || theirs[4] != mine[4] ||
      theirs[4] != owner.binding_fifth_copy || theirs[5] != mine[5] || theirs[0] != mine[0] ||
      !owner.active) {
    owner.fault = true;
    return new_alarm_outcome(control, kOutcomeFailed, std::nullopt, kOwnerChanged);
  }
  // 2.
  const auto clocks = control_clocks(owner);
  if (!clocks) {
    owner.fault = true;
    return new_alarm_outcome(control, kOutcomeFailed, std::nullopt, kControlClockUnavailable);
  }
  // 3.
  ClaimResult claim =
      claim_alarm_control(owner.slot, control, owner.source_id, command, clocks->monotonic_ns);
  switch (claim.kind) {
    case ClaimKind::SlotFailed:
      owner.fault = true;
      return new_alarm_outcome(control, kOutcomeFailed, std::nullopt, claim.text);
    case ClaimKind::Foreign:
      return new_alarm_outcome(control, kOutcomeRefused, std::nullopt, claim.text);
    case ClaimKind::Answered:
      return std::move(*claim.answer);
    case ClaimKind::Claimed:
      break;
  }
  LocalAlarmOutcome applied = apply_alarm_control(owner, control);
  if (settle_alarm_control(owner.slot, applied)) {
    owner.fault = true;
    return new_alarm_outcome(control, kOutcomeFailed, std::nullopt, kSettlementIdentityFailure);
  }
  return applied;
}

// ---------------------------------------------------------------------------------------------
// The control mailbox

namespace {

std::unexpected<std::string> mailbox_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Answers the slot once: the sending end is taken out first, so a second answer does nothing.
void answer_mailbox_control(MailboxControl& slot, ReceiptOutcome outcome, std::string_view text) {
  if (!slot.reply.valid()) return;
  persistence::OneShotSender<ControlReceipt> reply = std::move(slot.reply);
  reply.send(make_receipt(slot.control.operation_id, outcome, text));
}

void answer_quality(MailboxQuality& query, QualityAnswer answer) {
  query.answered = true;
  if (!query.reply.valid()) return;
  persistence::OneShotSender<QualityAnswer> reply = std::move(query.reply);
  reply.send(std::move(answer));
}

void answer_quality_text(MailboxQuality& query, std::string_view text) {
  if (query.answered) return;
  answer_quality(query, std::unexpected(std::string(text)));
}

void mark_uncertain(ControlMailboxState& m) {
  m.accepting = false;
  m.uncertain = true;
}

// The quality step of the pass; the mailbox is locked.
void quality_step(ControlMailboxState& m, ControlPassRuntime& runtime, common::RawClockPair now) {
  if (!m.quality) return;
  MailboxQuality q = std::move(*m.quality);
  m.quality.reset();
  const auto put_back = [&] { m.quality = std::move(q); };
  // 2.
  if (now.monotonic_ns >= q.deadline || !m.accepting) answer_quality_text(q, kQualityLifecycle);
  // 3.
  if (q.result && q.phase == 2) {
    std::shared_ptr<const QualityReported> result = q.result;
    switch (result->kind) {
      case QualityReportedKind::Refused:
        answer_quality_text(q, result->text);
        q.result.reset();
        return;
      case QualityReportedKind::Drained:
        answer_quality_text(q, kQualityCancelled);
        q.result.reset();
        return;
      case QualityReportedKind::Report:
        if (!q.answered) q.phase = 3;
        break;
      case QualityReportedKind::Accepted:
        q.result.reset();
        if (q.mode == 2) return;  // the cancellation found nothing pending
        q.phase = 1;
        q.mode = q.answered ? 2 : 1;
        break;
    }
  }
  // 4.
  if (q.phase == 3) {
    if (q.answered) return;
    const auto source = runtime.find_source ? runtime.find_source(q.source_id) : std::nullopt;
    if (!source) return answer_quality_text(q, kQualitySourceRemoved);
    if (!q.result) return answer_quality_text(q, kQualityReadyAbsent);
    if (q.result->kind != QualityReportedKind::Report || !q.result->report)
      return answer_quality_text(q, kQualityReadyDiffers);
    const QualityObservationReport& report = *q.result->report;
    if (!q.binding || source->binding != q.binding->binding ||
        source->native_identity != q.binding->native_identity ||
        report.instance_token != source->origin_token || report.source_id != q.source_id)
      return answer_quality_text(q, kQualityIdentityChanged);
    if (source->published_events < report.event_prefix) return put_back();
    if (now.uptime_ns < report.uptime_ns) return answer_quality_text(q, kQualityObservationClock);
    answer_quality(q, QualityReport{});
    return;
  }
  if (q.phase == 2) return put_back();
  if (q.phase == 0) {
    if (q.answered) return;
    const auto source = runtime.find_source ? runtime.find_source(q.source_id) : std::nullopt;
    if (!source) return answer_quality_text(q, kQualitySourceAbsent);
    q.owner = source->owner;
    q.binding = *source;
    q.bound = true;
    q.phase = 1;
    q.mode = 0;
  }
  if (q.phase == 1) {
    if (q.answered) {
      // Nothing was captured on the owner unless a capture went out; only then cancel.
      if (q.mode == 0) return;
      q.mode = 2;
    }
    if (!q.bound) return answer_quality_text(q, kQualityWorkerAbsent);
    const auto source = runtime.find_source ? runtime.find_source(q.source_id) : std::nullopt;
    if (source && source->owner_stopping) return put_back();
    if (m.control) return put_back();
    if (!q.binding) return answer_quality_text(q, kQualityOriginAbsent);
    auto request = std::make_shared<QualityReadPayload>();
    request->source_id = q.source_id;
    request->origin_token = q.binding->origin_token;
    request->query_id = q.id;
    request->request_id = q.id;
    request->cutoff_ns = q.deadline;
    request->mode = static_cast<QualityMode>(q.mode);
    request->query_kind = q.kind;
    request->binding = q.binding->binding;
    request->reservation = q.reservation;
    SubmitResult sent = runtime.submit ? runtime.submit(q.owner, quality_read_command(request))
                                       : SubmitResult(SubmitOutcome::Unavailable);
    if (sent.outcome == SubmitOutcome::Sent) {
      q.phase = 2;
      return put_back();
    }
    if (sent.outcome == SubmitOutcome::Full) return put_back();
    answer_quality_text(q, kQualityLaneClosed);
    return put_back();
  }
}

}  // namespace

std::expected<AppControlsHandle, std::string> install_control_mailbox(
    std::optional<AppControlsHandle>& installed, std::thread::id coordinator,
    std::shared_ptr<ControlBacking> backing, std::shared_ptr<RecorderControlBudget> budget) {
  if (std::this_thread::get_id() != coordinator) return mailbox_fail(kCoordinatorMovedThreads);
  if (installed) return mailbox_fail(kControlHandleInstalled);
  if (!backing || !budget) return mailbox_fail(kRecorderControlsAbsent);
  auto reserved = reserve_control_budget(backing, budget, kControlMailboxBytes);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  AppControlsHandle handle;
  handle.mailbox = std::make_shared<LocalControlMailbox>();
  handle.mailbox->lock_even_if_poisoned()->reservation = std::move(*reserved);
  handle.backing = std::move(backing);
  handle.budget = std::move(budget);
  installed = handle;
  return handle;
}

std::expected<void, std::string> quiesce_control_mailbox(const AppControlsHandle& handle) {
  auto locked = handle.mailbox->lock();
  if (!locked) return mailbox_fail(kControlMailboxPoisoned);
  (*locked)->quiesced = true;
  return {};
}

std::expected<PreparedControl, std::string> prepare_mailbox_control(const AppControlsHandle& handle,
                                                                    LocalAlarmControl control) {
  if (!handle.backing || !handle.budget) return mailbox_fail(kRecorderControlsAbsent);
  auto reserved = reserve_control_budget(handle.backing, handle.budget, kLocalAlarmControlBytes);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (auto refused = validate_alarm_control(control)) return mailbox_fail(*refused);
  {
    auto locked = handle.mailbox->lock();
    if (!locked) return mailbox_fail(kControlMailboxPoisoned);
    if (!(*locked)->accepting || (*locked)->uncertain || (*locked)->control)
      return mailbox_fail(kMailboxBusy);
  }
  return PreparedControl{std::move(control), handle.mailbox, std::move(*reserved)};
}

std::expected<SubmittedControl, std::string> submit_control(const AppControlsHandle& handle,
                                                            PreparedControl prepared,
                                                            std::function<void()> completion,
                                                            common::ClockSource& clock) {
  // 1.
  if (!handle.mailbox || prepared.mailbox != handle.mailbox)
    return mailbox_fail(kForeignPreparedControl);
  // 2.
  const auto now = common::read_raw_clock_pair(clock);
  if (!now) return mailbox_fail(kControlClockUnavailable);
  // 3.
  if (now->monotonic_ns < prepared.control.not_before ||
      now->monotonic_ns >= prepared.control.deadline)
    return mailbox_fail(kPreparedCutoffExpired);
  // 4.
  auto locked = handle.mailbox->lock();
  if (!locked) return mailbox_fail(kControlMailboxPoisoned);
  ControlMailboxState& m = **locked;
  // 5.
  if (!m.accepting || m.uncertain || m.control) return mailbox_fail(kMailboxBusy);
  // 6.
  if (m.control_counter == kControlMax) return mailbox_fail(kControlIdsExhausted);
  const std::uint64_t id = m.control_counter + 1;
  m.control_counter = id;
  prepared.control.operation_id = id;
  // 7.
  auto [sender, receiver] = persistence::make_one_shot<ControlReceipt>();
  MailboxControl slot;
  slot.control = std::move(prepared.control);
  slot.reply = std::move(sender);
  slot.completion = std::move(completion);
  slot.reservation = std::move(prepared.reservation);
  m.control = std::move(slot);
  m.claimed = false;
  return SubmittedControl{id, std::move(receiver)};
}

std::expected<void, std::pair<LocalAlarmOutcome, std::string>> accept_control_result(
    LocalControlMailbox& mailbox, std::uint64_t owner, LocalAlarmOutcome outcome) {
  const auto refuse = [&](std::string_view text) {
    return std::unexpected(std::make_pair(std::move(outcome), std::string(text)));
  };
  auto locked = mailbox.lock();
  if (!locked) return refuse(kControlMailboxPoisoned);
  ControlMailboxState& m = **locked;
  if (!m.control) return refuse(kUnsolicitedControlResult);
  MailboxControl& slot = *m.control;
  if (slot.state != MailboxControlState::Sent || !m.claimed || slot.owner != owner ||
      !outcome_matches_control(outcome, slot.control) ||
      (outcome.applied && *outcome.audit_ordinal <= slot.durable_at_send))
    return refuse(kForeignControlResult);
  if (slot.result) return refuse(kDuplicateControlResult);
  const bool incomplete = outcome.outcome_class >= kOutcomeFailed;
  slot.result = std::move(outcome);
  if (incomplete) {
    answer_mailbox_control(slot, ReceiptOutcome::Unknown, kEffectIncomplete);
    mark_uncertain(m);
  }
  return {};
}

std::expected<void, std::string> run_control_pass(LocalControlMailbox& mailbox,
                                                  ControlPassRuntime& runtime) {
  // 2.
  const auto now = runtime.clock ? common::read_raw_clock_pair(*runtime.clock)
                                 : common::read_raw_clock_pair();
  if (!now) return mailbox_fail(kLocalControlClock);
  // 3.
  auto locked = mailbox.lock();
  if (!locked) return mailbox_fail(kControlMailboxPoisoned);
  ControlMailboxState& m = **locked;
  // 4.
  if (now->monotonic_ns == 0 || now->monotonic_ns < m.last_clock) {
    if (m.control) answer_mailbox_control(*m.control, ReceiptOutcome::Unknown, kOriginalClockRegressed);
    mark_uncertain(m);
    return mailbox_fail(kOriginalClockRegressed);
  }
  m.last_clock = now->monotonic_ns;
  // 5.
  if (m.uncertain) return mailbox_fail(kMailboxUncertain);
  // 6.
  m.accepting = runtime.mutation_slots_idle && !runtime.addition_pending && runtime.running &&
                !m.quiesced;
  // 7.
  quality_step(m, runtime, *now);
  // 8.
  if (!m.control) return {};
  MailboxControl& slot = *m.control;
  const std::uint64_t t = now->monotonic_ns;
  const auto empty_slot = [&] {
    m.control.reset();
    m.claimed = false;
  };
  if (!slot.result) {
    if (t < slot.control.not_before || t >= slot.control.deadline) {
      if (m.claimed) {
        answer_mailbox_control(slot, ReceiptOutcome::Unknown, kClaimedResponseExpired);
        mark_uncertain(m);
        return mailbox_fail(kClaimedExpiredError);
      }
      answer_mailbox_control(slot, ReceiptOutcome::Rejected, kNeverSubmittedCutoff);
      empty_slot();
      return {};
    }
    if (m.claimed) return {};
    if (runtime.source_mutation_in_flight && !runtime.mutation_lets_controls_through) {
      answer_mailbox_control(slot, ReceiptOutcome::Rejected, kNeverSubmittedMutation);
      empty_slot();
      return {};
    }
    const auto source =
        runtime.find_source ? runtime.find_source(slot.control.source_id) : std::nullopt;
    if (!source) {
      answer_mailbox_control(slot, ReceiptOutcome::Rejected, kOriginalSourceAbsent);
      empty_slot();
      return {};
    }
    if (source->binding != slot.control.binding ||
        source->native_identity != slot.control.native_identity || !source->bindable) {
      answer_mailbox_control(slot, ReceiptOutcome::Rejected, kSourceLifecycleChanged);
      empty_slot();
      return {};
    }
    if (source->owner_stopping) return {};
    if (slot.state == MailboxControlState::Pending) {
      slot.state = MailboxControlState::Sent;
      slot.owner = source->owner;
      slot.durable_at_send = source->durable_sequence;
      slot.command = alarm_control_command({source->native_identity, source->binding}, slot.control);
    }
    if (!slot.command) return mailbox_fail(kControlCommandAbsent);
    OwnerCommand command = std::move(*slot.command);
    slot.command.reset();
    SubmitResult sent = runtime.submit ? runtime.submit(slot.owner, std::move(command))
                                       : SubmitResult(SubmitOutcome::Unavailable);
    if (sent.outcome == SubmitOutcome::Sent) {
      m.claimed = true;
      return {};
    }
    slot.command = std::move(sent.command);
    if (sent.outcome == SubmitOutcome::Full) return {};
    answer_mailbox_control(slot, ReceiptOutcome::Unknown, kOwnerLaneUnavailable);
    mark_uncertain(m);
    return mailbox_fail(kOwnerLaneClosed);
  }
  const LocalAlarmOutcome& result = *slot.result;
  if (result.outcome_class == kOutcomePersisted) {
    const auto source =
        runtime.find_source ? runtime.find_source(slot.control.source_id) : std::nullopt;
    if (!source) return mailbox_fail(kSourceDisappeared);
    if (source->binding != slot.control.binding ||
        source->native_identity != slot.control.native_identity)
      return mailbox_fail(kSourceChangedBeforeSettlement);
    if (source->durable_sequence < *result.audit_ordinal) return {};
    answer_mailbox_control(slot, ReceiptOutcome::Persisted, "");
    empty_slot();
    return {};
  }
  if (result.outcome_class == kOutcomeRefused) {
    answer_mailbox_control(slot, ReceiptOutcome::Rejected, result.reason);
    empty_slot();
    return {};
  }
  return mailbox_fail(kOutcomeUncertainError);
}

std::expected<persistence::OneShotReceiver<QualityAnswer>, std::string> submit_quality_query(
    const AppControlsHandle& handle, std::string_view source_id, std::uint8_t query_kind,
    common::ClockSource& clock) {
  if (source_id.empty() || source_id.size() > kControlSourceIdBytes)
    return mailbox_fail(kQualitySourceBound);
  if (!handle.backing || !handle.budget) return mailbox_fail(kRecorderControlsAbsent);
  auto reserved = reserve_control_budget(handle.backing, handle.budget, kQualityQueryBytes);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  const auto now = common::read_raw_clock_pair(clock);
  if (!now) return mailbox_fail(kQualityClock);
  auto locked = handle.mailbox->lock();
  if (!locked) return mailbox_fail(kQualityMailboxPoisoned);
  ControlMailboxState& m = **locked;
  if (!m.accepting || m.uncertain || m.quality) return mailbox_fail(kQualityMailboxBusy);
  if (m.quality_counter == kControlMax) return mailbox_fail(kQualityIdsExhausted);
  if (now->monotonic_ns > kControlMax - kControlCutoffNs) return mailbox_fail(kQualityCutoffOverflow);
  const std::uint64_t id = m.quality_counter + 1;
  m.quality_counter = id;
  auto [sender, receiver] = persistence::make_one_shot<QualityAnswer>();
  MailboxQuality q;
  q.reply = std::move(sender);
  q.source_id = std::string(source_id);
  q.reservation = std::make_shared<ControlReservation>(std::move(*reserved));
  q.id = id;
  q.deadline = now->monotonic_ns + kControlCutoffNs;
  q.kind = query_kind;
  m.quality = std::move(q);
  return std::move(receiver);
}

std::expected<void, std::pair<std::shared_ptr<const QualityReported>, std::string>>
accept_checker_quality_response(LocalControlMailbox* mailbox, std::uint64_t owner,
                                std::shared_ptr<const QualityReported> response) {
  const auto refuse = [&](std::string_view text) {
    return std::unexpected(std::make_pair(std::move(response), std::string(text)));
  };
  if (mailbox == nullptr) return refuse(kUnsolicitedQualityResponse);
  auto locked = mailbox->lock();
  if (!locked) return refuse(kQualityMailboxPoisoned);
  ControlMailboxState& m = **locked;
  if (!m.quality) return refuse(kQueryMissing);
  MailboxQuality& q = *m.quality;
  const QualityReadPayload* r = response && response->request ? response->request.get() : nullptr;
  if (!q.bound || r == nullptr || q.owner != owner || r->query_id != q.id ||
      r->source_id != q.source_id || !q.binding || r->binding != q.binding->binding ||
      r->cutoff_ns != q.deadline || r->reservation != q.reservation ||
      static_cast<std::uint8_t>(r->mode) != q.mode || q.phase != 2 || q.result)
    return refuse(kForeignQualityResponse);
  q.result = std::move(response);
  return {};
}

}  // namespace rtc
