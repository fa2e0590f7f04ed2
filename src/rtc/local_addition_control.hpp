// Whether a configuration change may be applied to a running capture without a restart: it
// must add exactly one source or remove exactly one source and leave every other declaration,
// threshold and setting as it was. Also the check of a configuration saved while the runtime
// is in its terminal intake, so that a save made during shutdown is neither lost nor misapplied.
// Everything here is a pure comparison of configurations apart from the observed saved
// configuration, which the intake check records on the parent state it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/document.hpp"
#include "config/owner.hpp"

namespace rtc::local_addition_control {

inline constexpr std::string_view kAdditionNotExact =
    "addition must preserve exact surviving declarations/settings/thresholds";
inline constexpr std::string_view kAdditionNotEnabled =
    "native addition requires enabled declared source";
inline constexpr std::string_view kCloseNotExact =
    "durable Close must remove exactly one original source; survivor/config changes require "
    "their own transaction";
inline constexpr std::string_view kDisabledRemoval =
    "private local route does not support disabled declaration-only removal";
inline constexpr std::string_view kNoSingleChange =
    "private local route requires exactly one unchanged-survivor monitor addition or removal";
inline constexpr std::string_view kIntakeEnded = "original terminal intake observation cutoff ended";
inline constexpr std::string_view kIntakeDesiredDiffers =
    "terminal intake desired differs from original accepted operation";
inline constexpr std::string_view kIntakeObservedChanged = "terminal intake observed saved Arc changed";
inline constexpr std::string_view kIntakeNotAddition =
    "terminal intake saved change is not unadmitted monitor addition";
inline constexpr std::string_view kIntakeRevisionInvalid = "terminal intake saved revision invalid";

// The sources other than `id`, in order, equal the other side's sources, in order.
bool survivors_equal(const config::EditableConfig& with, const config::EditableConfig& without,
                     std::string_view id);
// The threshold groups other than those of `id`, in order, equal the other side's.
bool thresholds_equal_without(const config::EditableConfig& with,
                              const config::EditableConfig& without, std::string_view id);

// The declaration of the added source `id`, or the refusal.
std::expected<config::SourceConfig, std::string> check_exact_addition(
    const config::EditableConfig& old_config, const config::EditableConfig& new_config,
    std::string_view id);

std::expected<void, std::string> check_exact_close(const config::EditableConfig& old_config,
                                                   const config::EditableConfig& new_config,
                                                   std::string_view id);

struct Addition {
  std::string source_id;
};
struct Removal {
  std::string source_id;
};
using RouteChange = std::variant<Addition, Removal>;

std::expected<RouteChange, std::string> classify_private_route_change(
    const config::EditableConfig& old_config, const config::EditableConfig& new_config);

// The terminal phase in which the intake is open.
inline constexpr std::uint8_t kTerminalIntakePhase = 3;

// What the saved-configuration check reads of the parent, and the observed saved configuration
// it records.
struct TerminalIntakeParent {
  std::uint8_t terminal_phase = 0;
  std::optional<std::uint64_t> observation_cutoff_ns;  // raw uptime clock
  config::AppliedConfigRef applied;
  config::AppliedConfigRef in_flight_desired;  // the accepted in-flight operation's target
  config::AppliedConfigRef close_desired;      // set while a close is pending
  bool capture_stop_pending = false;
  config::AppliedConfigRef current_saved;
  config::AppliedConfigRef observed_saved;
};

// Accepts or refuses a configuration saved during the terminal intake at the raw uptime
// instant `now_ns`; a refusal changes nothing.
std::expected<void, std::string> check_terminal_intake_save(TerminalIntakeParent& parent,
                                                            const config::AppliedConfigRef& saved,
                                                            std::uint64_t now_ns);

}  // namespace rtc::local_addition_control
