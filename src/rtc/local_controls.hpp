// The local control ledger: the capture runtime publishes it so that an operator's
// acknowledgement or mute of a native source's alarm can be prepared and admitted as the single
// control in flight, carried to the source's socket owner and settled with one receipt. All of
// its fields sit behind one poisoning mutex, held for the whole of a prepare or a submit and
// never while waiting. A clock that fails or goes backwards faults the ledger for good.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poison_mutex.hpp"
#include "persistence/channel.hpp"
#include "rtc/local_app_controls.hpp"

namespace rtc::local_controls {

inline constexpr std::string_view kLedgerPoisoned = "local control ledger poisoned";
inline constexpr std::string_view kLedgerClockFailed = "local control clock failed/regressed";
inline constexpr std::string_view kUnknownNativeSource = "unknown native source";
inline constexpr std::string_view kAlarmDefinitionUnavailable = "alarm definition unavailable";
inline constexpr std::string_view kBindingsUnavailable = "control bindings unavailable";
inline constexpr std::string_view kRevisionUnavailable = "control revision unavailable";
inline constexpr std::string_view kAckEpisodeUnavailable = "ACK episode unavailable";
inline constexpr std::string_view kForeignPreparedIntent = "foreign prepared local intent";
inline constexpr std::string_view kLedgerBusy = "local control busy";
inline constexpr std::string_view kBindingChanged = "local control binding changed";
inline constexpr std::string_view kOperationIdsExhausted = "local control operation IDs exhausted";
inline constexpr std::string_view kLocalControlsUnavailable = "local controls unavailable";
inline constexpr std::string_view kUnknownControlSource = "unknown local control source";
inline constexpr std::string_view kParentLeaseUnavailable = "parent lease unavailable";
inline constexpr std::string_view kAuthorityUnavailable = "local control owner/authority unavailable";

enum class BindingsState : std::uint8_t { Unavailable, Unbound, Bound };

// A native source's control state as the runtime keeps it for the ledger.
struct SourceControlState {
  BindingsState bindings = BindingsState::Unavailable;
  std::uint64_t control_revision = 0;
  std::map<std::string, bool, std::less<>> alarm_definitions;  // alarm id -> defined
  std::map<std::string, EpisodeBinding, std::less<>> ack_episodes;
};

// The identity a control is authorised under: the source identity text and its two words.
struct ControlAuthority {
  std::string identity;
  std::array<std::uint64_t, 2> words{};
  bool operator==(const ControlAuthority&) const = default;
};

struct LedgerSource {
  std::string native_identity;
  BindingTuple binding;
  std::uint64_t route = 0;
  ControlAuthority authority;
  SourceControlState control;
};

struct ParentLease {
  bool valid = true;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
};

enum class InFlightState : std::uint8_t { None, InFlight, Settled };

// The one control in flight, with what travels with it until it settles.
struct InFlightControl {
  InFlightState state = InFlightState::None;
  std::optional<LocalAlarmControl> control;
  persistence::OneShotSender<ControlReceipt> receipt;
  std::shared_ptr<void> permit;  // the configuration/control transaction permit
  std::uint64_t route = 0;
  std::uint64_t settlement = 0;  // nonzero once its settlement has begun
};

struct LedgerState {
  std::uint64_t last_clock = 0;
  bool clock_fault = false;
  bool halted = false;  // set with clock_fault
  std::map<std::string, LedgerSource, std::less<>> sources;
  bool available = true;  // the registry's slots idle, nothing stopping or closed
  std::optional<ParentLease> lease;
  ControlAuthority authority;
  std::uint64_t authority_start_ns = 0;
  std::uint64_t deadline_ns = 0;
  std::uint64_t second_deadline_ns = 0;
  std::uint64_t last_operation_id = 0;
  InFlightControl in_flight;
};

using LocalControlLedger = common::PoisonMutex<LedgerState>;

struct PreparedLocalControl {
  std::string source_id;
  std::string native_identity;
  BindingTuple binding;
  std::string alarm_id;
  std::optional<MuteIntent> mute;
  std::shared_ptr<LocalControlLedger> ledger;
  std::uint64_t control_revision = 0;
  std::optional<EpisodeBinding> episode;
};

// The source's entry once the ledger is available, its lease held and the authority current at
// `now_ns`; the ledger is locked by the caller.
std::expected<const LedgerSource*, std::string> authorize_source(const LedgerState& ledger,
                                                                 std::string_view source_id,
                                                                 const ControlAuthority& authority,
                                                                 std::uint64_t now_ns);

// Fails the control in flight as unknown with the reason; the ledger is locked by the caller.
void fail_in_flight_control(LedgerState& ledger, std::string_view reason);

std::expected<PreparedLocalControl, std::string> prepare_alarm_control(
    const std::shared_ptr<LocalControlLedger>& ledger, std::string_view source_id,
    std::string_view alarm_id, std::optional<MuteIntent> mute, std::uint64_t now_ns);

struct AdmittedControl {
  std::uint64_t operation_id = 0;
  persistence::OneShotReceiver<ControlReceipt> receipt;
};

// The permit moves into the ledger in every case; a refusal releases it at once.
std::expected<AdmittedControl, std::string> submit_alarm_control(
    const std::shared_ptr<LocalControlLedger>& ledger, const PreparedLocalControl& prepared,
    std::shared_ptr<void> permit, std::uint64_t now_ns);

// Settles the control in flight with the owner's outcome: one receipt, the permit released and
// the slot free again. False when no control is in flight or the outcome is not its own.
bool settle_in_flight_control(LocalControlLedger& ledger, const LocalAlarmOutcome& outcome);

}  // namespace rtc::local_controls
