// Live-analysis settings and reconciliation. Every event of the reconciliation pass is built
// directly (not through set_detector_state): enabling draws no occurrence; only a reconciled
// pending_clear detector and a changed source view draw.
#include "model/live_settings.hpp"

#include <algorithm>
#include <set>

#include "programme/identity.hpp"

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kLiveEnabled = "live analysis detector enabled";
constexpr std::string_view kLiveReconciled = "live analysis configuration reconciled";
constexpr std::string_view kLiveDisabled = "live analysis detector disabled or unselected";
constexpr std::string_view kProgrammeEnabled = "programme detector enabled";
constexpr std::string_view kProgrammeReconciled = "programme analysis configuration reconciled";
constexpr std::string_view kProgrammeDisabled = "programme detector disabled or unselected";
constexpr std::string_view kProgrammeChanged =
    "programme definition changed administratively; no measured recovery";
constexpr std::string_view kProgrammeRemoved =
    "programme removed administratively; no measured recovery";

struct ReconcileTexts {
  std::string_view enabled;
  std::string_view reconciled;
  std::string_view disabled;
};
constexpr ReconcileTexts kSourceTexts{kLiveEnabled, kLiveReconciled, kLiveDisabled};
constexpr ReconcileTexts kProgrammeTexts{kProgrammeEnabled, kProgrammeReconciled,
                                         kProgrammeDisabled};

bool selects(const LiveAnalysisSettings& settings, std::string_view source_id) {
  return settings.source_ids.empty() ||
         std::ranges::find(settings.source_ids, source_id) != settings.source_ids.end();
}

// One detector of the pass: enabled detectors come out inactive or active with no hold and
// unobserved; others are retired.
void reconcile_live_detector(AlarmDetector& d, bool enabled, std::string_view source_id,
                             std::uint64_t now, const ReconcileTexts& texts,
                             std::vector<Event>& events) {
  if (!enabled) {
    retire_detector(d, source_id, now, texts.disabled, events);
    return;
  }
  const std::string_view kind = alarm_kind_text(d.kind);
  if (d.state == DetectorState::Disabled) {
    d.state = DetectorState::Inactive;
    d.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::None);
    d.acknowledged = false;
    events.push_back(
        build_alarm_event(d, source_id, kind, DetectorState::Disabled, now, texts.enabled));
  }
  d.hold_started_at.reset();
  d.hold_valid_ns = 0;
  d.observed = false;
  if (d.state == DetectorState::PendingRaise) {
    d.state = DetectorState::Inactive;
    d.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::None);
    d.acknowledged = false;
    events.push_back(
        build_alarm_event(d, source_id, kind, DetectorState::PendingRaise, now, texts.reconciled));
  } else if (d.state == DetectorState::PendingClear) {
    d.state = DetectorState::Active;
    using Form = AlarmOccurrence::Form;
    const Form form = d.occurrence.form;
    if (form == Form::Unknown || form == Form::None || form == Form::Retired) draw_occurrence(d);
    events.push_back(
        build_alarm_event(d, source_id, kind, DetectorState::PendingClear, now, texts.reconciled));
  }
}

void reset_repeated_content(RepeatedContentState& state) {
  state.epoch_identity.reset();
  state.window_index = 0;
  state.candidate_frames = 0;
}

}  // namespace

bool live_settings_equal(const LiveAnalysisSettings& a, const LiveAnalysisSettings& b) {
  return a.enabled == b.enabled && a.standard == b.standard && a.source_ids == b.source_ids &&
         a.loops_enabled == b.loops_enabled && a.alarms_enabled == b.alarms_enabled &&
         a.loudness_alarms_enabled == b.loudness_alarms_enabled &&
         a.peak_alarms_enabled == b.peak_alarms_enabled &&
         a.channel_alarms_enabled == b.channel_alarms_enabled &&
         a.repeat_alarms_enabled == b.repeat_alarms_enabled &&
         a.loudness_low_lufs == b.loudness_low_lufs &&
         a.loudness_high_lufs == b.loudness_high_lufs && a.true_peak_dbtp == b.true_peak_dbtp &&
         a.imbalance_db == b.imbalance_db && a.phase_correlation == b.phase_correlation &&
         a.raise_ms == b.raise_ms && a.clear_ms == b.clear_ms && a.floor_dbfs == b.floor_dbfs;
}

bool live_detector_enabled(const LiveAnalysisSettings& settings, AlarmKind kind,
                           std::uint64_t channels, bool layout_declared) {
  if (!settings.enabled || !settings.alarms_enabled) return false;
  switch (kind) {
    case AlarmKind::TruePeak:
      return settings.peak_alarms_enabled;
    case AlarmKind::LoudnessLow:
    case AlarmKind::LoudnessHigh:
      return settings.loudness_alarms_enabled &&
             (channels == 1 || channels == 2 || layout_declared);
    case AlarmKind::RepeatedAudio:
      return settings.loops_enabled && settings.repeat_alarms_enabled;
    case AlarmKind::PhaseInversion:
    case AlarmKind::MissingChannel:
    case AlarmKind::ChannelImbalance:
      return channels == 2 && settings.channel_alarms_enabled;
    default:
      return false;
  }
}

bool programme_detector_enabled(const LiveAnalysisSettings& settings, AlarmKind kind,
                                const common::ProgrammeIdentity& programme) {
  // A programme always declares a layout, so its loudness detectors need only their switch.
  return live_detector_enabled(settings, kind, programme.channels.size(), true);
}

LiveAnalysisSettings settings_for_source(const LiveAnalysisSettings& settings,
                                         std::string_view source_id) {
  LiveAnalysisSettings view = settings;
  view.enabled = settings.enabled && selects(settings, source_id);
  view.source_ids.clear();
  return view;
}

void apply_source_settings(NativeSourceModel& source, const LiveAnalysisSettings& settings) {
  if (source.applied_settings && live_settings_equal(*source.applied_settings, settings)) return;
  if (source.applied_settings &&
      !live_settings_equal(settings_for_source(*source.applied_settings, source.source_id),
                           settings_for_source(settings, source.source_id))) {
    for (AlarmDetector& d : source.live_analysis_detectors) restart_occurrence(d);
    for (auto& [id, record] : source.programmes) {
      for (AlarmDetector& d : record.detectors) restart_occurrence(d);
    }
  }
  source.applied_settings = settings;
}

ProgrammeDetectors new_programme_detectors(const common::ProgrammeDefinition& programme,
                                           std::string_view source_id,
                                           std::uint64_t source_channels,
                                           std::shared_ptr<OccurrenceCounter> counter) {
  ProgrammeDetectors record;
  record.programme = programme::physical_programme(programme, source_channels);
  record.detectors.reserve(kLiveAnalysisKinds.size());
  for (AlarmKind kind : kLiveAnalysisKinds) {
    AlarmDetector d = new_detector(
        programme::programme_reference(record.programme, source_id, alarm_kind_text(kind)), kind,
        std::nullopt, DetectorState::Disabled, counter);
    d.programme = record.programme;
    record.detectors.push_back(std::move(d));
  }
  return record;
}

std::vector<AlarmDetector> new_live_detectors(std::string_view source_id,
                                              const std::shared_ptr<OccurrenceCounter>& counter) {
  std::vector<AlarmDetector> detectors;
  detectors.reserve(kLiveAnalysisKinds.size());
  for (AlarmKind kind : kLiveAnalysisKinds) {
    detectors.push_back(new_detector(source_alarm_id(source_id, kind), kind, std::nullopt,
                                     DetectorState::Disabled, counter));
  }
  return detectors;
}

std::vector<std::string> eligible_live_sources(const StatusModel& model,
                                               const LiveAnalysisSettings& settings) {
  std::vector<std::string> ids;
  for (const std::string& id : model.native_source_order) {
    auto it = model.native_sources.find(id);
    if (it == model.native_sources.end()) continue;
    const NativeSourceModel& source = it->second;
    if (source.config.enabled && source.decoded && selects(settings, id)) ids.push_back(id);
  }
  return ids;
}

std::vector<Event> reconcile_live_analysis(StatusModel& model, const LiveAnalysisSettings& settings,
                                           std::uint64_t now) {
  std::vector<Event> events;
  const bool master = settings.enabled && settings.alarms_enabled;
  const std::vector<std::string> eligible_ids = eligible_live_sources(model, settings);
  const std::set<std::string_view> eligible_set(eligible_ids.begin(), eligible_ids.end());

  // std::map visits its keys in ascending byte order.
  for (auto& [source_id, source] : model.native_sources) {
    const bool eligible = master && eligible_set.contains(source_id);
    if (model.occurrence_counter) apply_source_settings(source, settings);
    if (eligible && source.live_analysis_detectors.empty())
      source.live_analysis_detectors = new_live_detectors(source_id, model.occurrence_counter);
    const bool layout = source.config.loudness_layout.has_value();
    for (AlarmDetector& d : source.live_analysis_detectors) {
      const bool enabled =
          eligible && live_detector_enabled(settings, d.kind, source.channel_count, layout);
      reconcile_live_detector(d, enabled, source_id, now, kSourceTexts, events);
    }
    reset_repeated_content(source.repeated_content);

    std::map<std::string, ProgrammeDetectors> taken = std::move(source.programmes);
    source.programmes.clear();
    for (const common::ProgrammeDefinition& declaration : source.config.programmes) {
      const common::ProgrammeIdentity identity =
          programme::physical_programme(declaration, source.channel_count);
      ProgrammeDetectors record;
      auto found = taken.find(declaration.programme_id);
      if (found != taken.end() && found->second.programme == identity) {
        record = std::move(found->second);
      } else {
        if (found != taken.end()) {
          for (AlarmDetector& d : found->second.detectors)
            retire_detector(d, source_id, now, kProgrammeChanged, events);
        }
        record = new_programme_detectors(declaration, source_id, source.channel_count,
                                         model.occurrence_counter);
      }
      if (found != taken.end()) taken.erase(found);
      for (AlarmDetector& d : record.detectors) {
        const bool enabled = eligible && programme_detector_enabled(settings, d.kind, identity);
        reconcile_live_detector(d, enabled, source_id, now, kProgrammeTexts, events);
      }
      source.programmes.insert_or_assign(declaration.programme_id, std::move(record));
    }
    for (auto& [programme_id, record] : taken) {
      for (AlarmDetector& d : record.detectors)
        retire_detector(d, source_id, now, kProgrammeRemoved, events);
    }
  }
  model.live_analysis = std::make_shared<const LiveAnalysisSettings>(settings);
  return events;
}

bool detector_applies(const NativeSourceModel& source, const AlarmDetector& detector) {
  if (detector.programme) {
    const bool configured =
        std::ranges::any_of(source.config.programmes, [&](const common::ProgrammeDefinition& p) {
          return programme::physical_programme(p, source.channel_count) == *detector.programme;
        });
    if (!configured) return false;
  }
  if (!is_live_analysis_kind(detector.kind)) return true;
  if (!source.config.enabled || !source.decoded || !source.applied_settings) return false;
  const LiveAnalysisSettings& settings = *source.applied_settings;
  if (!selects(settings, source.source_id)) return false;
  if (detector.programme) {
    return programme_detector_enabled(settings, detector.kind, *detector.programme);
  }
  return live_detector_enabled(settings, detector.kind, source.channel_count,
                               source.config.loudness_layout.has_value());
}

void add_native_source(StatusModel& model, NativeSourceModel source) {
  std::string id = source.source_id;
  model.native_sources.insert_or_assign(id, std::move(source));
  if (std::ranges::find(model.native_source_order, id) == model.native_source_order.end())
    model.native_source_order.push_back(std::move(id));
}

}  // namespace model
