// Configuration activation. The commit is split into synchronous steps that take and release the
// monitoring state's lock themselves and the waits between them, so no lock is ever held across
// a suspension. The compare on the expected revision in the persistence worker is the last line
// against a concurrent change; the permit makes commits strictly one after the other.
#include "server/config_apply.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "config/save_error_http.hpp"
#include "http/routes.hpp"
#include "persistence/client.hpp"
#include "persistence/config.hpp"
#include "rtc/recording_admission.hpp"
#include "server/audit.hpp"
#include "status/publisher.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {

namespace {

constexpr std::string_view kCodeAdoptionPending = "adoption_pending";
constexpr std::string_view kCodeWitnessDiffers = "local_applied_configuration_differ";
constexpr std::string_view kCodeDeclarationsDiffer = "local_effective_declarations_differ";
constexpr std::string_view kCodeMembershipOnly = "local_monitor_membership_only";
constexpr std::string_view kCodeNativeRemoval = "local_native_removal_unavailable";
constexpr std::string_view kCodeLiveEditRejected = "rtc_live_edit_rejected";
constexpr std::string_view kCodeRecordedSource = "recorded_source_selected";
constexpr std::string_view kCodeRateChange = "rate_change_requires_stop";
constexpr std::string_view kCodeRecordingNotReady = "recording_command_not_ready";
constexpr std::string_view kCodeRecordingAdmission = "recording_command_admission";
constexpr std::string_view kCodeRecordingPending = "recording_operation_pending";

using Refusal = std::unexpected<common::JsonResponse>;

common::JsonResponse refusal_body(unsigned status, std::string_view text,
                                  std::string_view code = {},
                                  nlohmann::json further = nlohmann::json::object()) {
  nlohmann::json body = std::move(further);
  body["error"] = text;
  if (!code.empty()) body["error_code"] = code;
  return {status, common::dump_json_value(body)};
}

Refusal refuse_admission(std::string_view text, std::string_view code = {},
                         nlohmann::json further = nlohmann::json::object()) {
  return std::unexpected(refusal_body(409, text, code, std::move(further)));
}

nlohmann::json not_committed() {
  nlohmann::json further = nlohmann::json::object();
  further["committed"] = false;
  return further;
}

std::uint64_t uptime_of(const ConfigApplyContext& context) {
  return context.uptime ? context.uptime() : common::uptime_raw_now_ns();
}

logger::RecorderSettings recorder_settings_of(const ConfigApplyContext& context) {
  return context.recorder_settings ? context.recorder_settings()
                                   : logger::snapshot_recorder_settings();
}

std::optional<http::Response> activation_access_refusal(const ConfigApplyContext& context,
                                                        const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, *context.access, true); !role)
    return std::move(role.error());
  if (auto same = http::reject_cross_origin(headers); !same) return std::move(same.error());
  return std::nullopt;
}

bool same_owner(const std::shared_ptr<const config::ConfigOwner>& held,
                const std::shared_ptr<config::ConfigOwner>& owner) {
  return held != nullptr && held.get() == owner.get();
}

// All of: a pending adoption and a witness exist, both at the model revision that the capture
// runtime also reports applied, made with this owner, the adoption for this very snapshot, and
// the two configurations equal.
bool pending_adoption_matches(const status::MonitorState& state,
                              const config::AppliedConfigRef& snapshot) {
  if (!state.pending_adoption || !state.applied_witness) return false;
  const status::PendingAdoption& pending = *state.pending_adoption;
  const status::AppliedWitness& witness = *state.applied_witness;
  return pending.revision == state.model_revision &&
         state.applied_revision == state.model_revision &&
         same_owner(witness.owner, state.config_owner) &&
         witness.model_revision == state.model_revision &&
         config::editable_config_equals(pending.config, witness.config) &&
         same_owner(pending.owner, state.config_owner) && pending.applied == snapshot;
}

config::ConfigSaveError save_error_of(const common::EditableConfigStoreError& error) {
  using Kind = common::EditableConfigStoreError::Kind;
  switch (error.kind) {
    case Kind::Conflict:
      return {config::ConfigSaveError::Conflict{error.current_revision}};
    case Kind::Invalid:
      return {config::ConfigSaveError::Invalid{error.text}};
    case Kind::Unavailable:
      return {config::ConfigSaveError::Persistence{error.text}};
    case Kind::Uninitialized:
      break;
  }
  return {config::ConfigSaveError::Unavailable{}};
}

http::Response save_error_answer(const config::ConfigSaveError& error) {
  return http::from_json_response(config::config_save_error_response(error));
}

// What the first look under the lock reads: the applied snapshot and the runtime flag.
struct FirstLook {
  config::AppliedConfigRef applied;
  bool single_process_runtime = false;
};

FirstLook first_look(status::GuardedMonitorState& monitor) {
  std::lock_guard lock(monitor.mutex);
  FirstLook look;
  look.single_process_runtime = monitor.state.single_process_runtime;
  if (monitor.state.config_owner)
    look.applied = config::current_applied_config(*monitor.state.config_owner);
  return look;
}

// What the commit carries out of the admission's lock.
struct Prepared {
  AdmittedConfiguration admitted;
  PrecedingAudit preceding_audit;
  std::shared_ptr<persistence::PersistenceClient> persistence;
};

std::expected<Prepared, common::JsonResponse> admit_and_hand_off(
    const ConfigApplyContext& context, const config::ConfigUpdate& update,
    const logger::RecorderSettings& settings) {
  status::GuardedMonitorState& monitor = *context.monitor;
  std::lock_guard lock(monitor.mutex);
  status::MonitorState& state = monitor.state;
  auto admitted =
      admit_configuration(state, config::clone_editable_config(update.config),
                          update.expected_revision, settings, context.added_source_check);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  Prepared prepared{std::move(*admitted), std::nullopt, state.persistence};
  // Telemetry the model holds but has not audited becomes durable before the configuration
  // changes, so the history never shows it under the wrong revision.
  if (auto published = status::publish_status_snapshot_now(state, uptime_of(context)))
    prepared.preceding_audit = std::move(*published);
  return prepared;
}

// The answer of a committed revision: the view after the model's adoption, with the commit
// members; the unavailable answer when no snapshot can be read.
http::Response committed_answer(const ConfigApplyContext& context,
                                const persistence::CommittedEditableConfig& committed) {
  status::GuardedMonitorState& monitor = *context.monitor;
  std::expected<nlohmann::json, config::ConfigSaveError> view;
  {
    std::lock_guard lock(monitor.mutex);
    status::MonitorState& state = monitor.state;
    adopt_committed_configuration(state, committed.revision, committed.config.sources);
    view = config::config_view(state);
  }
  if (context.committed) context.committed(committed.revision, committed.config);
  if (!view) return save_error_answer(view.error());
  (*view)["committed"] = true;
  (*view)["committed_revision"] = committed.revision;
  (*view)["audit_sequence"] = committed.audit_sequence;
  return http::json_response(202, common::dump_json_value(*view));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Permit

std::optional<ActivationPermit::Held> ActivationPermit::try_acquire() {
  std::lock_guard lock(mutex_);
  if (taken_ || closed_) return std::nullopt;
  taken_ = true;
  return Held(shared_from_this());
}

void ActivationPermit::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void ActivationPermit::release() {
  std::lock_guard lock(mutex_);
  taken_ = false;
}

// ---------------------------------------------------------------------------------------
// Admission

std::optional<common::JsonResponse> check_http_source_removal(
    const config::AppliedConfigRef& applied, const config::EditableConfig& next,
    const logger::RecorderSettings& settings) {
  if (!applied) return std::nullopt;
  for (const config::HttpAudioSourceConfig& source : applied->config.http_audio_sources) {
    const bool kept = std::ranges::any_of(next.http_audio_sources,
                                          [&](const config::HttpAudioSourceConfig& candidate) {
                                            return candidate.source_id == source.source_id;
                                          });
    if (kept) continue;
    if (std::ranges::find(settings.source_ids, source.source_id) != settings.source_ids.end())
      return refusal_body(409, kRecordedHttpSource);
  }
  return std::nullopt;
}

std::expected<AdmittedConfiguration, common::JsonResponse> admit_configuration(
    status::MonitorState& state, config::EditableConfig next, std::uint64_t expected_revision,
    const logger::RecorderSettings& settings, const config::AddedSourceCheck& added_source_check) {
  if (!state.editing_available) return refuse_admission(kLiveEditingUnavailable);
  config::AppliedConfigRef snapshot =
      state.config_owner ? config::current_applied_config(*state.config_owner) : nullptr;
  if (!snapshot)
    return std::unexpected(
        config::config_save_error_response({config::ConfigSaveError::Unavailable{}}));
  const std::uint64_t current = snapshot->revision;
  if (expected_revision != current)
    return std::unexpected(
        config::config_save_error_response({config::ConfigSaveError::Conflict{current}}));

  AdmittedConfiguration admitted{std::move(next), pending_adoption_matches(state, snapshot),
                                 snapshot};
  const bool membership_scope = state.live_edit_scope == status::LiveEditScope::SourceMembership;
  if (membership_scope) {
    if (!admitted.pending_matched &&
        !(state.applied_revision == current && state.model_revision == current))
      return refuse_admission(kOriginalAdoptionPending, kCodeAdoptionPending);
    const config::EditableConfig& basis =
        admitted.pending_matched ? state.pending_adoption->config : snapshot->config;
    const bool witness_valid = state.applied_witness &&
                               same_owner(state.applied_witness->owner, state.config_owner) &&
                               state.applied_witness->model_revision == state.model_revision &&
                               config::editable_config_equals(state.applied_witness->config, basis);
    if (!witness_valid) return refuse_admission(kWitnessDiffers, kCodeWitnessDiffers);
    const config::EditableConfig& witness = state.applied_witness->config;
    if (config::sources_differ(witness.sources, state.effective_declarations))
      return refuse_admission(kEffectiveDeclarationsDiffer, kCodeDeclarationsDiffer);
    if (!(admitted.pending_matched && config::editable_config_equals(admitted.config, witness))) {
      std::expected<config::LocalMembershipPlan, std::string> plan =
          added_source_check ? config::merge_local_membership(witness, std::move(admitted.config),
                                                              settings, added_source_check)
                             : std::unexpected(std::string(kAddedSourceCheckUnavailable));
      if (!plan) return refuse_admission(plan.error(), kCodeMembershipOnly);
      admitted.config = std::move(plan->config);
      if (plan->change.removal && !state.accepted_native_sources.contains(plan->change.source_id))
        return refuse_admission(kNativeRemovalUnavailable, kCodeNativeRemoval);
    }
  }

  bool live_settled = false;
  if (state.live_engine) {
    auto merged = config::merge_live_rtc_edit(snapshot->config, std::move(admitted.config));
    if (!merged) return refuse_admission(merged.error(), kCodeLiveEditRejected);
    admitted.config = std::move(*merged);
    if (auto removed = config::removed_selected_source(snapshot->config.sources,
                                                       admitted.config.sources, settings))
      return refuse_admission(*removed, kCodeRecordedSource);
    live_settled = state.addition_revision == current && state.applied_revision &&
                   *state.applied_revision == state.model_revision;
  }

  if (state.model_revision != expected_revision && !admitted.pending_matched &&
      !(state.live_engine && live_settled)) {
    nlohmann::json further = nlohmann::json::object();
    further["current_revision"] = current;
    further["model_revision"] = state.model_revision;
    return refuse_admission(kAwaitingModelAdoption, kCodeAdoptionPending, std::move(further));
  }

  const std::vector<config::SourceConfig>& base =
      admitted.pending_matched ? state.pending_adoption->config.sources : snapshot->config.sources;
  const bool base_adopted = admitted.pending_matched || state.applied_revision == current;
  if (config::receive_change_awaits_adoption(base, admitted.config.sources, base_adopted))
    return refuse_admission(kReceiveAdoptionPending, kCodeAdoptionPending);

  if (auto conflict =
          config::rate_change_conflict(base, state.effective_declarations, admitted.config.sources))
    return refuse_admission(*conflict, kCodeRateChange);

  if (membership_scope) {
    if (!state.recording_admission)
      return refuse_admission(kRecordingCommandNotReady, kCodeRecordingNotReady);
    const rtc::RecordingCommandVerdict verdict =
        state.recording_admission->admit_recording_command(settings, admitted.config.sources);
    if (const auto* refused = std::get_if<rtc::RecordingCommandRefused>(&verdict))
      return refuse_admission(refused->text, kCodeRecordingAdmission, not_committed());
    if (std::holds_alternative<rtc::RecordingCommandNotNow>(verdict))
      return refuse_admission(kRecordingOperationPending, kCodeRecordingPending, not_committed());
  }
  return admitted;
}

void adopt_committed_configuration(status::MonitorState& state, std::uint64_t revision,
                                   const std::vector<config::SourceConfig>& sources) {
  if (state.model_revision == revision) return;
  state.model_revision = revision;
  state.configured_sources = sources;
  state.change_signal->bump_and_notify();
}

// ---------------------------------------------------------------------------------------
// The activation

http::Task<http::Response> apply_and_reload(ActivationRequest request) {
  if (auto refused = activation_access_refusal(*request.context, request.headers))
    co_return std::move(*refused);
  auto [sender, receiver] = http::make_owner_reply<http::Response>();
  auto reply = std::make_shared<http::OwnerReplySender<http::Response>>(std::move(sender));
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached: the task is not cancelled with this wait, so an activation that started ends even
  // when its client went away or the request ran out of time.
  boost::asio::co_spawn(executor, run_activation_task(std::move(request)),
                        [reply](std::exception_ptr failure, http::Response answer) {
                          if (!failure) reply->send(std::move(answer));
                          // A task that failed drops the sender without an answer.
                        });
  reply.reset();
  std::optional<http::Response> answer = co_await receiver.wait();
  if (!answer) co_return http::error_response(500, kActivationTaskFailed);
  co_return std::move(*answer);
}

http::Task<http::Response> run_activation_task(ActivationRequest request) {
  std::optional<ActivationPermit::Held> permit = request.context->permit->try_acquire();
  if (!permit) co_return http::error_response(409, kActivationInProgress);
  co_return co_await activate_configuration(std::move(request));
}

http::Task<http::Response> activate_configuration(ActivationRequest request) {
  if (auto refused = own_receiver_refusal(*request.context, request.update.config.sources))
    co_return std::move(*refused);
  co_return co_await commit_source_set(std::move(request));
}

std::optional<http::Response> own_receiver_refusal(
    const ConfigApplyContext& context, const std::vector<config::SourceConfig>& sources) {
  if (!context.own_receivers) return std::nullopt;
  auto nmos_refusal = [](unsigned status, std::string_view message) {
    if (status < 100 || status > 999) status = 500;
    return http::json_response(status, http::nmos_error_body(status, message));
  };
  // The check runs on a copy: the live receivers change only through their own routes.
  nmos_receiver::OwnReceiverSet copy;
  {
    std::lock_guard lock(context.own_receivers->mutex);
    copy = context.own_receivers->set;
  }
  auto tai = context.tai_gate ? context.tai_gate() : nmos_receiver::unavailable_tai_source();
  if (!tai) return nmos_refusal(503, tai.error());
  if (auto applied = nmos_receiver::apply_receiver_config(copy, sources, (*tai)->now_text());
      !applied)
    return nmos_refusal(applied.error().status, applied.error().message);
  return std::nullopt;
}

http::Task<http::Response> commit_source_set(ActivationRequest request) {
  const ConfigApplyContext& context = *request.context;
  // Repeated here: other activations call the commit without the entry.
  if (auto refused = activation_access_refusal(context, request.headers))
    co_return std::move(*refused);

  const FirstLook look = first_look(*context.monitor);
  if (!look.single_process_runtime && !request.update.config.sources.empty())
    co_return http::error_response(409, kNativeSourcesNeedRuntime);
  const logger::RecorderSettings settings = recorder_settings_of(context);
  if (auto refused = check_http_source_removal(look.applied, request.update.config, settings))
    co_return http::from_json_response(std::move(*refused));

  auto prepared = admit_and_hand_off(context, request.update, settings);
  if (!prepared) co_return http::from_json_response(std::move(prepared.error()));

  PrecedingAudit preceding = std::move(prepared->preceding_audit);
  std::optional<common::JsonResponse> audit_refusal =
      co_await await_preceding_audit(std::move(preceding));
  if (audit_refusal) co_return http::from_json_response(std::move(*audit_refusal));

  if (!prepared->persistence) co_return save_error_answer({config::ConfigSaveError::Persistence{}});
  auto configuration =
      std::make_shared<const config::EditableConfig>(std::move(prepared->admitted.config));
  const std::uint64_t uptime = uptime_of(context);
  persistence::ConfigSubmitResult result = co_await persistence::submit_configuration_request(
      *prepared->persistence, request.update.expected_revision, std::move(configuration), uptime);
  if (!result) co_return save_error_answer(save_error_of(result.error()));
  if (!*result) co_return save_error_answer({config::ConfigSaveError::Persistence{}});
  co_return committed_answer(context, **result);
}

}  // namespace server
