// The status core is never held across the permit, the submission or the wait: the lock order
// is the core, then (inside prepare) the ledger, and the permit is taken without waiting so a
// configuration change and a local control never overlap.
#include "server/rtc_controls.hpp"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "config/document.hpp"
#include "model/ownership.hpp"
#include "server/config_apply.hpp"

namespace server {
namespace {

using rtc::local_controls::LocalControlLedger;

// The two gates every step runs with the core locked: a poisoned core answers 503, a listed
// system alarm on the acknowledge route is the route's.
enum class Gate : std::uint8_t { Pass, Poisoned, NotHandled };

Gate core_gates(const AlarmControlCoreState& core, const LocalAlarmRequest& request) {
  if (request.system_alarms_pass && request.source_id == "system" &&
      is_listed_alarm(core.system_alarms, request.alarm_id))
    return Gate::NotHandled;
  return Gate::Pass;
}

std::optional<AlarmControlAnswer> gate_answer(Gate gate) {
  if (gate == Gate::Poisoned) return unavailable_response(kCoreUnavailable);
  return std::nullopt;
}

bool runs_native(const AlarmControlCoreState& core, std::string_view id) {
  return core.running_native.contains(id);
}

AlarmControlAnswer error_answer(unsigned status, std::string_view text) {
  return AlarmControlAnswer{status, nlohmann::json{{"error", std::string(text)}}};
}

std::uint64_t control_now(const AlarmControlServices& services) {
  return services.monotonic_raw_ns ? services.monotonic_raw_ns() : monotonic_raw_ns();
}

std::optional<std::shared_ptr<void>> try_control_permit(const AlarmControlServices& services) {
  if (!services.permit) return std::nullopt;
  auto held = services.permit->try_acquire();
  if (!held) return std::nullopt;
  return std::shared_ptr<void>(std::make_shared<ActivationPermit::Held>(std::move(*held)));
}

// Steps 2.5 to 2.9 with the core locked.
std::optional<AlarmControlAnswer> applied_checks(const AlarmControlCoreState& core,
                                            const LocalAlarmRequest& request) {
  if (!core.applied_config) return unavailable_response(kConfigurationUnavailable);
  const config::AppliedConfig& applied = *core.applied_config;
  if (request.role != "admin" && !source_is_configured(applied.config, request.source_id))
    return error_answer(403, "alarm source is not configured");
  if (core.applied_revision != applied.revision || !core.applied ||
      core.applied_revision != core.applied_revision_copy || core.change_pending)
    return unavailable_response(kConfigurationNotApplied);
  auto running = core.running_native.find(request.source_id);
  auto unchanged = native_declaration_unchanged(
      running == core.running_native.end() ? nullptr : &running->second, applied.config,
      request.source_id);
  if (!unchanged) return unavailable_response(unchanged.error());
  if (!*unchanged) return unavailable_response(kNativeDefinitionChanged);
  if (core.model == nullptr || !model::find_alarm(*core.model, request.source_id, request.alarm_id))
    return error_answer(404, "alarm not found");
  return std::nullopt;
}

}  // namespace

bool source_is_configured(const config::EditableConfig& config, std::string_view id) {
  return std::any_of(config.sources.begin(), config.sources.end(),
                     [&](const config::SourceConfig& s) { return s.source_id == id; }) ||
         std::any_of(config.http_audio_sources.begin(), config.http_audio_sources.end(),
                     [&](const config::HttpAudioSourceConfig& s) { return s.source_id == id; });
}

bool is_listed_alarm(const std::vector<std::string>& list, std::string_view alarm_id) {
  return std::find(list.begin(), list.end(), alarm_id) != list.end();
}

std::uint64_t monotonic_raw_ns() {
  const auto pair = common::read_raw_clock_pair();
  return pair ? pair->monotonic_ns : 0;
}

AlarmControlAnswer unavailable_response(std::string_view text) {
  return AlarmControlAnswer{
      503, nlohmann::json{{"error", std::string(text)}, {"applied", false}, {"persisted", false}}};
}

AlarmControlAnswer settlement_response(const rtc::ControlReceipt& receipt) {
  const char* outcome = receipt.outcome == rtc::ReceiptOutcome::Persisted  ? "persisted"
                        : receipt.outcome == rtc::ReceiptOutcome::Rejected ? "rejected"
                                                                           : "unknown";
  nlohmann::json body{{"ok", receipt.ok},
                      {"operation_id", receipt.operation_id},
                      {"outcome", outcome},
                      {"applied", nullptr},
                      {"persisted", receipt.ok},
                      {"reason", receipt.reason}};
  if (receipt.applied) body["applied"] = *receipt.applied;
  return AlarmControlAnswer{receipt.outcome == rtc::ReceiptOutcome::Persisted ? 200u : 503u,
                       std::move(body)};
}

std::expected<bool, std::string> native_declaration_unchanged(const config::SourceConfig* running,
                                                              const config::EditableConfig& applied,
                                                              std::string_view source_id) {
  // The canonical form: validated, brought to its provenance-free form, validated again.
  if (auto valid = config::validate_editable_config(applied); !valid)
    return std::unexpected(std::move(valid.error()));
  const config::EditableConfig canonical = config::provenance_free_copy(applied);
  if (auto valid = config::validate_editable_config(canonical); !valid)
    return std::unexpected(std::move(valid.error()));
  if (running == nullptr) return false;
  for (const config::SourceConfig& s : canonical.sources) {
    if (s.source_id != source_id) continue;
    config::SourceConfig running_form = *running;
    config::make_provenance_free(running_form);
    return config::source_config_equals(running_form, s);
  }
  return false;
}

std::expected<rtc::ControlReceipt, AlarmControlAnswer> settlement_deadline(
    persistence::OneShotReceiver<rtc::ControlReceipt>& receiver, std::uint64_t operation_id,
    std::chrono::nanoseconds wait, std::string_view closed_text) {
  // The completion may come after the wait gave up, so what it touches is shared.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto waiter = std::make_shared<Waiter>();
  receiver.on_done([waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->done = true;
    waiter->cv.notify_one();
  });
  bool done = false;
  {
    std::unique_lock lock(waiter->mutex);
    done = waiter->cv.wait_for(lock, wait, [&] { return waiter->done; });
  }
  const auto pending = [&](std::string_view text) {
    return AlarmControlAnswer{503, nlohmann::json{{"error", std::string(text)},
                                             {"operation_id", operation_id},
                                             {"outcome", "unknown"},
                                             {"applied", nullptr},
                                             {"persisted", false}}};
  };
  if (!done) return std::unexpected(pending(kSettlementPending));
  auto receipt = receiver.take();
  if (!receipt) return std::unexpected(pending(closed_text));
  return std::move(*receipt);
}

std::optional<AlarmControlAnswer> try_local_alarm_control(AlarmControlCore& core,
                                                     const AlarmControlServices& services,
                                                     const LocalAlarmRequest& request) {
  std::optional<std::shared_ptr<void>> permit;
  // Locks the core and runs both gates: an answer, not handled, or the guard.
  const auto lock_with_gates =
      [&](std::optional<common::PoisonGuard<AlarmControlCoreState>>& guard) -> Gate {
    auto locked = core.lock();
    if (!locked) return Gate::Poisoned;
    guard.emplace(std::move(*locked));
    return core_gates(**guard, request);
  };
  std::optional<common::PoisonGuard<AlarmControlCoreState>> guard;
  // 1.
  if (Gate g = lock_with_gates(guard); g != Gate::Pass) return gate_answer(g);
  // 2. Private local audit mode.
  if ((*guard)->private_local_audit) {
    const bool native = runs_native(**guard, request.source_id);
    if (!native) {
      if (request.source_id != "system" || (*guard)->model == nullptr ||
          !model::find_alarm(*(*guard)->model, request.source_id, request.alarm_id))
        return unavailable_response(kUnknownLocalNative);
    } else {
      guard.reset();
      permit = try_control_permit(services);
      if (!permit) return unavailable_response(kTransactionBusy);
      if (Gate g = lock_with_gates(guard); g != Gate::Pass) return gate_answer(g);
      // The control owner's preparation reads the external sources view of the running
      // capture, which this build does not publish: no owner handle is ever present.
      return unavailable_response(kControlOwnerUnavailable);
    }
  }
  // 3.
  guard.reset();
  permit.reset();
  if (Gate g = lock_with_gates(guard); g != Gate::Pass) return gate_answer(g);
  const bool native = runs_native(**guard, request.source_id);
  if ((*guard)->private_local_audit && native) return unavailable_response(kPrivateBridgeUnavailable);
  if (!(*guard)->ledger || !native) return std::nullopt;
  guard.reset();
  permit = try_control_permit(services);
  if (!permit) return unavailable_response(kTransactionBusy);
  if (Gate g = lock_with_gates(guard); g != Gate::Pass) return gate_answer(g);
  std::shared_ptr<LocalControlLedger> ledger = (*guard)->ledger;
  if (!ledger) return unavailable_response(kControlOwnerUnavailable);
  if (auto refused = applied_checks(**guard, request)) return refused;
  auto prepared = rtc::local_controls::prepare_alarm_control(
      ledger, request.source_id, request.alarm_id, request.mute, control_now(services));
  if (!prepared) return unavailable_response(prepared.error());
  guard.reset();
  auto admitted = rtc::local_controls::submit_alarm_control(ledger, *prepared, std::move(*permit),
                                                           control_now(services));
  if (!admitted) return unavailable_response(admitted.error());
  auto receipt = settlement_deadline(admitted->receipt, admitted->operation_id,
                                     services.settlement_wait, kLedgerSettlementUnavailable);
  if (!receipt) return std::move(receipt.error());
  return settlement_response(*receipt);
}

}  // namespace server
