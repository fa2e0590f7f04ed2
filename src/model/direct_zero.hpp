// Direct-zero source timing of router routes: whether a local source qualifies for playout at a
// fixed delay from its PTP-derived RTP time (a 48 kHz native PCM source whose media clock is
// "direct=0" on a known grandmaster and domain), the timing the router's scheduler gets, the
// sample a route offers, and the check of a sample against a route (also for peers' samples).
// The router's facts (liveness, its own validation, the route's members) come in as inputs.
// Every refusal is the one message kDirectZeroRefusal, except the router validation's own error.
// Nothing is changed by these checks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clock_reference/summary.hpp"
#include "config/source.hpp"

namespace model {

inline constexpr std::string_view kDirectZeroProfile = "st2110_direct_zero_48k_v1";
inline constexpr std::string_view kDirectZeroRefusal =
    "Direct-zero source timing unavailable or unsupported";

// Media format codes: L16 0 (2 bytes a sample), L24 1 (3), AM824 2 (4).
enum class DirectZeroFormat : std::uint8_t { L16 = 0, L24 = 1, Am824 = 2 };

// The members of a router route that the check reads, with the router's own verdict on it.
struct DirectZeroRoute {
  std::string source_id;
  std::string source_digest;
  std::optional<std::string> clock_grandmaster;  // may be written with "." separators
  std::uint8_t clock_domain = 0;
  std::uint8_t format_code = 0;
  bool media_excludes_direct_zero = false;      // must be clear
  std::uint64_t media_value = 0;                // must be non-zero
  std::expected<void, std::string> validation;  // the router's validation of the route
};

// The router's state of one route: the source it is bound to and the connection's facts.
struct DirectZeroConnection {
  const config::SourceConfig* source = nullptr;
  std::string source_digest;
  std::optional<std::string> grandmaster;  // expected; may be written with "."
  std::uint8_t domain = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t route_value = 0;  // passed through, not checked
  std::function<bool()> live;     // lease, route, source binding and destination lease live
};

// What resolving needs: the route's liveness, the source, and the connection's expectation.
struct DirectZeroRouteContext {
  std::function<bool()> route_live;
  const config::SourceConfig* source = nullptr;
  std::optional<std::string> expected_grandmaster;  // may be written with "."
  std::uint8_t expected_domain = 0;
  std::uint64_t route_handle = 0;   // the router's, passed through
  std::uint64_t source_handle = 0;  // the router's, passed through
};

struct DirectZeroSourceTiming {
  std::string grandmaster;  // 16 lower-case hexadecimal digits
  std::uint8_t domain = 0;
  std::uint64_t route_handle = 0;
  std::uint64_t source_handle = 0;
  std::uint32_t payload_bytes = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint8_t payload_type = 0;

  bool operator==(const DirectZeroSourceTiming&) const = default;
};

struct DirectZeroTimingSample {
  std::string profile{kDirectZeroProfile};
  std::string source_id;
  std::string grandmaster;  // 16 lower-case hexadecimal digits
  std::uint32_t route_value = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t frames_per_packet = 0;
  std::uint8_t format_code = 0;
  std::int8_t payload_type = 0;
  std::uint8_t domain = 0;

  bool operator==(const DirectZeroTimingSample&) const = default;
};

// The reference-clock value (reference set) or media-clock value for the payload type: the
// payload's entry in the first media description, then that description, then the session.
// Inherit (or no entry) passes on; a value is returned; none ends the lookup without a value.
std::optional<std::string> clock_attribute(const clock_reference::ClockSummary& summary,
                                           std::uint32_t payload_type, bool reference);

std::expected<DirectZeroSourceTiming, std::string> resolve_direct_zero_timing(
    const DirectZeroRouteContext& context);
std::expected<DirectZeroTimingSample, std::string> build_direct_zero_sample(
    const DirectZeroConnection& connection, const DirectZeroRoute& route);
std::expected<void, std::string> check_direct_zero_sample(const DirectZeroTimingSample& sample,
                                                          const DirectZeroRoute& route);

}  // namespace model
