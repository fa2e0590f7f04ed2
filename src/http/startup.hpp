// Small helpers the main server task calls while it assembles the shared application state: the
// processing runtime settings cell, the held PTP alarm kind, the settings operation cell that
// keeps one settings save in progress at a time, and the check that refuses a sample-rate change
// on endpoints that are still being received. The cells are shared between threads behind their
// own short locks; the checks are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/source.hpp"

namespace http {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_of_bytes(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------
// Processing runtime settings

enum class ProcessingTransport : std::uint8_t { Packet, Udp };

inline constexpr std::uint16_t kMaxProcessingWorkers = 256;

struct ProcessingRuntimeSettings {
  std::uint16_t requested_workers = 0;
  std::optional<ProcessingTransport> requested_transport;  // none: the default selection
  // Empty until the capture runtime reports what it runs with.
  std::optional<std::uint16_t> effective_workers;
  std::optional<ProcessingTransport> effective_transport;
};

struct ProcessingRuntimeCell {
  std::mutex mutex;
  ProcessingRuntimeSettings settings;
};

// A new cell holding the request, or "unsupported processing worker count" above 256 workers,
// or the refusal of explicit packet transport without a worker.
std::expected<std::shared_ptr<ProcessingRuntimeCell>, std::string> processing_runtime_settings(
    std::uint16_t workers, std::optional<ProcessingTransport> transport);

// ---------------------------------------------------------------------------------------
// PTP alarm kind

// Replaces the held kind: the new text is kept only when it is "ptp_lost_sync", "ptp_offset" or
// "ptp_stale"; anything else, or none, leaves none.
void keep_ptp_alarm_kind(std::optional<std::string>& held, std::optional<std::string_view> kind);

// ---------------------------------------------------------------------------------------
// Settings operations

enum class SettingsOperationState : std::uint8_t { Idle, Pending, Expired };

inline constexpr std::chrono::seconds kSettingsOperationExpiry{10};
// Wall-clock milliseconds are clamped to the largest integer a JSON number holds exactly.
inline constexpr std::uint64_t kMaxWallMs = 9'007'199'254'740'991;

struct SettingsOperationCell {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::optional<std::chrono::steady_clock::time_point> pending_start;
  std::uint64_t pending_start_unix_ms = 0;
  bool pending_start_wall_readable = false;
  SettingsOperationState state = SettingsOperationState::Idle;
  // When an expired operation was dropped.
  std::uint64_t expired_at_unix_ms = 0;
  bool expired_at_wall_readable = false;
};

using SharedSettingsOperationCell = std::shared_ptr<SettingsOperationCell>;

// A wall-clock reading in Unix milliseconds, clamped; nothing when the clock cannot be read.
using WallReading = std::optional<std::uint64_t>;
WallReading read_wall_unix_ms();

struct SettingsOperationBusy {};

// Starts the one settings operation: drops a pending one that started at least 10 whole seconds
// ago, refuses while one is pending or the generation is exhausted, else raises the generation
// and records the start. Holds the cell's lock throughout.
std::expected<std::pair<SharedSettingsOperationCell, std::uint64_t>, SettingsOperationBusy>
begin_settings_operation(const SharedSettingsOperationCell& cell,
                         std::chrono::steady_clock::time_point now, WallReading wall);
std::expected<std::pair<SharedSettingsOperationCell, std::uint64_t>, SettingsOperationBusy>
begin_settings_operation(const SharedSettingsOperationCell& cell);

// ---------------------------------------------------------------------------------------
// Receive endpoints and rate changes

struct ReceiveEndpoint {
  config::Ipv4Address address;
  std::uint16_t port = 0;
  std::string interface;
  bool operator==(const ReceiveEndpoint&) const = default;
};

// The primary endpoint, then the second leg's when the source declares one.
std::vector<ReceiveEndpoint> source_receive_endpoints(const config::SourceConfig& source);

// Refuses a sample-rate change of a source that stays enabled while any of its current receive
// endpoints is also one of its new endpoints; nothing when every change may go ahead.
std::optional<std::string> check_rate_change_endpoints(
    std::span<const config::SourceConfig> current, std::span<const config::SourceConfig> next);

}  // namespace http
