// The source snapshot. The retired marks are collected once, read before and after the build,
// and the document is built at most twice.
#include "model/snapshot.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record.hpp"
#include "config/thresholds.hpp"
#include "fleet/diagnostics.hpp"
#include "model/native_status.hpp"
#include "model/software_record.hpp"
#include "model/view.hpp"
#include "model/walk.hpp"
#include "notifications/event.hpp"
#include "store/thresholds.hpp"

namespace model {
namespace {

using nlohmann::json;

// What the operator API's state document replaces with its clock status.
json clock_placeholder() {
  return {{"state", "unavailable"}, {"supported", false}, {"valid", false}};
}

// The row of an external source whose row writer is not given: it cannot say more.
json unavailable_external_row(std::string_view source_id) {
  return {{"event_prefix", 0},   {"observed_monotonic_ns", nullptr}, {"publication_order", nullptr},
          {"sequence", nullptr}, {"source_id", source_id},           {"status", "unavailable"}};
}

}  // namespace

bool software_observation_current(const SoftwareSource& source, std::uint64_t now) {
  return mark_within(source.observation_ns, now, kObservationFreshNs);
}

json write_software_source_status(const SoftwareSource& source, std::uint64_t now) {
  // The snapshot shows exactly the record the runtime-state document persists.
  return software_source_state_to_value(persisted_software_source(source, now));
}

std::optional<json> next_native_source_status(const StatusModel& model, std::string_view source_id,
                                              std::uint64_t now,
                                              const clock_reference::PtpAssessment* ptp) {
  const std::optional<SourceView> view = fleet::find_local_definition(model, source_id);
  if (!view) return std::nullopt;
  if (!view->external()) return write_native_source_status(*view, now, ptp);
  if (view->retired()) return write_native_source_status(view->retired_presentation(), now, ptp);
  json document = write_native_source_status(*view, now, ptp);
  if (view->retired()) return write_native_source_status(view->retired_presentation(), now, ptp);
  return document;
}

json build_source_snapshot(const StatusModel& model, std::uint64_t now,
                           const SnapshotInputs& inputs) {
  json sources = json::array();
  for (const std::string& id : model.native_source_order) {
    if (std::optional<json> document = next_native_source_status(model, id, now, inputs.ptp))
      sources.push_back(std::move(*document));
  }
  json software = json::array();
  for (const auto& [id, source] : model.software_sources)
    software.push_back(write_software_source_status(source, now));
  json snapshot = {{"clock", clock_placeholder()},
                   {"monotonic_ns", now},
                   {"software_sources", std::move(software)},
                   {"sources", std::move(sources)}};
  if (model.external_native_enabled) {
    json rows = json::array();
    for (const std::string& id : model.native_source_order) {
      auto it = model.external_native_sources.find(id);
      if (it == model.external_native_sources.end()) continue;
      rows.push_back(inputs.external_native_row ? inputs.external_native_row(id, it->second)
                                                : unavailable_external_row(id));
    }
    snapshot["external_native"] = {{"mode", true}, {"sources", std::move(rows)}};
  }
  return snapshot;
}

json snapshot_sources(const StatusModel& model, std::uint64_t now, const SnapshotInputs& inputs) {
  return fleet::with_stable_retirements(model,
                                        [&] { return build_source_snapshot(model, now, inputs); });
}

json snapshot_sources_now(const StatusModel& model, std::uint64_t now) {
  return snapshot_sources(model, now, SnapshotInputs{});
}

}  // namespace model
