// Audio-quality settings check. A selection may hold tens of thousands of entries within the
// document bound, so identifiers are looked up in hash sets, never pairwise.
#include "model/read_audio_quality.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"
#include "common/ids.hpp"

namespace model {
namespace {

constexpr std::string_view kInvalidSelection =
    "analysis source selection must contain unique configured IDs";
constexpr std::string_view kInvalidThreshold = "invalid live-analysis threshold";
constexpr std::string_view kInvalidHysteresis = "invalid loudness hysteresis or analysis hold";
constexpr std::string_view kUnknownSource = "live analysis selection references unknown source";

using common::text_failure;

bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

std::expected<void, std::string> validate_analysis_settings(const config::AudioQualityConfig& s) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : s.source_ids)
    if (!common::is_valid_source_id(id) || !seen.insert(id).second)
      return text_failure(kInvalidSelection);
  if (!within(s.loudness_low_lufs, -70.0, 0.0) || !within(s.loudness_high_lufs, -70.0, 0.0) ||
      !within(s.true_peak_dbtp, -20.0, 6.0) || !within(s.imbalance_db, 1.0, 60.0) ||
      !within(s.phase_correlation, -1.0, 0.0) || !within(s.floor_dbfs, -120.0, -20.0))
    return text_failure(kInvalidThreshold);
  if (!(s.loudness_low_lufs < s.loudness_high_lufs) || s.raise_ms < 1000 || s.raise_ms > 600000 ||
      s.clear_ms < 1000 || s.clear_ms > 600000)
    return text_failure(kInvalidHysteresis);
  return {};
}

std::expected<void, std::string> validate_live_analysis_selection(
    const config::AudioQualityConfig& settings, std::span<const config::SourceConfig> sources,
    std::span<const config::HttpAudioSourceConfig> http_sources) {
  if (auto r = validate_analysis_settings(settings); !r) return r;
  if (settings.source_ids.empty()) return {};
  std::unordered_set<std::string_view> configured;
  for (const auto& source : sources) configured.insert(source.source_id);
  for (const auto& source : http_sources) configured.insert(source.source_id);
  for (const std::string& id : settings.source_ids)
    if (!configured.contains(id)) return text_failure(kUnknownSource);
  return {};
}

}  // namespace model
