// Control replies. A reply takes the sender out of the control first, so a second reply step on
// the same control finds none and does nothing: a requester is never answered twice.
#include "rtc/control_reply.hpp"

#include <utility>

#include "common/display_label.hpp"

namespace rtc {
namespace {

constexpr std::string_view kQualityCustodyLost = "quality coordinator custody lost";
constexpr std::string_view kNeverSubmittedToOwner = "never submitted to actual owner";
constexpr std::string_view kCustodyLostBeforeQuiescence =
    "control owner custody lost before actual quiescence";

std::uint8_t effect_of(ControlOutcome outcome) {
  switch (outcome) {
    case ControlOutcome::Applied:
      return 1;
    case ControlOutcome::NeverSubmitted:
      return 0;
    case ControlOutcome::Uncertain:
      break;
  }
  return 2;
}

}  // namespace

void reply_pending_control(PendingControl& control, ControlOutcome outcome,
                           std::string_view message) {
  persistence::OneShotSender<ControlReply> sender = std::move(control.reply);
  if (!sender.valid()) return;
  ControlReply reply;
  reply.message = common::truncate_chars(message, kControlReplyMessageChars);
  reply.sequence = control.sequence;
  reply.succeeded = outcome == ControlOutcome::Applied;
  reply.outcome = static_cast<std::uint8_t>(outcome);
  reply.effect = effect_of(outcome);
  (void)sender.send(std::move(reply));  // a requester that has gone drops it
}

void reply_control_clock_failed(ControlRecord& record, std::string_view message) {
  record.clock_failed = true;
  record.controls_halted = true;
  if (!record.pending) return;
  reply_pending_control(*record.pending, ControlOutcome::Uncertain, message);
}

void fail_quality_query(PendingQualityQuery& query, std::string_view text) {
  persistence::OneShotSender<QualityAnswer> sender = std::move(query.reply);
  if (!sender.valid()) return;
  (void)sender.send(std::unexpected(std::string(text)));
}

void release_owner_custody(ControlSlot& slot) {
  common::PoisonGuard<ControlSlotState> state = slot.lock_even_if_poisoned();
  state->custody_held = false;

  if (std::optional<PendingQualityQuery> query = std::exchange(state->quality, std::nullopt)) {
    fail_quality_query(*query, kQualityCustodyLost);
    // The quality owner may still write into a query it was handed: keep it.
    if (query->handed_over && !state->owner_quiescent)
      state->retained_queries.push_back(std::move(*query));
  }

  if (std::optional<PendingControl> control = std::exchange(state->control, std::nullopt)) {
    if (!control->submitted || state->owner_quiescent) {
      reply_pending_control(*control, ControlOutcome::NeverSubmitted, kNeverSubmittedToOwner);
    } else {
      reply_pending_control(*control, ControlOutcome::Uncertain, kCustodyLostBeforeQuiescence);
      state->retained_controls.push_back(std::move(*control));
    }
  }
}

}  // namespace rtc
