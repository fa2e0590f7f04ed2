// The editable configuration row of the events database: its bounded and checked load, its
// creation at first start, and the operator commit that replaces it in one "BEGIN IMMEDIATE"
// transaction together with the retirement ledger, the stored runtime state, the
// "configuration_changed" audit event and the history prune. Also the admission checks the
// persistence worker repeats before a commit. A connection is used by one thread at a time:
// the starting thread before the worker exists, the worker afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostic.hpp"
#include "common/sqlite.hpp"
#include "config/document.hpp"
#include "node_roles/role_set.hpp"
#include "persistence/db.hpp"
#include "persistence/retirement.hpp"

namespace persistence {

// The stored payload is at most this many bytes; a load reads one byte more to see an
// oversized one.
inline constexpr std::uint64_t kEditableConfigBound = 262'144;
// Revisions are stored as signed 64-bit integers; this one cannot grow.
inline constexpr std::uint64_t kMaxConfigRevision = 9'223'372'036'854'775'807ULL;
// Largest serialised configuration audit event.
inline constexpr std::size_t kConfigAuditBound = 4096;

// The worker's fault record when a commit is answered with an unavailable error.
inline constexpr std::string_view kConfigCommitFault =
    "editable configuration commit failed; previous revision retained";

// The one error of configuration storage; common::message_form gives what callers show.
using ConfigStoreError = common::EditableConfigStoreError;

template <class T>
using ConfigStoreResult = std::expected<T, ConfigStoreError>;

// "configuration storage unavailable: " and SQLite's own text.
ConfigStoreError storage_unavailable(const common::SqliteError& error);

// What a load finds.
struct StoredEditableConfig {
  config::EditableConfig config;
  std::uint64_t revision = 0;
  std::uint64_t audit_sequence = 0;
};

// What a commit wrote.
struct CommittedEditableConfig {
  // Exactly as stored, after reconciliation with the previous revision.
  config::EditableConfig config;
  std::uint64_t revision = 0;
  std::uint64_t audit_sequence = 0;
  // The ledger view of the new revision, loaded inside the commit's transaction.
  std::shared_ptr<const ConfigRetirementView> retirement_view;
  // The stored "configuration_changed" event, for the worker's recent-events ring.
  std::string audit_event;
};

// The commit as the recovery tools receive it.
struct RestoredEditableConfig {
  config::EditableConfig config;
  std::uint64_t revision = 0;
  std::uint64_t audit_sequence = 0;
};

// The steps of neighbouring modules that the configuration transactions need. An absent step is
// not part of this build: no notification is retired, and a configuration defines no alarm
// identifiers and changes none.
struct ConfigStorePorts {
  // Every alarm identifier a configuration defines.
  std::function<std::set<std::string>(const config::EditableConfig&)> configured_alarm_ids;
  // The alarm identifiers whose defining settings changed between two configurations.
  std::function<std::set<std::string>(const config::EditableConfig& stored,
                                      const config::EditableConfig& next)>
      changed_alarm_ids;
  // Retires notification jobs and incidents whose scope leaves the configuration, inside the
  // open transaction.
  std::function<std::expected<void, std::string>(common::SqliteConnection&,
                                                 const config::EditableConfig& stored,
                                                 const config::EditableConfig& next)>
      retire_notifications;
};

// What the ledger judges of a configuration: its enabled sources, its HTTP audio sources and
// the alarm identifiers it defines.
ConfiguredAlarms configured_alarms(const config::EditableConfig& config,
                                   const ConfigStorePorts& ports);

// The ledger view of a configuration at a revision, its refusals as configuration storage
// errors.
ConfigStoreResult<ConfigRetirementView> load_retirement_view(common::SqliteConnection& connection,
                                                             const config::EditableConfig& config,
                                                             std::uint64_t revision,
                                                             const ConfigStorePorts& ports = {});

// Reads the row with a bounded read and checks it against its invariants and the events
// history; a row that breaks them is refused, never repaired. None when there is no row.
ConfigStoreResult<std::optional<StoredEditableConfig>> load_editable_config(
    common::SqliteConnection& connection);

// A stored configuration with the ledger view of its revision.
struct CheckedEditableConfig {
  StoredEditableConfig stored;
  ConfigRetirementView retirement_view;
};

// Reads the row, then checks it against the node-role row and loads its retirement ledger; an
// error of any step is returned. None when there is no row.
ConfigStoreResult<std::optional<CheckedEditableConfig>> load_checked_editable_config(
    common::SqliteConnection& connection, const ConfigStorePorts& ports = {});

// Returns the stored configuration when there is one (the candidate is then ignored) after
// checking it against the node-role row and the retirement ledger; otherwise stores the
// candidate as revision 1, with the seeded node-role row when the candidate names its purpose
// and there is no row, in one transaction.
ConfigStoreResult<StoredEditableConfig> initialize_editable_config(
    persistence::Store& store, const config::EditableConfig& candidate,
    const ConfigStorePorts& ports = {});

// Replaces the stored configuration based on expected_revision with next, in one transaction;
// monotonic_ns stamps the audit event. A failure leaves every table as it was.
ConfigStoreResult<CommittedEditableConfig> commit_editable_config(
    persistence::Store& store, std::uint64_t expected_revision, const config::EditableConfig& next,
    std::uint64_t monotonic_ns, const ConfigStorePorts& ports = {});

// The same commit for the recovery tools.
ConfigStoreResult<RestoredEditableConfig> commit_restored_editable_config(
    persistence::Store& store, std::uint64_t expected_revision, const config::EditableConfig& next,
    std::uint64_t monotonic_ns, const ConfigStorePorts& ports = {});

// Two optional clock texts compared byte for byte; absent equals only absent.
bool equal_analysis_clocks(const std::optional<std::string>& a,
                           const std::optional<std::string>& b);

// The submitted configuration with the facts only the stored one knows carried over, source by
// source: clock declarations cleared after a receive-target change, and the original SDP kept
// while the transport and declarations still match it.
config::EditableConfig reconcile_editable_config(const config::EditableConfig& stored,
                                                 const config::EditableConfig& next);

// The message of the "configuration_changed" audit event.
std::string configuration_audit_message(std::uint64_t stored_revision, std::uint64_t new_revision,
                                        const config::EditableConfig& next,
                                        const RetirementRecord& retirement);

// ---------------------------------------------------------------------------------------
// Worker admission

// What the worker knows when it takes a configuration commit off its channel.
struct ConfigCommitAdmission {
  std::uint64_t pins = 0;
  bool abandon_requested = false;
  // Enabled role names of the current node-role state.
  std::span<const std::string> enabled_roles;
};

// The checks the worker repeats under the write side of the commit gate, before committing:
// pins and stop, the validator, and the source-free input purpose against the enabled roles.
std::expected<void, ConfigStoreError> admit_config_commit(const ConfigCommitAdmission& admission,
                                                          const config::EditableConfig& next);

// Whether the worker records kConfigCommitFault for an answer: unavailable answers only.
bool is_config_commit_fault(const ConfigStoreError& error);

// ---------------------------------------------------------------------------------------
// Node-role save

// An operator's node-role change; an absent setting keeps the stored one.
struct NodeRoleSaveRequest {
  std::string expected_revision;
  std::vector<std::string> enabled_roles;
  std::optional<std::uint16_t> processing_workers;
  std::optional<node_roles::ProcessingTransport> processing_transport;
  std::optional<std::uint16_t> checker_threads;
  std::optional<std::uint8_t> analysis_workers;
  bool confirm_restart_consequences = false;
};

// The checks of a request before it is queued: revision, PCM checker threads, analysis
// workers, processing workers, role names and the restart confirmation, in that order.
std::expected<void, node_roles::NodeRoleError> validate_node_role_request(
    const NodeRoleSaveRequest& request);

// Checks the request, then replaces the node-role row in one "BEGIN IMMEDIATE" transaction when
// the stored revision is still the expected one; returns the new row, or the stored row when
// nothing changes (nothing is then written). Every failure leaves the row unchanged.
std::expected<node_roles::Saved, node_roles::NodeRoleError> save_node_roles(
    common::SqliteConnection& connection, const NodeRoleSaveRequest& request);

}  // namespace persistence
