// Live-analysis detectors and the settings that switch them: the enabling rule of each of the
// seven kinds for a source and for a programme, a source's view of the settings, the takeover
// of new settings by one source (which restarts its raised occurrences when its view changed),
// the whole-model reconciliation that creates, enables, disables and retires detectors and
// programme records, and the applicability test other lookups share. Runs under the owner of
// the status model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/status.hpp"

namespace model {

// Every field equal, floating point by value, the source lists in order.
bool live_settings_equal(const LiveAnalysisSettings& a, const LiveAnalysisSettings& b);

// The rule for one source-scope detector of a source with `channels` channels; `layout_declared`
// tells whether the source declares a loudness layout.
bool live_detector_enabled(const LiveAnalysisSettings& settings, AlarmKind kind,
                           std::uint64_t channels, bool layout_declared);

// The rule for one detector of a programme: loudness on its switch alone, the channel kinds
// only for a programme of exactly two channels.
bool programme_detector_enabled(const LiveAnalysisSettings& settings, AlarmKind kind,
                                const common::ProgrammeIdentity& programme);

// A copy in which "enabled" holds only when the settings are enabled and select the source,
// and the source list is empty.
LiveAnalysisSettings settings_for_source(const LiveAnalysisSettings& settings,
                                         std::string_view source_id);

// Takes new settings over for one source; when the source's view of them changed, every
// live-analysis and programme detector's occurrence is restarted (raised ones draw anew), with
// no change of state and no event.
void apply_source_settings(NativeSourceModel& source, const LiveAnalysisSettings& settings);

// The seven disabled detectors of a programme of a source, named by their programme references.
ProgrammeDetectors new_programme_detectors(const common::ProgrammeDefinition& programme,
                                           std::string_view source_id,
                                           std::uint64_t source_channels,
                                           std::shared_ptr<OccurrenceCounter> counter);

// The seven disabled source-scope detectors of a source.
std::vector<AlarmDetector> new_live_detectors(std::string_view source_id,
                                              const std::shared_ptr<OccurrenceCounter>& counter);

// In the model's source order: the enabled, decoded sources the settings select.
std::vector<std::string> eligible_live_sources(const StatusModel& model,
                                               const LiveAnalysisSettings& settings);

// The whole-model pass; returns its events in the order produced.
std::vector<Event> reconcile_live_analysis(StatusModel& model, const LiveAnalysisSettings& settings,
                                           std::uint64_t monotonic_ns);

// Whether a detector of a native source still applies under its configuration and applied
// settings: a programme detector's programme must still be configured as it is, and a
// live-analysis detector needs an enabled, decoded, selected source whose settings enable it.
bool detector_applies(const NativeSourceModel& source, const AlarmDetector& detector);

// Adds a source record under its ID and appends the ID to the model's source order.
void add_native_source(StatusModel& model, NativeSourceModel source);

}  // namespace model
