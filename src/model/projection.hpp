// The node status projection: the bounded summary of the status model that a node reports to
// its fleet controller on every status tick. At most 16 source rows and 32 alarm rows, the most
// important first (what survives when the payload must be trimmed), twelve totals over every
// source, and the true numbers of sources and alarms so the controller sees what was left out.
// One pass over the locked model; nothing in it changes. Callers that must see retirements
// made during the pass run it under fleet::with_stable_retirements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "clock_reference/observe.hpp"
#include "model/status.hpp"
#include "model/view.hpp"
#include "store/node_report.hpp"

namespace model {

// Most source rows a status payload carries.
inline constexpr std::size_t kStatusSourceRows = 16;

struct NodeStatusProjection {
  std::vector<store::Source> sources;  // importance order, at most 16
  std::vector<store::Alarm> alarms;    // importance order, at most 32
  store::Totals totals;
  std::uint32_t sources_total = 0;  // sources walked, saturating
  std::uint32_t alarms_total = 0;   // detectors of the walked sources, saturating
};

// The analysis quality of a native source as the status context of this tick reports it.
using AnalysisQualityLookup = std::function<store::PcmQuality(std::string_view source_id)>;

// One walked source that may get rows: native with its view and its quality once looked up,
// or software.
struct StatusCandidate {
  std::optional<SourceView> native;
  std::optional<store::PcmQuality> quality;
  const SoftwareSource* software = nullptr;
};

// (class, software flag, source ID): class 0 with an active detector, 1 when a native source's
// state is "lost", "unknown" or "degraded" or a software source's observation is not current,
// 2 otherwise; native before software; IDs as unsigned bytes.
struct StatusRankKey {
  std::uint8_t rank_class = 2;
  std::uint8_t software = 0;
  std::string_view source_id;

  auto operator<=>(const StatusRankKey&) const = default;
};

StatusRankKey status_rank_key(const StatusCandidate& candidate, std::uint64_t now);

// a + b, held at the 32-bit maximum.
std::uint32_t saturating_add_u32(std::uint32_t a, std::uint64_t b);

NodeStatusProjection project_node_status(const StatusModel& model, std::string_view node_identity,
                                         std::uint64_t now,
                                         const clock_reference::ClockContext& clock,
                                         const AnalysisQualityLookup& quality);

// Appends the software source's row and pushes one alarm row per detector.
void project_software_source(const SoftwareSource& source, std::string_view node_identity,
                             std::uint64_t now, NodeStatusProjection& projection);

// Adds the software source to the totals.
void count_software_totals(const SoftwareSource& source, std::uint64_t now, store::Totals& totals);

}  // namespace model
