// The software analysis model's entries: per source, whether it is analysed and still open, the
// instance and generations it is bound to, and the publication its checker observations go to.
// The capture side looks an entry up when a publication stamp arrives and again when the
// checker's observation of that stamp comes back; only an observation of the same publication,
// fresh and newer than the last one applied, changes it. Runs under the owner of the model.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/detector.hpp"

namespace model {

// What a source's analysis publishes from its checker's observations.
struct AnalysisPublication {
  std::uint64_t epoch = 0;
  std::uint64_t applied = 0;
  std::optional<std::uint64_t> stamp_ns;        // of the last applied observation
  std::optional<std::uint64_t> observation_ns;  // of the last applied observation
  std::vector<Event> rows;                      // of the last applied observation
};

struct SoftwareAnalysisEntry {
  bool analysed = false;
  bool closed = false;
  bool retired = false;
  std::string instance_key;
  std::array<std::uint64_t, 2> generation{};
  std::shared_ptr<AnalysisPublication> publication;  // none: the source does not publish
  std::optional<std::uint64_t> last_stamp_ns;        // of the last applied observation
};

// Keyed by source identifier, ordered by byte comparison.
using SoftwareAnalysisModel = std::map<std::string, SoftwareAnalysisEntry>;

// Applies a checker observation (its rows, the stamp's time and the observation's time) to the
// entry's publication; the caller has checked that it belongs there.
inline void apply_publication_observation(SoftwareAnalysisEntry& entry, std::vector<Event> rows,
                                          std::uint64_t stamp_ns, std::uint64_t observation_ns) {
  entry.last_stamp_ns = stamp_ns;
  if (!entry.publication) return;
  AnalysisPublication& p = *entry.publication;
  if (p.applied != std::numeric_limits<std::uint64_t>::max()) ++p.applied;
  p.stamp_ns = stamp_ns;
  p.observation_ns = observation_ns;
  p.rows = std::move(rows);
}

}  // namespace model
