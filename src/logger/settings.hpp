// The recorder's saved settings as the rest of the server reads them: whether recording is
// enabled, the three selection lists (whole sources, raw AM824 sources, programmes), the archive
// directory with its storage volume, the segment length, the capacity thresholds, the quotas and
// the schedule. The recorder owns the record and hands out copies; readers never hold its lock.
// Until the recorder runs in this server there are no saved settings, and a snapshot selects
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/requests.hpp"
#include "storage/volume.hpp"
#include "store/recorder_settings.hpp"

namespace logger {

// Free-space thresholds of the archive volume in MiB; 0 is off.
struct CapacityPolicy {
  std::uint32_t warning_free_mib = 0;
  std::uint32_t reserve_free_mib = 0;

  bool operator==(const CapacityPolicy&) const = default;
};

inline constexpr std::uint32_t kDefaultSegmentSeconds = 10;

struct RecorderSettings {
  std::optional<store::RecurrenceConfig> recording_recurrence;
  http::RestartResume restart_resume = http::RestartResume::Off;
  std::vector<store::RecordingWindow> recording_windows;
  bool enabled = false;
  std::string output_path;                        // the archive directory; "" when none
  std::vector<std::string> source_ids;            // whole-source selections
  std::vector<std::string> raw_am824_source_ids;  // raw AM824 recordings
  std::vector<store::RecordingSelection> programme_selections;
  std::uint32_t segment_seconds = kDefaultSegmentSeconds;  // 1 to 60
  CapacityPolicy capacity_policy;
  store::RecordingQuotaPolicy recording_quota;
  storage::StorageVolume storage;

  // True when a global limit or any per-source limit is set.
  bool has_quota_limit() const {
    if (recording_quota.global_limit_mib) return true;
    for (const auto& source : recording_quota.sources)
      if (source.limit_mib) return true;
    return false;
  }
  // True when the storage volume names a mount point the archive must sit on.
  bool has_storage_mount() const { return storage.mount_point.has_value(); }
};

// A copy of the saved settings. Without a recorder: the empty record (nothing selected).
inline RecorderSettings snapshot_recorder_settings() {
  return RecorderSettings{};
}

}  // namespace logger
