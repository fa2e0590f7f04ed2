// Serving a checker worker's outputs. Data records are answered strictly in ordinal order: the
// lanes and measurements of a packet come before its "done", and every answer names the record
// after the last one completed. Anything else (a skipped or repeated ordinal, an answer to a gap
// or settings change that is not in flight, a refusal or failure of the worker) fails the
// source's checker, leaving the client as it was after the last good output.
#include "rtc/owner_checker.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

namespace rtc {

namespace {

// The next data record the worker answers: the one after the last completed, already sent.
bool owner_checker_answers_next(const CheckerClient& c, std::uint64_t ordinal) {
  return c.completed_ordinal != std::numeric_limits<std::uint64_t>::max() &&
         ordinal == c.completed_ordinal + 1 && ordinal <= c.last_data_ordinal;
}

// Drops the notes of packets answered through `ordinal`; false when the oldest note is of a
// packet that was skipped.
bool owner_checker_retire_notes(CheckerLinkState& link, std::uint64_t ordinal, bool exact) {
  auto& notes = link.notes;
  if (exact && !notes.empty() && notes.front().ordinal < ordinal) return false;
  const auto end = std::find_if(notes.begin(), notes.end(),
                                [ordinal](const CheckerNote& n) { return n.ordinal > ordinal; });
  notes.erase(notes.begin(), end);  // linear in the notes, at most the note mark
  return true;
}

bool owner_checker_control_answer(CheckerClient& c, std::uint64_t ordinal) {
  if (!c.control_in_flight || c.control_ordinal != ordinal || ordinal != c.completed_ordinal + 1)
    return false;
  c.control_in_flight = false;
  c.completed_ordinal = ordinal;
  c.last_data_ordinal = ordinal;
  return true;
}

bool owner_checker_apply(CheckerLinkState& link, OwnerCheckerResults& results,
                         CheckerOutput& output) {
  CheckerClient& c = link.client;
  if (auto* partial = std::get_if<OutPartialBlock>(&output)) {
    if (c.completed_ordinal >= c.last_data_ordinal || partial->lane.empty()) return false;
    results.last_lane = partial->lane;
    ++results.lanes;
    return true;
  }
  if (auto* full = std::get_if<OutFullBlock>(&output)) {
    if (c.completed_ordinal >= c.last_data_ordinal || full->lane.empty()) return false;
    results.last_lane = full->lane;
    ++results.lanes;
    return true;
  }
  if (auto* measurement = std::get_if<OutMeasurement>(&output)) {
    if (!owner_checker_answers_next(c, measurement->ordinal)) return false;
    results.last_measurement = std::move(measurement->entry);
    ++results.measurements;
    return true;
  }
  if (auto* done = std::get_if<OutPacketDone>(&output)) {
    if (!owner_checker_answers_next(c, done->ordinal) ||
        !owner_checker_retire_notes(link, done->ordinal, true))
      return false;
    c.completed_ordinal = done->ordinal;
    results.flags = done->flags;
    return true;
  }
  if (auto* failed = std::get_if<OutAnalysisFailed>(&output)) {
    if (!owner_checker_answers_next(c, failed->ordinal) ||
        !owner_checker_retire_notes(link, failed->ordinal, true))
      return false;
    c.completed_ordinal = failed->ordinal;
    c.refused = true;
    c.refused_ordinal = failed->ordinal;
    return true;
  }
  if (auto* resumed = std::get_if<OutResumed>(&output)) {
    if (!c.refused || !c.recovering || resumed->failed_ordinal != c.refused_ordinal ||
        resumed->resume_ordinal < resumed->failed_ordinal ||
        resumed->resume_ordinal > c.last_data_ordinal)
      return false;
    c.refused = false;
    c.recovering = false;
    c.completed_ordinal = std::max(c.completed_ordinal, resumed->resume_ordinal);
    (void)owner_checker_retire_notes(link, resumed->resume_ordinal, false);
    results.flags = resumed->flags;
    return true;
  }
  if (auto* gap = std::get_if<OutGapApplied>(&output)) {
    if (!c.gap_in_flight || gap->ordinal != c.gap_ordinal ||
        !owner_checker_answers_next(c, gap->ordinal))
      return false;
    c.gap_in_flight = false;
    c.completed_ordinal = gap->ordinal;
    results.flags = gap->flags;
    return true;
  }
  if (auto* prepared = std::get_if<OutPrepared>(&output))
    return owner_checker_control_answer(c, prepared->ordinal);
  if (auto* committed = std::get_if<OutCommitted>(&output))
    return owner_checker_control_answer(c, committed->ordinal);
  if (auto* aborted = std::get_if<OutAborted>(&output))
    return owner_checker_control_answer(c, aborted->ordinal);
  if (auto* released = std::get_if<OutReleased>(&output)) {
    if (!owner_checker_control_answer(c, released->ordinal)) return false;
    results.flags = released->flags;
    return true;
  }
  if (auto* retired = std::get_if<OutRetired>(&output)) {
    if (!retired->kernel || !owner_checker_control_answer(c, retired->ordinal)) return false;
    results.retired = std::move(retired->kernel);
    return true;
  }
  return false;  // a refusal or failure of the worker
}

// After an analysis failure the worker waits for the record that says where to resume: past
// every packet already sent (it discards them), at the block position they end at, with its
// kernel restarted. False when the control ring is gone.
bool owner_checker_send_recovery(CheckerLinkState& link, bool& progress) {
  CheckerClient& c = link.client;
  if (!c.refused || c.recovering) return true;
  CheckerRecovery record;
  record.identity = c.identity;
  record.failed_ordinal = c.refused_ordinal;
  record.resume_ordinal = c.last_data_ordinal;
  record.block_sequence = c.sent.block_sequence;
  record.elapsed = c.sent.elapsed;
  record.kernel_reset = true;
  auto pushed = link.control.try_push(record);
  if (!pushed) return pushed.error().kind == SpscPushError::Full;  // full: the next call
  c.recovering = true;
  progress = true;
  return true;
}

// Hands the worker its next work; false on a closed lane or an exhausted ordinal.
bool owner_checker_hand_over(CheckerLinkState& link, bool& progress) {
  if (!owner_checker_send_recovery(link, progress)) return false;
  CheckerClient& c = link.client;
  switch (send_pending_gap(c)) {
    case GapSend::Sent:
      progress = true;
      break;
    case GapSend::Closed:
    case GapSend::Exhausted:
      return false;
    case GapSend::Busy:
    case GapSend::Nothing:
      break;
  }
  auto control = send_pending_control(c);
  if (!control) return control.error() == DataReturnError::Busy;
  if (*control == SendOutcome::Sent) progress = true;
  return true;
}

}  // namespace

ServeAnswer serve_checker_results(CheckerLinkState& link, OwnerCheckerResults& results) {
  if (link.serving) return ServeAnswer::Nothing;
  link.serving = true;
  bool progress = false;
  bool ok = true;
  for (unsigned i = 0; ok && i < kOwnerCheckerResultsPerCall; ++i) {
    auto popped = link.client.outputs.try_pop();
    if (popped.kind == SpscPopKind::Empty) break;
    if (popped.kind == SpscPopKind::Closed) {
      // A retired worker that was detached ends its output ring; before that it is a failure.
      ok = results.retired != nullptr;
      break;
    }
    if (results.applied == std::numeric_limits<std::uint64_t>::max()) {
      results.saturated = true;
      ok = false;
      break;
    }
    if (!owner_checker_apply(link, results, *popped.item)) {
      ok = false;
      break;
    }
    ++results.applied;
    progress = true;
  }
  if (ok) ok = owner_checker_hand_over(link, progress);
  link.serving = false;
  if (!ok) {
    results.failed = true;
    return ServeAnswer::Failed;
  }
  return progress ? ServeAnswer::Served : ServeAnswer::Nothing;
}

bool send_edge_command(SourceCheckerEdge& edge, CheckerEdgeCommand command) {
  if (edge.armed) return false;
  const CheckerEdgeIdentity identity = command.identity;
  std::shared_ptr<const void> held = command.held;
  if (!edge.commands.try_push(std::move(command))) return false;
  edge.armed = true;
  edge.armed_identity = identity;
  edge.in_flight = true;
  edge.held = std::move(held);
  return true;
}

EdgeAckTaken take_edge_acknowledgement(SourceCheckerEdge& edge) {
  auto popped = edge.acknowledgements.try_pop();
  if (popped.kind == SpscPopKind::Empty) return {EdgeAckKind::Pending, std::nullopt};
  if (popped.kind == SpscPopKind::Closed) return {EdgeAckKind::Failed, std::nullopt};
  CheckerEdgeAck& ack = *popped.item;
  if (ack.bare) return {ack.terminal ? EdgeAckKind::Failed : EdgeAckKind::Pending, std::nullopt};
  if (!edge.armed || ack.identity != edge.armed_identity) {
    edge.refused = std::move(ack);
    return {EdgeAckKind::Failed, std::nullopt};
  }
  edge.armed = false;
  return {EdgeAckKind::Matched, std::move(ack)};
}

EdgePoll poll_edge_acknowledgement(CheckerLinkState* link) {
  if (link == nullptr || link->serving || !link->edge) return EdgePoll::Done;
  SourceCheckerEdge& edge = *link->edge;
  edge.matched.reset();
  edge.refused.reset();
  if (!edge.armed) {
    edge.in_flight = false;
    return EdgePoll::Done;
  }
  EdgeAckTaken taken = take_edge_acknowledgement(edge);
  switch (taken.kind) {
    case EdgeAckKind::Failed:
      return EdgePoll::Failed;
    case EdgeAckKind::Pending:
      return EdgePoll::Pending;
    case EdgeAckKind::Matched:
      break;
  }
  edge.in_flight = false;
  edge.held.reset();
  edge.matched = std::move(taken.acknowledgement);
  edge.matched->held.reset();
  return EdgePoll::Done;
}

}  // namespace rtc
