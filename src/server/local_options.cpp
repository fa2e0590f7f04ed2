// Local audit options, plan summary and request guard. The guard compares the path alone, so a
// query string never changes the decision, and it runs before the route lookup, so unknown paths
// are refused the same way.
#include "server/local_options.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace server {

namespace {

constexpr std::array<std::string_view, 13> kAuditPostControls = {
    "/api/v1/alarms/ack",
    "/api/v1/alarms/mute",
    "/api/v1/sap/monitor",
    "/api/v1/listen/start",
    "/api/v1/listen/stop",
    "/api/v1/updates/check",
    "/api/v1/archive/search",
    "/api/v1/ravenna/preview",
    "/api/v1/ravenna/monitor",
    "/api/v1/logger/schedule/action",
    "/api/v1/logger/schedule/preview",
    "/api/v1/archive/long-pcm/export",
    "/api/v1/archive/finite-pcm/export",
};
constexpr std::array<std::string_view, 6> kAuditPutControls = {
    "/api/v1/sap",     "/api/v1/config",       "/api/v1/logger",
    "/api/v1/ravenna", "/api/v1/rtc-io-limit", "/api/v1/pcm-checker-limit",
};

bool listed(std::span<const std::string_view> paths, std::string_view path) {
  return std::ranges::find(paths, path) != paths.end();
}

}  // namespace

std::expected<AuditOptions, std::string> parse_audit_options(std::string_view text) {
  auto options = common::read_json_text<AuditOptions>(text);
  if (!options) return std::unexpected(std::move(options.error()));
  constexpr std::uint64_t kLargestBudget = std::numeric_limits<std::uint64_t>::max() - 1;
  const AuditOptions& o = *options;
  const bool in_range =
      o.recorder_threads >= 1 && o.recorder_threads <= 256 && o.io_threads >= 1 &&
      o.io_threads <= 256 && o.packet_slots_per_io != 0 && o.datagram_bytes >= 2048 &&
      o.datagram_bytes <= 65'536 && o.native_packet_budget_bytes >= 1 &&
      o.native_packet_budget_bytes <= kLargestBudget && o.fixed_records_budget_bytes >= 1 &&
      o.fixed_records_budget_bytes <= kLargestBudget;
  if (!in_range) return std::unexpected(std::string(kAuditBudgetsRequired));
  return options;
}

std::expected<AuditOptions, std::string> resolve_audit_options(std::string_view option,
                                                               std::uint16_t saved_io_count) {
  if (option != kDevelopmentDefault) return parse_audit_options(option);
  AuditOptions defaults;
  defaults.io_threads = std::max<std::uint16_t>(saved_io_count, 1);
  defaults.recorder_threads = 1;
  return defaults;
}

std::string plan_summary_line(const LocalPlanSummary& s) {
  return fmt::format(
      "Single-process development runtime: {}; variable payloads excluded; unsupported "
      "operations explicitly refused",
      rtc::plan_summary_debug(s));
}

std::optional<http::Response> audit_request_guard(const http::Request& request) {
  switch (request.method) {
    case http::Method::Get:
    case http::Method::Head:
    case http::Method::Options:
      return std::nullopt;
    case http::Method::Post:
      if (listed(kAuditPostControls, request.path)) return std::nullopt;
      break;
    case http::Method::Put:
      if (listed(kAuditPutControls, request.path)) return std::nullopt;
      break;
    default:
      break;
  }
  nlohmann::json body = nlohmann::json::object();
  body["error"] = kLocalAuditReadOnly;
  body["error_code"] = kLocalAuditReadOnlyCode;
  return http::json_response(409, body.dump());
}

}  // namespace server
