// Configuration activation: the one entry through which an operator request replaces the
// editable configuration. The entry checks access and runs the activation as a task of its own,
// so a started activation runs to its end even when the client goes away. The task admits one
// activation at a time (a permit taken without waiting), runs the admission checks under the
// monitoring state's lock, makes pending telemetry durable first, commits through the
// persistence worker with the expected revision as compare value, and answers 202 with the
// configuration view. The monitoring state's lock is never held across a wait. This header
// includes Asio (through the HTTP layer's asynchronous header): include it only from .cpp files.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/api.hpp"
#include "config/live_edit.hpp"
#include "config/owner.hpp"
#include "http/api_async.hpp"
#include "http/security.hpp"
#include "logger/settings.hpp"
#include "nmos_receiver/state.hpp"
#include "nmos_receiver/tai.hpp"
#include "status/state.hpp"

namespace server {

inline constexpr std::string_view kActivationInProgress = "configuration activation is in progress";
inline constexpr std::string_view kActivationTaskFailed =
    "configuration task failed; reload current revision";
inline constexpr std::string_view kNativeSourcesNeedRuntime =
    "native sources require the single-process RTC runtime";
inline constexpr std::string_view kRecordedHttpSource =
    "remove the HTTP source from saved recorder selections before deleting its declaration; "
    "retained archives remain accessible";
inline constexpr std::string_view kLiveEditingUnavailable =
    "live editing requires UDP telemetry mode";
inline constexpr std::string_view kOriginalAdoptionPending =
    "original local configuration adoption is pending";
inline constexpr std::string_view kWitnessDiffers =
    "actual local applied configuration witness differs";
inline constexpr std::string_view kEffectiveDeclarationsDiffer =
    "private membership requires exact applied effective source declarations";
inline constexpr std::string_view kNativeRemovalUnavailable =
    "original accepted native source is unavailable for private removal";
inline constexpr std::string_view kAwaitingModelAdoption =
    "committed configuration is awaiting model adoption; reload status before saving";
inline constexpr std::string_view kReceiveAdoptionPending =
    "receive configuration adoption is pending; wait for applied status before enabling or "
    "changing receive identity";
inline constexpr std::string_view kRecordingCommandNotReady =
    "recording command admission is not ready";
inline constexpr std::string_view kRecordingOperationPending = "recording operation is pending";
// The refusal of a local membership change while the capture runtime's added-source check is
// not part of this build.
inline constexpr std::string_view kAddedSourceCheckUnavailable =
    "local source membership check unavailable";

// The one permit of configuration activation (and, later, of recorder settings changes and the
// NMOS receiver activation): taken without waiting, released when its holder is dropped.
class ActivationPermit : public std::enable_shared_from_this<ActivationPermit> {
 public:
  class Held {
   public:
    explicit Held(std::shared_ptr<ActivationPermit> permit) : permit_(std::move(permit)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (permit_) permit_->release();
    }

   private:
    std::shared_ptr<ActivationPermit> permit_;
  };

  // Nothing when another holder has it or the permit is closed.
  std::optional<Held> try_acquire();
  // Refuses every later try; a holder keeps its permit until it is dropped.
  void close();

 private:
  void release();

  std::mutex mutex_;
  bool taken_ = false;
  bool closed_ = false;
};

// What every activation reads: shared handles fixed at start. Copies share them.
struct ConfigApplyContext {
  status::SharedMonitorState monitor;
  std::shared_ptr<const http::OperatorAccess> access;
  std::shared_ptr<ActivationPermit> permit = std::make_shared<ActivationPermit>();
  // The own NMOS receivers (none: own-receiver control is disabled) and the gate of the verified
  // TAI source their synchronisation needs: an activation checks a copy of the receivers against
  // the new sources and is refused when they cannot follow it.
  std::shared_ptr<nmos_receiver::SharedOwnReceivers> own_receivers;
  nmos_receiver::TaiGate tai_gate;
  // The recorder's saved settings, read once per commit; empty: no recorder runs here.
  std::function<logger::RecorderSettings()> recorder_settings;
  // The capture runtime's check of a local membership change; empty: not part of this build.
  config::AddedSourceCheck added_source_check;
  // The uptime clock in nanoseconds; empty: the host's.
  std::function<std::uint64_t()> uptime;
  // Told every committed revision after the model adopted it (the software analysis takes its
  // new sources and settings); empty: nothing else follows the configuration.
  std::function<void(std::uint64_t revision, const config::EditableConfig&)> committed;
};

struct ActivationRequest {
  std::shared_ptr<const ConfigApplyContext> context;
  http::Headers headers;
  config::ConfigUpdate update;
};

// The entry: access and origin, then the activation task, detached, whose answer it returns; 500
// when the task ends without one.
http::Task<http::Response> apply_and_reload(ActivationRequest request);
// The task's body: the permit, then the activation.
http::Task<http::Response> run_activation_task(ActivationRequest request);
// The activation for a caller that already holds the permit (the own NMOS receivers' PATCH): the
// own receivers' check of the new sources, then the commit.
http::Task<http::Response> activate_configuration(ActivationRequest request);
// The own receivers' check of an activation: nothing, or the NMOS error answer that refuses it
// (503 without a verified TAI source; a receiver's own refusal with its status).
std::optional<http::Response> own_receiver_refusal(
    const ConfigApplyContext& context, const std::vector<config::SourceConfig>& sources);
// Access and origin again, admission, the preceding telemetry audit, the commit and the answer.
http::Task<http::Response> commit_source_set(ActivationRequest request);

// ---------------------------------------------------------------------------------------
// Admission. Refusals are JSON bodies with their members in ascending byte order.

// What the commit goes on with: the configuration to commit (possibly a planner's), whether the
// pending local adoption matched, and the applied snapshot read under the lock.
struct AdmittedConfiguration {
  config::EditableConfig config;
  bool pending_matched = false;
  config::AppliedConfigRef snapshot;
};

// Before the lock: an applied HTTP audio source (none when there is no snapshot) that the new
// configuration drops while the recorder selects it.
std::optional<common::JsonResponse> check_http_source_removal(
    const config::AppliedConfigRef& applied, const config::EditableConfig& next,
    const logger::RecorderSettings& settings);

// Under the monitoring state's lock, which the caller holds: the checks from editing
// availability to the recording command admission, in their fixed order. Only an admitted
// recording command changes anything.
std::expected<AdmittedConfiguration, common::JsonResponse> admit_configuration(
    status::MonitorState& state, config::EditableConfig next, std::uint64_t expected_revision,
    const logger::RecorderSettings& settings, const config::AddedSourceCheck& added_source_check);

// The status model's adoption of a committed revision while no capture runtime applies
// configurations: the model takes it at once.
void adopt_committed_configuration(status::MonitorState& state, std::uint64_t revision,
                                   const std::vector<config::SourceConfig>& sources);

}  // namespace server
