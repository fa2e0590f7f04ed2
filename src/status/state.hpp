// The monitoring state: the runtime's one shared state record. Everything the status documents,
// the listen feed and the status publication read or change at run time sits here, behind one
// mutex, for the life of the full server, so every member of a published document describes the
// same instant. Lock order: this mutex first; inside it a holder may take the configuration
// owner's read lock (blocking), the audio monitor's own lock and a fleet listen worker's own lock,
// and only tries the persistence status cells. Nothing takes this mutex while holding one of
// those. Holders do bounded work: every status reader and writer serialises on it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_monitor/monitor.hpp"
#include "config/owner.hpp"
#include "config/source.hpp"
#include "http/status_signal.hpp"
#include "listening/feed.hpp"
#include "model/status.hpp"
#include "notifications/event.hpp"
#include "status/ptp_capture.hpp"
#include "status/snapshot_pieces.hpp"

namespace persistence {
struct PersistenceClient;
struct RecentEvent;
}  // namespace persistence
namespace rtc {
class RecordingCommandAdmission;
}

namespace status {

// The state of the shared decoded PCM of one source, as the capture runtime publishes it.
struct SharedPcmStatus {
  bool present = false;
  std::uint64_t available_from_ns = 0;
  std::uint64_t last_update_ns = 0;
  std::optional<config::PcmFormat> sample_format;
  std::uint32_t sample_rate = 0;
  std::uint64_t channels = 0;
};

// What the capture runtime currently runs for a source.
struct EngineRunEntry {
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  SharedPcmStatus pcm;
};

// The five timing counters of the publisher, each saturating on its own.
struct SnapshotCounters {
  std::uint64_t event_batches = 0;
  std::uint64_t snapshot_total_ns = 0;
  std::uint64_t snapshot_max_ns = 0;
  std::uint64_t admission_total_ns = 0;
  std::uint64_t admission_max_ns = 0;
};

// How the running capture takes configuration changes: any change, or only changes of the source
// membership planned against its original configuration.
enum class LiveEditScope : std::uint8_t { Unrestricted, SourceMembership };

// A local adoption the capture source lifecycle started and has not confirmed yet.
struct PendingAdoption {
  std::shared_ptr<const config::ConfigOwner> owner;  // the owner it was made with
  config::AppliedConfigRef applied;                  // the applied snapshot it was made for
  std::uint64_t revision = 0;
  config::EditableConfig config;
};

// What the capture runtime last applied.
struct AppliedWitness {
  std::shared_ptr<const config::ConfigOwner> owner;
  std::uint64_t model_revision = 0;
  config::EditableConfig config;
};

// Told of every committed event when the SNMP agent runs.
using SnmpEventListener = std::function<void(const persistence::RecentEvent&)>;

struct MonitorState {
  model::StatusModel model;
  std::vector<config::SourceConfig> configured_sources;

  // Telemetry events waiting for the next batch; the marker is cleared whenever the list is
  // taken.
  std::vector<notifications::AlarmEvent> pending_telemetry;
  bool pending_telemetry_marked = false;
  std::uint64_t highest_committed_sequence = 0;

  std::map<std::string, EngineRunEntry> engine_runs;
  std::map<std::string, nlohmann::json> supervision;
  std::map<std::string, nlohmann::json> stored_audio_quality;
  bool local_capture = false;
  // Set by the capture runtime once it checks listen sources itself; while clear, listen start
  // resolves sources through the shared PCM state.
  bool listen_source_check = false;

  notifications::AnchorClock media_link_clock;
  // Stored status documents.
  nlohmann::json resources;
  nlohmann::json media_links;
  nlohmann::json last_utc_step;
  nlohmann::json apply_status;
  std::uint64_t utc_step_count = 0;
  std::uint64_t invalid_telemetry_count = 0;

  SnapshotCounters snapshot_counters;
  std::uint64_t model_revision = 0;
  std::optional<std::uint64_t> applied_revision;
  bool editing_available = false;
  bool notification_worker_error = false;
  std::optional<std::string> last_apply_error;

  listening::ListenFeed listen_feed;
  PtpCaptureStatus ptp_capture = initial_ptp_capture_status(false);
  // What the storage observer says of the recording media; it keeps its start value while that
  // observer is not part of this build. (The PTP view is assessed from the model's PTP monitor
  // whenever a document is built.)
  persistence::StorageHealth storage_health = unobserved_storage_health(0);
  // The packet observer's alarm state: its episodes restored at start from their durable flags,
  // evaluated after every capture owner event and at the runtime's periodic publication.
  ptp::PtpPacketAlarmState ptp_packet_alarms;

  std::shared_ptr<persistence::PersistenceClient> persistence;
  http::SharedStatusSignal change_signal = http::make_status_signal();
  SnmpEventListener snmp;  // empty while the SNMP agent does not run
  std::shared_ptr<const audio_monitor::AudioMonitor> audio_monitor =
      std::make_shared<audio_monitor::AudioMonitor>();
  std::shared_ptr<const audio_monitor::AudioAnalysisService> analysis;  // absent: not running
  std::shared_ptr<config::ConfigOwner> config_owner;

  // Configuration apply, as the configuration activation and view read it (with model_revision,
  // applied_revision, editing_available, apply_status and last_apply_error above). The capture
  // runtime sets these as it adopts revisions; without it they keep their initial values.
  LiveEditScope live_edit_scope = LiveEditScope::Unrestricted;
  // Whether this server runs the single-process capture runtime; without it no native source
  // can be declared.
  bool single_process_runtime = false;
  // Present while the running capture accepts live policy edits.
  bool live_engine = false;
  std::optional<std::uint64_t> addition_revision;
  std::vector<config::SourceConfig> effective_declarations;
  std::optional<PendingAdoption> pending_adoption;
  std::optional<AppliedWitness> applied_witness;
  std::map<std::string, config::SourceConfig> accepted_native_sources;
  std::shared_ptr<rtc::RecordingCommandAdmission> recording_admission;
};

// The record with its one mutex. Holders lock `mutex` and work on `state`; nothing reaches the
// state without it.
struct GuardedMonitorState {
  std::mutex mutex;
  MonitorState state;
};

using SharedMonitorState = std::shared_ptr<GuardedMonitorState>;

inline SharedMonitorState make_monitor_state() {
  return std::make_shared<GuardedMonitorState>();
}

}  // namespace status
