// The runtime-state snapshot: the bounded projection of the status document that a restarted
// server needs to restore source and alarm state, kept in the single row of `state`. The
// projection is pure and never fails (what does not fit is left out); its loops are bounded
// (8 meters and 32 counters per source, 512 software sources). Also the filters that keep a
// stored snapshot to what the current configuration still defines.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/sqlite.hpp"
#include "persistence/retirement.hpp"

namespace persistence {

inline constexpr std::size_t kSnapshotMeters = 8;
inline constexpr std::size_t kSnapshotCounters = 32;
inline constexpr std::size_t kSnapshotCounterNameMax = 48;
inline constexpr std::size_t kSnapshotSoftwareSources = 512;
inline constexpr std::size_t kSnapshotMaxBytes = 4'194'304;

struct StorageHealth {
  bool active = false;
  std::string observation_state;
  std::string condition;
  bool observation_valid = false;
  std::string observed_monotonic_ns;
  bool root_cause_confirmed = false;
};

// Projects a status document (consumed) into the snapshot document. Keys come out in ascending
// byte order.
nlohmann::json build_state_snapshot(nlohmann::json status);

// The storage-health object of the six members.
nlohmann::json write_storage_health(const StorageHealth& health);

// True when any software alarm of the list breaks the alarm rules for `source_id`.
bool software_alarms_invalid(const nlohmann::json& alarms, std::string_view source_id);

// The stored snapshot: nothing when there is no row (or its payload is NULL), the parsed
// document, or the parser's or SQLite's text.
std::expected<std::optional<nlohmann::json>, std::string> read_state_row(
    common::SqliteConnection& connection);

// Keeps the configured sources of a stored snapshot and, in them, the alarms still current.
void retain_configured_sources(const ConfigRetirementView& view, nlohmann::json& snapshot);

// The `muted` flag of an alarm in a status or snapshot document; false when anything is
// missing. Without an alarm id, the source-level entry (whose `id` is not a text) is taken.
bool is_alarm_muted(std::string_view source_id, std::optional<std::string_view> alarm_id,
                    const nlohmann::json& document);

}  // namespace persistence
