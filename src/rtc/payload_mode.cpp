// Payload mode agreement. The engine's own flag and learned header say what it does; the
// declaration says what the operator asked for; telemetry that disagrees is not accepted.
#include "rtc/payload_mode.hpp"

namespace rtc {
namespace {

constexpr std::string_view kModeDiffers =
    "telemetry payload mode differs from the source declaration";
constexpr std::string_view kLearnedTypeDiffers =
    "learned payload type differs from the source declaration";

}  // namespace

PayloadMode declared_payload_mode(const config::SourceConfig& source) {
  return source.analysis ? PayloadMode::AnalysisOnly : PayloadMode::DecodeActive;
}

std::expected<void, std::string> classify_payload_mode(PayloadMode mode,
                                                       const std::optional<LearnedPayload>& learned,
                                                       const config::SourceConfig& source,
                                                       std::uint64_t /*telemetry_ns*/) {
  if (mode != declared_payload_mode(source)) return std::unexpected(std::string(kModeDiffers));
  if (learned && learned->payload_type != source.payload_type)
    return std::unexpected(std::string(kLearnedTypeDiffers));
  return {};
}

}  // namespace rtc
