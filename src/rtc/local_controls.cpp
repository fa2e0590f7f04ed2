// Prepare and submit read the same clock rule: a reading of 0 or one below the last faults the
// ledger for good and fails a control whose settlement has begun, because its receipt could no
// longer be ordered against the clock it was admitted under.
#include "rtc/local_controls.hpp"

#include <algorithm>
#include <limits>

namespace rtc::local_controls {
namespace {

constexpr std::uint64_t kLedgerMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<std::string> ledger_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The clock rule of prepare and submit; false after faulting the ledger.
bool take_clock(LedgerState& l, std::uint64_t now_ns) {
  if (now_ns == 0 || now_ns < l.last_clock) {
    l.clock_fault = true;
    l.halted = true;
    if (l.in_flight.state == InFlightState::InFlight && l.in_flight.settlement != 0)
      fail_in_flight_control(l, kLedgerClockFailed);
    return false;
  }
  l.last_clock = now_ns;
  return true;
}

}  // namespace

std::expected<const LedgerSource*, std::string> authorize_source(const LedgerState& l,
                                                                 std::string_view source_id,
                                                                 const ControlAuthority& authority,
                                                                 std::uint64_t now_ns) {
  if (!l.available || l.clock_fault || !l.lease) return ledger_fail(kLocalControlsUnavailable);
  auto it = l.sources.find(source_id);
  if (it == l.sources.end()) return ledger_fail(kUnknownControlSource);
  const ParentLease& lease = *l.lease;
  const LedgerSource& entry = it->second;
  if (entry.authority != authority || entry.authority != l.authority || !lease.valid ||
      now_ns < lease.start_ns || now_ns >= lease.end_ns || now_ns >= l.deadline_ns)
    return ledger_fail(kAuthorityUnavailable);
  return &entry;
}

void fail_in_flight_control(LedgerState& l, std::string_view reason) {
  if (l.in_flight.state != InFlightState::InFlight || !l.in_flight.control) return;
  if (l.in_flight.receipt.valid()) {
    persistence::OneShotSender<ControlReceipt> receipt = std::move(l.in_flight.receipt);
    receipt.send(make_receipt(l.in_flight.control->operation_id, ReceiptOutcome::Unknown, reason));
  }
  l.in_flight.state = InFlightState::Settled;
  l.in_flight.permit.reset();
}

std::expected<PreparedLocalControl, std::string> prepare_alarm_control(
    const std::shared_ptr<LocalControlLedger>& ledger, std::string_view source_id,
    std::string_view alarm_id, std::optional<MuteIntent> mute, std::uint64_t now_ns) {
  auto locked = ledger->lock();
  // 1.
  if (!locked) return ledger_fail(kLedgerPoisoned);
  LedgerState& l = **locked;
  // 2.
  if (!take_clock(l, now_ns)) return ledger_fail(kLedgerClockFailed);
  // 3.
  auto it = l.sources.find(source_id);
  if (it == l.sources.end()) return ledger_fail(kUnknownNativeSource);
  const LedgerSource& entry = it->second;
  // 4.
  if (auto authorized = authorize_source(l, source_id, entry.authority, now_ns); !authorized)
    return std::unexpected(std::move(authorized.error()));
  // 5.
  if (!entry.control.alarm_definitions.contains(alarm_id))
    return ledger_fail(kAlarmDefinitionUnavailable);
  // 6.
  if (entry.control.bindings == BindingsState::Unavailable) return ledger_fail(kBindingsUnavailable);
  if (entry.control.bindings == BindingsState::Unbound) return ledger_fail(kRevisionUnavailable);
  // 7.
  std::optional<EpisodeBinding> episode;
  if (auto e = entry.control.ack_episodes.find(alarm_id); e != entry.control.ack_episodes.end())
    episode = e->second;
  if (!episode && !mute) return ledger_fail(kAckEpisodeUnavailable);
  // 8.
  if (mute && (mute->duration_ns > kLocalMuteLimitNs ||
               (mute->until && mute->until->size() > kMuteUntilBytes)))
    return ledger_fail(kInvalidMuteIntent);
  // 9.
  PreparedLocalControl p;
  p.source_id = std::string(source_id);
  p.native_identity = entry.native_identity;
  p.binding = entry.binding;
  p.alarm_id = std::string(alarm_id);
  p.mute = std::move(mute);
  p.ledger = ledger;
  p.control_revision = entry.control.control_revision;
  p.episode = episode;
  return p;
}

std::expected<AdmittedControl, std::string> submit_alarm_control(
    const std::shared_ptr<LocalControlLedger>& ledger, const PreparedLocalControl& prepared,
    std::shared_ptr<void> permit, std::uint64_t now_ns) {
  // 1.
  if (!ledger || prepared.ledger != ledger) return ledger_fail(kForeignPreparedIntent);
  // 2.
  auto locked = ledger->lock();
  if (!locked) return ledger_fail(kLedgerPoisoned);
  LedgerState& l = **locked;
  // 3.
  if (!take_clock(l, now_ns)) return ledger_fail(kLedgerClockFailed);
  // 4.
  if (l.in_flight.state != InFlightState::None) return ledger_fail(kLedgerBusy);
  // 5.
  auto it = l.sources.find(prepared.source_id);
  if (it == l.sources.end()) return ledger_fail(kUnknownNativeSource);
  const LedgerSource& entry = it->second;
  if (auto authorized = authorize_source(l, prepared.source_id, entry.authority, now_ns);
      !authorized)
    return std::unexpected(std::move(authorized.error()));
  // 6.
  const SourceControlState& control = entry.control;
  if (control.bindings == BindingsState::Unavailable) return ledger_fail(kBindingsUnavailable);
  std::optional<EpisodeBinding> episode;
  if (auto e = control.ack_episodes.find(prepared.alarm_id); e != control.ack_episodes.end())
    episode = e->second;
  if (control.bindings == BindingsState::Unbound ||
      control.control_revision != prepared.control_revision ||
      !control.alarm_definitions.contains(prepared.alarm_id) || episode != prepared.episode ||
      entry.binding != prepared.binding || entry.native_identity != prepared.native_identity)
    return ledger_fail(kBindingChanged);
  // 7.
  if (l.last_operation_id == kLedgerMax) {
    l.clock_fault = true;
    return ledger_fail(kOperationIdsExhausted);
  }
  const std::uint64_t id = l.last_operation_id + 1;
  // 8.
  LocalAlarmControl record;
  record.source_id = prepared.source_id;
  record.native_identity = prepared.native_identity;
  record.binding = prepared.binding;
  record.alarm_id = prepared.alarm_id;
  record.mute = prepared.mute;
  record.operation_id = id;
  record.not_before = l.authority_start_ns;
  record.deadline = std::min(l.deadline_ns, l.second_deadline_ns);
  record.control_revision = prepared.control_revision;
  record.episode = prepared.episode;
  if (auto refused = validate_alarm_control(record)) return ledger_fail(*refused);
  // 9.
  auto [sender, receiver] = persistence::make_one_shot<ControlReceipt>();
  l.in_flight.state = InFlightState::InFlight;
  l.in_flight.control = std::move(record);
  l.in_flight.receipt = std::move(sender);
  l.in_flight.permit = std::move(permit);
  l.in_flight.route = entry.route;
  l.in_flight.settlement = 0;
  l.last_operation_id = id;
  return AdmittedControl{id, std::move(receiver)};
}

bool settle_in_flight_control(LocalControlLedger& ledger, const LocalAlarmOutcome& outcome) {
  auto locked = ledger.lock();
  if (!locked) return false;
  LedgerState& l = **locked;
  if (l.in_flight.state != InFlightState::InFlight || !l.in_flight.control ||
      !outcome_matches_control(outcome, *l.in_flight.control))
    return false;
  l.in_flight.settlement = 1;
  if (l.in_flight.receipt.valid()) {
    persistence::OneShotSender<ControlReceipt> receipt = std::move(l.in_flight.receipt);
    receipt.send(receipt_of(outcome));
  }
  // The settling side hands the slot back at once: the next control may enter.
  l.in_flight = InFlightControl{};
  return true;
}

}  // namespace rtc::local_controls
