// The local definition map. The permanently clear flag stands in for the retirement flag of an
// external view whose entry exposes none or has no current binding, so every external view has
// a mark to read.
#include "fleet/diagnostics.hpp"

#include <algorithm>

#include "common/ids.hpp"

namespace fleet {
namespace {

const std::atomic<bool> kNeverRetired{false};

// The freshness windows of local PCM.
constexpr std::uint64_t kLocalTelemetryFreshNs = 3'000'000'000;
constexpr std::uint64_t kLocalObservationFreshNs = 500'000'000;

// The view's PCM identity when it is valid: the engine run a view still shows, 32 lower-case
// hex digits, with an epoch.
std::optional<LocalPcmIdentity> valid_pcm_identity(const model::SourceView& view) {
  const auto engine_run = view.engine_run();
  const auto& epoch = view.definition().pcm_epoch;
  if (!engine_run || !epoch || !common::is_lower_hex_32(*engine_run)) return std::nullopt;
  return LocalPcmIdentity{std::string(*engine_run), *epoch};
}

// Enabled, with a clear retirement flag (a native view has none).
bool enabled_and_unretired(const model::SourceView& view) {
  return view.config().enabled && !view.retired();
}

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

std::vector<model::SourceView> local_definition_entries(const model::StatusModel& model) {
  std::vector<model::SourceView> views;
  views.reserve(model.native_sources.size() + model.external_native_sources.size());
  for (const auto& [id, entry] : model.native_sources)
    views.push_back(model::SourceView{.source_id = id, .entry = &entry});
  for (const auto& [id, entry] : model.external_native_sources)
    views.push_back(external_native_definition(id, entry));
  return views;
}

std::optional<LocalPcmIdentity> read_local_definition_once(const model::StatusModel& model,
                                                           std::string_view source_id) {
  const auto view = find_local_definition(model, source_id);
  if (!view || !enabled_and_unretired(*view)) return std::nullopt;
  return valid_pcm_identity(*view);
}

std::optional<LocalPcmIdentity> read_local_definition(const model::StatusModel& model,
                                                      std::string_view source_id) {
  return with_stable_retirements(model,
                                 [&] { return read_local_definition_once(model, source_id); });
}

bool local_pcm_is_current(const model::StatusModel& model, std::string_view source_id,
                          std::uint64_t now) {
  const auto view = find_local_definition(model, source_id);
  if (!view || !view->decoded()) return false;
  const auto telemetry = view->telemetry_mark();
  if (!telemetry || *telemetry > now || view->retired()) return false;
  if (now - *telemetry > kLocalTelemetryFreshNs) return false;
  if (view->stale()) return false;
  if (!model::mark_within(view->packet_mark(), now, kLocalObservationFreshNs)) return false;
  if (!model::mark_within(view->pcm_mark(), now, kLocalObservationFreshNs)) return false;
  return std::ranges::all_of(view->channel_meters(),
                             [](const model::ChannelMeter& meter) { return meter.fresh; });
}

bool evaluate_local_definitions(const model::StatusModel& model, std::string_view source_id,
                                std::uint64_t now) {
  return with_stable_retirements(model,
                                 [&] { return local_pcm_is_current(model, source_id, now); });
}

bool local_definition_matches(const model::StatusModel& model, std::string_view source_id,
                              std::string_view engine_run, std::uint64_t pcm_epoch) {
  return with_stable_retirements(model, [&] {
    const auto view = find_local_definition(model, source_id);
    if (!view || !enabled_and_unretired(*view)) return false;
    const auto identity = valid_pcm_identity(*view);
    return identity && identity->engine_run == engine_run && identity->pcm_epoch == pcm_epoch;
  });
}

}  // namespace fleet
