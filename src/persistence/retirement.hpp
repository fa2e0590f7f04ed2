// The configuration retirement ledger: per alarm identifier, the configuration revision at
// which it was last retired, and the floor below which no observation is current any more.
// Runs on the connection's owning thread, inside the caller's transaction when there is one.
// The ledger is bounded to 4096 rows; compaction trades exactness for that bound and raises the
// floor.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <vector>

#include "common/sqlite.hpp"
#include "config/http_source.hpp"

namespace persistence {

inline constexpr std::size_t kRetirementLedgerBound = 4096;
inline constexpr std::size_t kAlarmIdMaxBytes = 96;

// The error of the ledger, in the two kinds configuration storage reports.
struct RetirementError {
  enum class Kind : std::uint8_t { Invalid, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string message;
  bool operator==(const RetirementError&) const = default;
};

// What a configuration defines, as far as the ledger judges it.
struct ConfiguredAlarms {
  std::set<std::string> source_ids;                         // enabled sources
  std::set<std::string> software_source_ids;                // HTTP audio sources
  std::set<std::string> alarm_ids;                          // every alarm identifier it defines
  std::vector<config::HttpAudioSourceConfig> http_sources;  // their declarations
};

// The per-revision view through which every "is this observation still current" goes.
struct ConfigRetirementView {
  std::uint64_t revision = 0;
  std::uint64_t floor = 0;
  std::set<std::string> source_ids;
  std::set<std::string> software_source_ids;
  std::set<std::string> alarm_ids;
  std::vector<config::HttpAudioSourceConfig> http_sources;
  std::map<std::string, std::uint64_t> retirements;
};

struct RetirementRecord {
  std::uint64_t floor = 0;
  bool compacted = false;
};

// Records, at `revision`, every alarm of the stored set that the new set lacks or whose
// defining settings changed; compacts the ledger when it holds more than 4096 rows.
std::expected<RetirementRecord, RetirementError> record_config_retirements(
    common::SqliteConnection& connection, const std::set<std::string>& stored_alarm_ids,
    const std::set<std::string>& new_alarm_ids, const std::set<std::string>& changed_alarm_ids,
    std::uint64_t revision);

// Loads the ledger and its floor for a configuration at `revision`; a ledger that breaks its
// bounds is refused, never repaired.
std::expected<ConfigRetirementView, RetirementError> load_config_retirements(
    common::SqliteConnection& connection, ConfiguredAlarms configured, std::uint64_t revision);

// Whether an alarm observed under `observed_revision` is still current under the view.
bool is_alarm_current(const ConfigRetirementView& view, std::string_view alarm_id,
                      std::uint64_t observed_revision);

}  // namespace persistence
