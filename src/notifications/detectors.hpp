// The alarm set a source is built with: for a native source its per-channel silence and
// near-full-scale detectors, its leg-loss and stream-loss detectors and per-channel default
// thresholds and meters, every alarm ID formed once when the detector is made; and the channel
// pair appended to an existing list. Pure constructors; the occurrence counter handed in is
// shared by every detector they build.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "config/source.hpp"
#include "model/status.hpp"

namespace notifications {

// The native source record of a configured source with its detectors. Channel detectors start
// inactive when the source is enabled and decoded, the stream detector when it is enabled, the
// leg detectors when it is enabled and has a second leg; every other detector starts disabled.
model::NativeSourceModel build_native_detectors(const config::SourceConfig& source,
                                                std::shared_ptr<model::OccurrenceCounter> counter);

// Appends the "silence" and then the "near_full_scale" detector of one channel, both disabled.
void append_channel_detectors(std::vector<model::AlarmDetector>& detectors,
                              std::string_view source_id,
                              std::shared_ptr<model::OccurrenceCounter> counter,
                              std::uint64_t channel);

}  // namespace notifications
