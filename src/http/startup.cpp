// Start-up helpers of the operator API. The settings operation cell's whole decision runs under
// its lock, so two saves racing for the cell cannot both begin.
#include "http/startup.hpp"

#include <time.h>

#include <algorithm>

#include "common/ids.hpp"

namespace http {

namespace {

constexpr std::string_view kUnsupportedWorkers = "unsupported processing worker count";
constexpr std::string_view kPacketNeedsWorker =
    "explicit AF_PACKET requires at least one processing worker; inline shared-ring mode is "
    "unavailable";
constexpr std::string_view kRateChangeSuffix =
    ": rate_change_requires_stop; disable the source, wait until stopped/applied, then change "
    "rate and enable (or use different endpoints)";

constexpr std::string_view kPtpAlarmKinds[] = {"ptp_lost_sync", "ptp_offset", "ptp_stale"};

bool is_multicast(const config::Ipv4Address& address) {
  return address.octets[0] >= 224 && address.octets[0] <= 239;
}

bool endpoint_matches(const ReceiveEndpoint& current, const ReceiveEndpoint& next) {
  if (current.address != next.address || current.port != next.port) return false;
  return !is_multicast(current.address) || current.interface == next.interface;
}

}  // namespace

std::string hex_of_bytes(std::span<const std::uint8_t> bytes) {
  return common::hex_encode_lower(bytes);
}

std::expected<std::shared_ptr<ProcessingRuntimeCell>, std::string> processing_runtime_settings(
    std::uint16_t workers, std::optional<ProcessingTransport> transport) {
  if (workers > kMaxProcessingWorkers) return std::unexpected(std::string(kUnsupportedWorkers));
  if (workers == 0 && transport == ProcessingTransport::Packet)
    return std::unexpected(std::string(kPacketNeedsWorker));
  auto cell = std::make_shared<ProcessingRuntimeCell>();
  cell->settings.requested_workers = workers;
  cell->settings.requested_transport = transport;
  return cell;
}

void keep_ptp_alarm_kind(std::optional<std::string>& held, std::optional<std::string_view> kind) {
  held.reset();
  if (!kind) return;
  if (std::find(std::begin(kPtpAlarmKinds), std::end(kPtpAlarmKinds), *kind) !=
      std::end(kPtpAlarmKinds))
    held = std::string(*kind);
}

WallReading read_wall_unix_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  auto millis = static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  if (seconds > kMaxWallMs / 1000) return kMaxWallMs;
  return std::min(seconds * 1000 + millis, kMaxWallMs);
}

std::expected<std::pair<SharedSettingsOperationCell, std::uint64_t>, SettingsOperationBusy>
begin_settings_operation(const SharedSettingsOperationCell& cell,
                         std::chrono::steady_clock::time_point now, WallReading wall) {
  std::lock_guard lock(cell->mutex);
  std::uint64_t wall_ms = wall.value_or(0);
  bool wall_readable = wall.has_value();
  if (cell->pending_start && now - *cell->pending_start >= kSettingsOperationExpiry) {
    cell->pending_start.reset();
    cell->state = SettingsOperationState::Expired;
    cell->expired_at_unix_ms = wall_ms;
    cell->expired_at_wall_readable = wall_readable;
  }
  if (cell->pending_start) return std::unexpected(SettingsOperationBusy{});
  if (cell->generation == ~std::uint64_t{0}) return std::unexpected(SettingsOperationBusy{});
  cell->generation += 1;
  cell->pending_start = now;
  cell->pending_start_unix_ms = wall_ms;
  cell->pending_start_wall_readable = wall_readable;
  cell->state = SettingsOperationState::Pending;
  return std::pair{cell, cell->generation};
}

std::expected<std::pair<SharedSettingsOperationCell, std::uint64_t>, SettingsOperationBusy>
begin_settings_operation(const SharedSettingsOperationCell& cell) {
  return begin_settings_operation(cell, std::chrono::steady_clock::now(), read_wall_unix_ms());
}

std::vector<ReceiveEndpoint> source_receive_endpoints(const config::SourceConfig& source) {
  std::vector<ReceiveEndpoint> endpoints;
  endpoints.push_back({source.address, source.port, source.media_interface});
  if (source.leg_b)
    endpoints.push_back({source.leg_b->address, source.leg_b->port, source.leg_b->media_interface});
  return endpoints;
}

std::optional<std::string> check_rate_change_endpoints(
    std::span<const config::SourceConfig> current, std::span<const config::SourceConfig> next) {
  for (const config::SourceConfig& changed : next) {
    if (!changed.enabled) continue;
    auto before = std::find_if(current.begin(), current.end(), [&](const config::SourceConfig& s) {
      return s.enabled && s.source_id == changed.source_id;
    });
    if (before == current.end() || before->sample_rate == changed.sample_rate) continue;
    auto new_endpoints = source_receive_endpoints(changed);
    for (const ReceiveEndpoint& old_endpoint : source_receive_endpoints(*before)) {
      for (const ReceiveEndpoint& new_endpoint : new_endpoints) {
        if (endpoint_matches(old_endpoint, new_endpoint))
          return "source " + changed.source_id + std::string(kRateChangeSuffix);
      }
    }
  }
  return std::nullopt;
}

}  // namespace http
