// The single-process development runtime ("local audit") selected by "--private-local-rtc-audit":
// its explicit topology and budgets, the one start-up line that describes its plan, and the
// request guard that keeps every operator route but the listed controls read-only. The option
// always has a value, so every full server runs with the guard.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"
#include "http/api.hpp"
#include "rtc/local_facade.hpp"

namespace server {

inline constexpr std::string_view kDevelopmentDefault = "development-default";
inline constexpr std::string_view kAuditBudgetsRequired =
    "explicit finite local audit topology and budgets required";
inline constexpr std::string_view kLocalAuditReadOnly =
    "This action is not available. Use the dedicated recording, source configuration, alarm, or "
    "update controls.";
inline constexpr std::string_view kLocalAuditReadOnlyCode = "local_audit_read_only";

struct AuditOptions {
  std::uint16_t recorder_threads = 1;
  std::uint16_t io_threads = 1;
  std::uint64_t packet_slots_per_io = 4096;
  std::uint64_t datagram_bytes = 2048;
  std::uint64_t native_packet_budget_bytes = 536'870'912;
  std::uint64_t fixed_records_budget_bytes = 268'435'456;
  bool operator==(const AuditOptions&) const = default;
};

// The option's JSON value: an array of the six values in declaration order or an object of the
// six members; each within its range.
std::expected<AuditOptions, std::string> parse_audit_options(std::string_view text);

// The options of a run: "development-default" stands for the defaults with the I/O count of the
// saved capture settings (at least 1) and one recorder thread; any other value is parsed.
std::expected<AuditOptions, std::string> resolve_audit_options(std::string_view option,
                                                               std::uint16_t saved_io_count);

using LocalPlanSummary = rtc::LocalPlanSummary;

// "Single-process development runtime: LocalPlanSummary { configured_io_threads: N, ... };
// variable payloads excluded; unsupported operations explicitly refused", without the line end.
std::string plan_summary_line(const LocalPlanSummary& summary);

// GET, HEAD and OPTIONS pass, and the listed POST and PUT controls; every other request is
// answered 409 "local_audit_read_only" without reaching its route. The query is not compared.
std::optional<http::Response> audit_request_guard(const http::Request& request);

}  // namespace server

template <>
struct common::RecordSchema<server::AuditOptions> {
  using A = server::AuditOptions;
  static constexpr std::string_view name = "AuditOptions";
  static constexpr auto fields =
      std::make_tuple(common::field<&A::recorder_threads>("recorder_threads"),
                      common::field<&A::io_threads>("io_threads"),
                      common::field<&A::packet_slots_per_io>("packet_slots_per_io"),
                      common::field<&A::datagram_bytes>("datagram_bytes"),
                      common::field<&A::native_packet_budget_bytes>("native_packet_budget_bytes"),
                      common::field<&A::fixed_records_budget_bytes>("fixed_records_budget_bytes"));
};
