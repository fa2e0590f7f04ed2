// The source snapshot: every source of the node with its current status, computed on demand
// from the locked status model. Native sources come in configured order (each its status
// document), software sources in ID byte order, and, in external native mode, the rows of the
// sources the capture runtime owns. A source whose owner retires it while the snapshot is
// built is shown in its retired presentation: the snapshot is built again, at most once, when
// a retired mark went from clear to set during the build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "clock_reference/checks.hpp"
#include "model/status.hpp"

namespace model {

// The row of one external native source of the "external_native" section.
using ExternalNativeRow =
    std::function<nlohmann::json(std::string_view source_id, const ExternalNativeEntry& entry)>;

struct SnapshotInputs {
  const clock_reference::PtpAssessment* ptp = nullptr;  // handed on to every native document
  // The recording runtime's row writer; without one every row reads "unavailable".
  ExternalNativeRow external_native_row;
};

// The document with the retirement check.
nlohmann::json snapshot_sources(const StatusModel& model, std::uint64_t now,
                                const SnapshotInputs& inputs);
// Without a PTP assessment; the "clock" placeholder stays.
nlohmann::json snapshot_sources_now(const StatusModel& model, std::uint64_t now);
// One building pass.
nlohmann::json build_source_snapshot(const StatusModel& model, std::uint64_t now,
                                     const SnapshotInputs& inputs);

// The status document of one native source ID of the snapshot: none when neither native map
// holds it; the retired presentation when its retired mark is set before or during the build.
std::optional<nlohmann::json> next_native_source_status(const StatusModel& model,
                                                        std::string_view source_id,
                                                        std::uint64_t now,
                                                        const clock_reference::PtpAssessment* ptp);

// The document of one software source.
nlohmann::json write_software_source_status(const SoftwareSource& source, std::uint64_t now);

// The software source's observation is at most 500 ms old and not after now.
bool software_observation_current(const SoftwareSource& source, std::uint64_t now);

}  // namespace model
