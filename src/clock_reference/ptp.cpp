// PTP poll settings check. The endpoint is later handed to connect() as a Unix socket path:
// absolute, printable ASCII and short enough for sun_path.
#include "clock_reference/ptp.hpp"

#include <sys/stat.h>

namespace clock_reference {
namespace {

constexpr std::string_view kInvalidEndpoint =
    "PTP endpoint must be an absolute Unix socket path of at most 100 bytes";
constexpr std::string_view kInvalidPolling =
    "invalid PTP polling, freshness, offset or debounce settings";

constexpr std::size_t kMaxEndpointBytes = 100;

bool endpoint_valid(const std::string& endpoint) {
  if (endpoint.empty()) return true;
  if (endpoint.front() != '/' || endpoint.size() > kMaxEndpointBytes) return false;
  for (unsigned char c : endpoint)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool is_socket_at(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool in(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

}  // namespace

std::expected<void, std::string> validate_ptp_endpoint(const config::PtpConfig& p) {
  if (!endpoint_valid(p.endpoint)) return std::unexpected(std::string(kInvalidEndpoint));
  // poll_ms is bounded first, so 2 * poll_ms cannot overflow.
  const bool ok = in(p.poll_ms, 1000, 60000) && in(p.timeout_ms, 100, 10000) &&
                  p.timeout_ms < p.poll_ms && p.stale_ms >= 2 * p.poll_ms && p.stale_ms <= 300000 &&
                  in(p.offset_threshold_ns, 1, 1'000'000'000) && in(p.required_good, 2, 60) &&
                  in(p.alert_after_ms, 1000, 300000) && p.transport_specific <= 15;
  if (!ok) return std::unexpected(std::string(kInvalidPolling));
  return {};
}

std::string resolve_ptp_endpoint(const config::PtpConfig& ptp) {
  return resolve_ptp_endpoint(ptp, kPtpEndpointCandidates);
}

std::string resolve_ptp_endpoint(const config::PtpConfig& ptp,
                                 std::span<const std::string_view> candidates) {
  if (!ptp.endpoint.empty()) return ptp.endpoint;
  for (std::string_view candidate : candidates)
    if (is_socket_at(candidate)) return std::string(candidate);
  return std::string(candidates.front());
}

}  // namespace clock_reference
