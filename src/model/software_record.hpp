// The persisted record of one software (HTTP audio) source: its declared identity, the digest
// of its declaration, what was last observed of its stream, its thresholds, live-analysis
// policy and alarm rows, as the runtime-state document keeps it so that a restarted server can
// restore the source's alarms and drop records the configuration no longer matches. Taken from
// the model under its lock; afterwards a plain value owned by its taker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/http_source.hpp"
#include "model/status.hpp"
#include "store/event_context.hpp"

namespace model {

struct PersistedSoftwareSource {
  std::string source_id;
  std::string label;
  config::HttpAudioKind kind = config::HttpAudioKind::HttpOggOpus;
  config::HttpAudioProfile profile = config::HttpAudioProfile::Stereo48k20msV1;
  std::string source_definition_sha256;
  std::optional<store::SoftwareEventContext> observed_identity;
  bool observation_valid = false;
  std::uint64_t quality_repeat_period_ms = kDefaultRepeatPeriodMs;
  std::vector<ChannelThresholds> thresholds;  // one per channel
  LiveAnalysisSettings quality_policy;
  nlohmann::json alarms = nlohmann::json::array();  // the alarm rows at the time it was taken
};

// The record of a source at `now`: its observation counts as valid when at most 500 ms old.
PersistedSoftwareSource persisted_software_source(const SoftwareSource& source, std::uint64_t now);

// The object value of the record (members then in ascending byte order of their names):
// "source_id", "label", "kind", "profile", "source_definition_sha256", "observed_identity"
// (null when nothing was observed), "observation_valid", "quality_repeat_period_ms",
// "thresholds", "quality_policy" (without "standard") and "alarms".
nlohmann::json software_source_state_to_value(PersistedSoftwareSource record);

}  // namespace model
