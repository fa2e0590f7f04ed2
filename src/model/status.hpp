// The status model's records: one native (RTP) source with its stream, leg, channel,
// live-analysis and programme detectors; one software (HTTP audio) source with its eleven
// detectors and the continuity of its evidence; and the model that holds both maps, the last
// accepted clock reading, the shared occurrence counter and the PTP daemon health monitor. Plain
// records: every operation on them runs under the model's owner (the server's model mutex, or the
// thread of a local source runtime that owns its own instance).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "config/http_source.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"
#include "model/detector.hpp"
#include "model/ptp_monitor.hpp"
#include "packet_analysis/record.hpp"
#include "store/event_context.hpp"

namespace model {

using LiveAnalysisSettings = config::AudioQualityConfig;
using ChannelThresholds = config::DetectorThresholds;

// The default repeated-content period.
inline constexpr std::uint64_t kDefaultRepeatPeriodMs = 120'000;

// The repeated-content tracking of one source or programme.
struct RepeatedContentState {
  std::optional<std::string> epoch_identity;  // of the last analysis window
  std::uint64_t window_index = 0;
  std::uint64_t repeat_period_ms = kDefaultRepeatPeriodMs;  // 2000..120000
  std::uint64_t candidate_frames = 0;
};

// The result of the last meter window of one channel.
struct ChannelMeter {
  bool peak_valid = false;
  double peak_dbfs = 0;
  bool power_valid = false;
  double power_db = 0;
  bool digital_silence = false;  // the window's sum of squares was 0
  bool fresh = false;
};

// The last packet of one leg that matched the other leg.
struct LegObservation {
  bool has_matching = false;
  std::uint64_t last_matching_ns = 0;
};

// The identity of one run of a source's stream, kept when the source stops.
struct StreamIdentity {
  std::uint64_t engine_run = 0;
  std::uint64_t stream_generation = 0;
  bool operator==(const StreamIdentity&) const = default;
};

inline constexpr std::size_t kStreamHistoryLimit = 16;

// The seven live-analysis detectors of one configured programme.
struct ProgrammeDetectors {
  RepeatedContentState repeated_content;
  common::ProgrammeIdentity programme;
  std::vector<AlarmDetector> detectors;
  // The latest live-analysis result of the programme: whether it was valid, and when.
  bool observed = false;
  std::optional<std::uint64_t> observed_ns;
};

// One receive leg of a redundant source as the capture side counts it.
struct RedundancyLeg {
  std::optional<std::uint64_t> last_packet_ns;
  std::uint64_t packets = 0;
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t invalid = 0;
  std::uint64_t late = 0;
};

// The latest comparison of the copies the two legs carry.
struct RedundancyCopy {
  std::optional<std::int64_t> b_minus_a_ns;  // leg B's copy against leg A's
};

// What the capture side observed of a source with a second leg: its legs (leg A first) and
// the latest copy comparison. Only "matched" counts as a match.
struct RedundancyObservation {
  std::optional<RedundancyCopy> copy;
  std::optional<std::uint64_t> copy_observed_ns;
  std::string revision;
  std::string copy_state;
  std::vector<RedundancyLeg> legs;
  std::uint64_t mismatches = 0;
  std::uint64_t sequence_rejects = 0;
};

struct NativeSourceModel {
  std::string source_id;
  config::SourceConfig config;

  bool continuity_valid = true;
  std::uint64_t continuity_generation = 0;
  bool interrupted = false;
  bool stopped = false;
  bool suspended = false;
  bool monitoring_enabled = false;
  bool decoded = false;
  std::uint64_t channel_count = 0;
  std::uint32_t sample_rate = 0;
  bool wide_samples = false;  // 24-bit samples

  std::optional<std::uint64_t> last_packet_ns;
  std::optional<std::uint64_t> observation_started_ns;
  std::optional<std::uint64_t> last_valid_audio_ns;
  std::optional<std::uint64_t> last_meter_report_ns;
  std::optional<std::uint64_t> last_window_sequence;
  std::optional<std::uint64_t> last_window_start_ns;
  std::optional<std::uint64_t> last_window_end_ns;
  std::optional<std::uint64_t> last_window_frames;
  bool stream_loss_held = false;
  std::optional<std::uint64_t> stopped_at_ns;

  AlarmDetector stream_detector;
  std::vector<AlarmDetector> legs;  // "leg_a_loss", "leg_b_loss"
  std::optional<std::vector<LegObservation>> leg_observations;
  std::array<std::optional<std::uint64_t>, 2> leg_recovery_since;

  std::vector<ChannelThresholds> thresholds;  // one per channel
  std::vector<AlarmDetector> silence_detectors;
  std::vector<AlarmDetector> near_full_scale_detectors;
  std::vector<ChannelMeter> channel_meters;

  std::optional<LiveAnalysisSettings> applied_settings;
  std::vector<AlarmDetector> live_analysis_detectors;  // empty or the seven kinds
  RepeatedContentState repeated_content;
  std::map<std::string, ProgrammeDetectors> programmes;  // by programme_id

  std::optional<StreamIdentity> stream_identity;
  std::deque<StreamIdentity> stream_history;

  // What the status documents show beside the detectors, filled by the capture side. The
  // packet mark is last_packet_ns and the meter mark last_meter_report_ns.
  std::optional<std::uint64_t> telemetry_ns;        // the latest telemetry report
  std::optional<std::uint64_t> pcm_ns;              // the latest decoded PCM
  std::optional<std::uint64_t> live_analysis_ns;    // the latest live-analysis result
  bool stale = false;                               // the observations are not to be trusted
  bool previously_observed = false;                 // telemetry was seen before it went missing
  bool restored = false;                            // raised alarms were restored after a restart
  std::optional<std::uint64_t> report_sequence;     // of the latest report
  std::optional<std::uint32_t> telemetry_protocol;  // version of the latest report
  std::optional<std::string> engine_run;            // the capture engine run feeding the source
  // The PCM epoch within engine_run under which the decoded audio is published; with engine_run
  // it is the source's PCM identity.
  std::optional<std::uint64_t> pcm_epoch;
  std::shared_ptr<const nlohmann::json> counters;  // the counters document, shown as it is
  std::optional<packet_analysis::PacketAnalysis> packet_analysis;
  std::optional<RedundancyObservation> redundancy;
  // The alarm IDs a controller may bind in the capture side's audit batches.
  std::set<std::string> control_catalogue;
};

// A native source whose capture the in-process capture runtime owns. Its definitions are the
// source records the view is built from: the one the runtime last published (preferred) and
// the one built from the source's settings (fallback). The runtime raises the shared
// retirement flag (release) when it retires the source, without the model's lock; it never
// clears it. A new entry reads as retired until the runtime binds it.
struct ExternalNativeEntry {
  std::optional<NativeSourceModel> preferred;
  std::optional<NativeSourceModel> fallback;
  std::optional<std::string> binding_engine_run;  // the runtime's current binding
  std::uint64_t binding_generation = 0;
  std::shared_ptr<std::atomic<bool>> retirement_flag;
  bool retired = true;
  std::set<std::string> current_alarm_ids;  // the alarms the runtime currently holds
  // The live-analysis settings the runtime bound the source with; kept alive by the entry
  // after the model adopted newer ones, until the binding is reset.
  std::shared_ptr<const LiveAnalysisSettings> live_analysis_binding;
};

// What a software source's evidence says about the stream being decoded.
struct SoftwareAudioFacts {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const SoftwareAudioFacts&) const = default;
};

struct SoftwareMediaIdentity {
  std::string source_id;
  std::string container;  // e.g. "ogg", "mpeg"
  std::string codec;      // e.g. "opus", "mp3"
  std::uint64_t source_revision = 0;
  std::uint64_t fetch_epoch = 0;
  std::optional<SoftwareAudioFacts> audio;
  bool operator==(const SoftwareMediaIdentity&) const = default;
};

// The last accepted evidence window of a software source.
struct SoftwareLastWindow {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t end_frame = 0;
  std::uint64_t start_ns = 0;
  std::array<std::uint64_t, 3> identity{};
};

// Number of channels an HTTP source is modelled with, whatever its stream carries.
inline constexpr std::uint64_t kSoftwareChannels = 2;
// Its four channel detectors come first; the seven live-analysis detectors follow.
inline constexpr std::size_t kSoftwareChannelDetectors = 4;

struct SoftwareSource {
  std::string source_id;
  std::string label;
  std::string definition_digest;
  config::HttpAudioKind kind = config::HttpAudioKind::HttpOggOpus;
  config::HttpAudioProfile profile = config::HttpAudioProfile::Stereo48k20msV1;
  std::vector<ChannelThresholds> thresholds;  // channel 1, channel 2
  LiveAnalysisSettings applied_settings;      // the source's view of the settings
  RepeatedContentState repeated_content;
  std::vector<AlarmDetector> detectors;

  // Evidence continuity.
  std::optional<SoftwareMediaIdentity> media_identity;
  std::optional<store::SoftwareEventContext> context;  // stamped on the source's events
  std::uint8_t fetch_marker = 0;
  std::uint64_t epoch_value = 0;
  std::optional<SoftwareLastWindow> last_window;
  std::optional<std::uint64_t> observation_ns;
  std::uint64_t accumulated_frames = 0;
};

struct StatusModel {
  bool has_last_now = false;
  std::uint64_t last_now = 0;
  std::vector<std::string> native_source_order;
  std::map<std::string, SoftwareSource> software_sources;
  std::map<std::string, NativeSourceModel> native_sources;
  std::map<std::string, ExternalNativeEntry> external_native_sources;
  bool external_native_enabled = false;
  // Replaced as a whole, never edited: entries and views may still hold the previous copy.
  std::shared_ptr<const LiveAnalysisSettings> live_analysis;
  std::shared_ptr<OccurrenceCounter> occurrence_counter;
  // External native mode: the revision the live-analysis settings were adopted under (0 until
  // the first adoption), the uptime reading of the last adopted configuration, and the
  // revisions of external policy transactions started and not yet finished (adoption waits
  // until both slots are empty).
  std::uint64_t external_settings_revision = 0;
  std::optional<std::uint64_t> configuration_time_ns;
  std::array<std::optional<std::uint64_t>, 2> pending_policy_transactions;
  // Disabled until start-up builds it from the PTP settings.
  PtpHealthMonitor ptp_monitor;
};

// A fault in how a source record was built (a channel list shorter than its channels, a
// channel detector without a channel): reports it on standard error and ends the process.
[[noreturn]] void construction_fault(std::string_view what);

// The detector with this alarm ID, searched in the order stream, silence, near full scale,
// live analysis, programmes (programme order), legs; nullptr when none has it.
AlarmDetector* find_native_detector(NativeSourceModel& source, std::string_view alarm_id);

}  // namespace model
