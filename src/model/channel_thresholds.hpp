// Channel threshold changes of a native source: the new thresholds of a group of channels are
// validated, stored, and every affected silence and near-full-scale detector is interrupted,
// restarted, enabled or disabled, so that no hold measured under the old thresholds completes
// under the new ones. Also the source-level event. Runs under the owner of the status model;
// every refusal is returned before anything changes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/status.hpp"

namespace model {

// Every member equal, floating point by value.
bool channel_thresholds_equal(const ChannelThresholds& a, const ChannelThresholds& b);

// An event of the source as a whole: no alarm, channel or programme; state "unknown".
Event build_source_event(const NativeSourceModel& source, std::string_view kind,
                         std::uint64_t monotonic_ns, std::string_view message);

// Applies thresholds to the named one-based channels of a native source; returns the events
// (per channel the silence then the near-full-scale ones, the summary last) or the refusal.
std::expected<std::vector<Event>, std::string> update_channel_thresholds(
    StatusModel& model, std::string_view source_id, std::span<const std::uint64_t> channel_ids,
    const ChannelThresholds& thresholds, std::uint64_t monotonic_ns);

}  // namespace model
