// The local definition map. The permanently clear flag stands in for the retirement flag of an
// external view whose entry exposes none or has no current binding, so every external view has
// a mark to read.
#include "fleet/diagnostics.hpp"

#include <algorithm>

namespace fleet {
namespace {

const std::atomic<bool> kNeverRetired{false};

// What a definition-less entry is viewed through: no configuration, no live members.
const model::NativeSourceModel& empty_definition() {
  static const model::NativeSourceModel definition;
  return definition;
}

}  // namespace

model::SourceView external_native_definition(std::string_view source_id,
                                             const model::ExternalNativeEntry& entry) {
  const model::NativeSourceModel* chosen = entry.preferred  ? &*entry.preferred
                                           : entry.fallback ? &*entry.fallback
                                                            : nullptr;
  model::SourceView view{.source_id = source_id,
                         .entry = chosen ? chosen : &empty_definition(),
                         .current_alarm_ids = &entry.current_alarm_ids};
  view.retired_mark = entry.retirement_flag && entry.binding_engine_run
                          ? entry.retirement_flag.get()
                          : &kNeverRetired;
  const bool bound = chosen != nullptr && entry.retirement_flag &&
                     !entry.retirement_flag->load(std::memory_order_acquire) && !entry.retired;
  return bound ? view : view.retired_presentation();
}

std::optional<model::SourceView> find_local_definition(const model::StatusModel& model,
                                                       std::string_view source_id) {
  if (auto it = model.native_sources.find(std::string(source_id));
      it != model.native_sources.end()) {
    return model::SourceView{.source_id = it->first, .entry = &it->second};
  }
  if (auto it = model.external_native_sources.find(std::string(source_id));
      it != model.external_native_sources.end()) {
    return external_native_definition(it->first, it->second);
  }
  return std::nullopt;
}

RetirementMarks::RetirementMarks(const model::StatusModel& model) {
  for (const auto& [id, entry] : model.external_native_sources) {
    const std::atomic<bool>* flag = entry.retirement_flag.get();
    if (flag == nullptr) continue;
    if (std::ranges::any_of(marks_, [&](const auto& m) { return m.first == flag; })) continue;
    marks_.emplace_back(flag, flag->load(std::memory_order_acquire));
  }
}

bool RetirementMarks::newly_set() const {
  return std::ranges::any_of(
      marks_, [](const auto& m) { return !m.second && m.first->load(std::memory_order_acquire); });
}

}  // namespace fleet
