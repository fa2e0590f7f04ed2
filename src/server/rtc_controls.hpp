// The request side of an operator's acknowledgement or mute of a local alarm: what the alarm
// routes call after their access and origin checks and before they touch the status model. An
// alarm of a native source the capture runtime runs is never changed here: the request becomes
// a control admitted into the runtime's control ledger, and the request waits at most 2 s for
// its receipt. Every other alarm is left to the route ("not handled").
//
// The wait blocks the calling thread: the route runs this on a blocking worker, never on the
// event loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "config/owner.hpp"
#include "persistence/channel.hpp"
#include "rtc/local_app_controls.hpp"
#include "rtc/local_controls.hpp"

namespace model {
struct StatusModel;
}

namespace server {

class ActivationPermit;

inline constexpr std::string_view kCoreUnavailable = "Core unavailable";
inline constexpr std::string_view kUnknownLocalNative = "unknown or removed local native source";
inline constexpr std::string_view kTransactionBusy = "configuration/control transaction busy";
inline constexpr std::string_view kControlOwnerUnavailable = "RTC control owner unavailable";
inline constexpr std::string_view kConfigurationUnavailable = "configuration unavailable";
inline constexpr std::string_view kConfigurationNotApplied = "configuration is not applied";
inline constexpr std::string_view kNativeDefinitionChanged = "native source definition changed";
inline constexpr std::string_view kPrivateBridgeUnavailable =
    "private local audit native control receipt bridge unavailable; no legacy model mutation";
inline constexpr std::string_view kSettlementPending =
    "Control settlement pending/unknown; no automatic replay";
inline constexpr std::string_view kOwnerOutcomeUnavailable =
    "original local control outcome unavailable";
inline constexpr std::string_view kLedgerSettlementUnavailable =
    "local control settlement unavailable";

// What the request reads of the status core, behind the core's one mutex.
struct AlarmControlCoreState {
  const model::StatusModel* model = nullptr;
  std::vector<std::string> system_alarms;
  config::AppliedConfigRef applied_config;
  std::uint64_t applied_revision = 0;
  std::uint64_t applied_revision_copy = 0;
  bool applied = false;
  bool change_pending = false;
  std::map<std::string, config::SourceConfig, std::less<>> running_native;
  bool private_local_audit = false;
  std::shared_ptr<rtc::local_controls::LocalControlLedger> ledger;
};
using AlarmControlCore = common::PoisonMutex<AlarmControlCoreState>;

struct LocalAlarmRequest {
  std::string role;  // "admin" or "viewer"
  std::string source_id;
  std::string alarm_id;
  std::optional<rtc::MuteIntent> mute;  // none: acknowledge
  bool system_alarms_pass = true;       // true on the acknowledge route
};

struct AlarmControlAnswer {
  unsigned status = 503;
  nlohmann::json body;
  bool operator==(const AlarmControlAnswer&) const = default;
};

// What the route's control needs beyond the core: the transaction permit and the clock.
struct AlarmControlServices {
  std::shared_ptr<ActivationPermit> permit;
  std::function<std::uint64_t()> monotonic_raw_ns;  // empty: the host's
  std::chrono::nanoseconds settlement_wait{std::chrono::seconds(2)};
};

// Not handled (none), or the answer the route sends.
std::optional<AlarmControlAnswer> try_local_alarm_control(AlarmControlCore& core,
                                                     const AlarmControlServices& services,
                                                     const LocalAlarmRequest& request);

bool source_is_configured(const config::EditableConfig& config, std::string_view id);
bool is_listed_alarm(const std::vector<std::string>& list, std::string_view alarm_id);
// The monotonic clock in nanoseconds; 0 when it cannot be read.
std::uint64_t monotonic_raw_ns();
AlarmControlAnswer unavailable_response(std::string_view text);
AlarmControlAnswer settlement_response(const rtc::ControlReceipt& receipt);
// True only when the applied configuration's canonical declaration of the source exists and
// equals the running one field by field; an error text when it cannot be canonicalised.
std::expected<bool, std::string> native_declaration_unchanged(
    const config::SourceConfig* running, const config::EditableConfig& applied,
    std::string_view source_id);
// The receipt, or the answer of a receipt that did not come within `wait` (`closed_text` when
// its sender went away without one).
std::expected<rtc::ControlReceipt, AlarmControlAnswer> settlement_deadline(
    persistence::OneShotReceiver<rtc::ControlReceipt>& receiver, std::uint64_t operation_id,
    std::chrono::nanoseconds wait, std::string_view closed_text);

}  // namespace server
