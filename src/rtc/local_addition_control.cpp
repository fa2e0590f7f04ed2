// Exact additions and closes compare in order on purpose: a reordered survivor changes the
// source placement the running capture was admitted with, so it is a change of its own.
#include "rtc/local_addition_control.hpp"

#include <algorithm>

#include "config/sdp_binding.hpp"
#include "model/adoption.hpp"

namespace rtc::local_addition_control {
namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool globals_equal(const config::EditableConfig& a, const config::EditableConfig& b) {
  return a.node_purpose == b.node_purpose && a.version == b.version &&
         a.http_audio_sources == b.http_audio_sources;
}

std::size_t count_id(const config::EditableConfig& c, std::string_view id) {
  return static_cast<std::size_t>(
      std::count_if(c.sources.begin(), c.sources.end(),
                    [&](const config::SourceConfig& s) { return s.source_id == id; }));
}

const config::SourceConfig* find_id(const config::EditableConfig& c, std::string_view id) {
  for (const config::SourceConfig& s : c.sources)
    if (s.source_id == id) return &s;
  return nullptr;
}

}  // namespace

bool survivors_equal(const config::EditableConfig& with, const config::EditableConfig& without,
                     std::string_view id) {
  std::size_t j = 0;
  for (const config::SourceConfig& s : with.sources) {
    if (s.source_id == id) continue;
    if (j >= without.sources.size() || !config::source_config_equals(s, without.sources[j]))
      return false;
    ++j;
  }
  return j == without.sources.size();
}

bool thresholds_equal_without(const config::EditableConfig& with,
                              const config::EditableConfig& without, std::string_view id) {
  std::size_t j = 0;
  for (const config::ThresholdGroup& g : with.thresholds) {
    if (g.source_id == id) continue;
    if (j >= without.thresholds.size() || !(g == without.thresholds[j])) return false;
    ++j;
  }
  return j == without.thresholds.size();
}

std::expected<config::SourceConfig, std::string> check_exact_addition(
    const config::EditableConfig& old_config, const config::EditableConfig& new_config,
    std::string_view id) {
  // 1 - 6.
  if (!globals_equal(old_config, new_config) ||
      !(old_config.audio_quality == new_config.audio_quality) || count_id(old_config, id) != 0 ||
      count_id(new_config, id) != 1 ||
      new_config.sources.size() != old_config.sources.size() + 1 ||
      !survivors_equal(new_config, old_config, id) ||
      !thresholds_equal_without(new_config, old_config, id))
    return refuse(kAdditionNotExact);
  const config::SourceConfig& added = *find_id(new_config, id);
  // 7.
  if (auto clocks = config::validate_source_clock_metadata(added); !clocks)
    return std::unexpected(std::move(clocks.error()));
  // 8.
  if (!added.enabled) return refuse(kAdditionNotEnabled);
  return added;
}

std::expected<void, std::string> check_exact_close(const config::EditableConfig& old_config,
                                                   const config::EditableConfig& new_config,
                                                   std::string_view id) {
  if (!globals_equal(old_config, new_config) || count_id(old_config, id) != 1 ||
      count_id(new_config, id) != 0 ||
      old_config.sources.size() != new_config.sources.size() + 1 ||
      !survivors_equal(old_config, new_config, id) ||
      !thresholds_equal_without(old_config, new_config, id) ||
      !(model::without_source_entries(old_config.audio_quality, id) == new_config.audio_quality))
    return refuse(kCloseNotExact);
  return {};
}

std::expected<RouteChange, std::string> classify_private_route_change(
    const config::EditableConfig& old_config, const config::EditableConfig& new_config) {
  for (const config::SourceConfig& s : new_config.sources) {
    if (find_id(old_config, s.source_id)) continue;
    auto added = check_exact_addition(old_config, new_config, s.source_id);
    if (!added) return std::unexpected(std::move(added.error()));
    return Addition{s.source_id};
  }
  for (const config::SourceConfig& s : old_config.sources) {
    if (find_id(new_config, s.source_id)) continue;
    if (!s.enabled) return refuse(kDisabledRemoval);
    auto closed = check_exact_close(old_config, new_config, s.source_id);
    if (!closed) return std::unexpected(std::move(closed.error()));
    return Removal{s.source_id};
  }
  return refuse(kNoSingleChange);
}

std::expected<void, std::string> check_terminal_intake_save(TerminalIntakeParent& parent,
                                                            const config::AppliedConfigRef& saved,
                                                            std::uint64_t now_ns) {
  // 1.
  if (parent.terminal_phase != kTerminalIntakePhase || !parent.observation_cutoff_ns ||
      *parent.observation_cutoff_ns <= now_ns)
    return refuse(kIntakeEnded);
  if (!saved) return refuse(kIntakeRevisionInvalid);
  // 2.
  if (parent.applied && saved->revision == parent.applied->revision &&
      config::editable_config_equals(saved->config, parent.applied->config))
    return {};
  // 3.
  if (parent.in_flight_desired && saved == parent.in_flight_desired) return {};
  // 5.
  if (parent.close_desired) {
    if (saved->revision == parent.close_desired->revision &&
        config::editable_config_equals(saved->config, parent.close_desired->config))
      return {};
    return refuse(kIntakeDesiredDiffers);
  }
  // 4.
  if (saved == parent.current_saved && !parent.capture_stop_pending) return {};
  if (parent.in_flight_desired || parent.capture_stop_pending) return refuse(kIntakeDesiredDiffers);
  if (parent.observed_saved && parent.observed_saved != saved) return refuse(kIntakeObservedChanged);
  if (parent.applied && saved->revision > parent.applied->revision) {
    for (const config::SourceConfig& s : saved->config.sources) {
      if (find_id(parent.applied->config, s.source_id)) continue;
      auto added = check_exact_addition(parent.applied->config, saved->config, s.source_id);
      if (!added) return std::unexpected(std::move(added.error()));
      parent.observed_saved = saved;
      return {};
    }
    return refuse(kIntakeNotAddition);
  }
  return refuse(kIntakeRevisionInvalid);
}

}  // namespace rtc::local_addition_control
