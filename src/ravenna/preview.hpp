// The engine's side of previewing and monitoring a RAVENNA session: admission under a limit of
// four fetches in flight, back-off from endpoints whose fetch failed, preview tokens tied to the
// exact SDP seen, and tickets that the monitor route must present. Every operation runs under the
// engine's lock; the RTSP fetch between a begin and a finish runs outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ravenna/engine.hpp"

namespace ravenna {

inline constexpr std::size_t kMaxPreviewsInFlight = 4;
inline constexpr std::size_t kMaxTickets = 8;
inline constexpr std::size_t kMaxBackoffEntries = 256;
inline constexpr std::size_t kMaxPreviewSdpBytes = 16384;
inline constexpr std::size_t kMaxSessionNameBytes = 255;
inline constexpr std::uint32_t kMaxBackoffFailures = 6;
inline constexpr std::uint64_t kTicketLifetime = 30'000'000'000;
inline constexpr std::uint64_t kLeaseLifetime = 8'000'000'000;

inline constexpr std::string_view kConcurrencyLimit = "RAVENNA preview concurrency limit reached";
inline constexpr std::string_view kSelectionGone =
    "RAVENNA selection changed or expired; refresh discovery";
inline constexpr std::string_view kBackingOff =
    "RTSP endpoint is backing off after a failure; retry later";
inline constexpr std::string_view kNeedsSessionName = "this node requires a known session name";
inline constexpr std::string_view kInvalidSessionName = "invalid session name";
inline constexpr std::string_view kTicketExhausted = "preview ticket exhausted";
inline constexpr std::string_view kChangedDuringPreview =
    "RAVENNA selection changed during preview";
inline constexpr std::string_view kSdpTooLarge = "SDP too large";
inline constexpr std::string_view kSelectionExpired = "RAVENNA selection changed or expired";
inline constexpr std::string_view kPreviewAgain = "preview this session again before monitoring";
inline constexpr std::string_view kDisabled = "RAVENNA is disabled";
inline constexpr std::string_view kSdpChanged =
    "session SDP changed; preview again before monitoring";
inline constexpr std::string_view kEnterSsrc =
    "Enter the sender's SSRC before monitoring; no wildcard is inferred";
inline constexpr std::string_view kPreviewSourceId = "ravenna-preview";
inline constexpr std::string_view kPreviewSourceName = "RAVENNA preview";

// What a begin hands to the RTSP fetch and back to the finish.
struct RavennaPreviewJob {
  std::string id;
  std::string version;
  std::string host;
  std::string path;
  std::optional<std::string> session_name;
  std::uint64_t generation = 0;
  std::uint64_t ticket = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t interface_address = 0;  // host byte order
  std::uint32_t address = 0;            // host byte order
  std::uint16_t port = 0;
};

// The fetch's result: the SDP text, or the RTSP failure text.
using DescribeOutcome = std::expected<std::string, std::string>;

// The SDP of a passed ticket and the discovery interface's name.
struct MonitorSdp {
  std::string sdp;
  std::string interface;
};

std::expected<RavennaPreviewJob, std::string> begin_preview(
    RavennaEngine& engine, std::string_view id, std::string_view version,
    const std::optional<std::string>& session_name, std::uint64_t now);

// The preview document {"id", "version", "preview_token", "sdp", "interface", "compatible",
// "reason", "declared_ssrc"}, or a refusal text.
std::expected<nlohmann::ordered_json, std::string> finish_preview(RavennaEngine& engine,
                                                                  const RavennaPreviewJob& job,
                                                                  const DescribeOutcome& outcome,
                                                                  std::uint64_t now);

std::expected<MonitorSdp, std::string> check_preview_ticket(const RavennaEngine& engine,
                                                            std::string_view id,
                                                            std::string_view version,
                                                            std::string_view preview_token,
                                                            std::uint64_t now);

std::expected<RavennaPreviewJob, std::string> begin_monitor_check(RavennaEngine& engine,
                                                                  std::string_view id,
                                                                  std::string_view version,
                                                                  std::string_view preview_token,
                                                                  std::uint64_t now);

std::expected<MonitorSdp, std::string> finish_monitor_check(RavennaEngine& engine,
                                                            const RavennaPreviewJob& job,
                                                            const DescribeOutcome& outcome,
                                                            std::string_view preview_token,
                                                            std::uint64_t now);

// The first "a=ssrc:" line whose first word is a decimal u32 (one optional "+"); others are
// passed over.
std::optional<std::uint32_t> declared_ssrc(std::string_view sdp);

}  // namespace ravenna
