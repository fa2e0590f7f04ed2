// Detector threshold check.
#include "model/software_thresholds.hpp"

#include <cmath>

namespace model {
namespace {

constexpr std::string_view kInvalidLevel = "thresholds must be finite dBFS in -160..=0";
constexpr std::string_view kSilenceOrder =
    "silence clear threshold must exceed its raise threshold";
constexpr std::string_view kInvalidHold = "audio holds must be between 100 ms and one day";

constexpr std::uint64_t kMinHoldNs = 100'000'000;
constexpr std::uint64_t kMaxHoldNs = 86'400'000'000'000;

bool level_valid(double dbfs) {
  return std::isfinite(dbfs) && dbfs >= -160.0 && dbfs <= 0.0;
}

bool hold_valid(std::uint64_t ns) {
  return ns >= kMinHoldNs && ns <= kMaxHoldNs;
}

}  // namespace

std::expected<void, std::string> validate_detector_thresholds(const config::DetectorThresholds& t) {
  if (!level_valid(t.silence_raise_dbfs) || !level_valid(t.silence_clear_dbfs) ||
      !level_valid(t.near_full_scale_dbfs))
    return std::unexpected(std::string(kInvalidLevel));
  if (!(t.silence_raise_dbfs < t.silence_clear_dbfs))
    return std::unexpected(std::string(kSilenceOrder));
  if (!hold_valid(t.silence_raise_ns) || !hold_valid(t.silence_clear_ns) ||
      !hold_valid(t.near_full_scale_raise_ns) || !hold_valid(t.near_full_scale_clear_ns))
    return std::unexpected(std::string(kInvalidHold));
  return {};
}

}  // namespace model
