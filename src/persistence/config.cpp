// The editable configuration row. Every statement text is fixed; values reach SQL only through
// bound parameters. Writes run inside one "BEGIN IMMEDIATE" transaction, which takes the write
// lock before the row is read, so the revision check and the final update see the same row; the
// update's own revision condition is a second guard. Any failure drops the transaction, which
// rolls back every step already written.
#include "persistence/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "clock_reference/declarations.hpp"
#include "clock_reference/summary.hpp"
#include "common/json.hpp"
#include "config/sdp_binding.hpp"
#include "notifications/event.hpp"
#include "persistence/snapshot.hpp"
#include "persistence/sql.hpp"

namespace persistence {

namespace {

using common::SqliteConnection;
using common::SqliteError;
using common::SqliteStatement;
using common::SqliteTransaction;
using common::SqliteType;
using common::TransactionBehavior;
using config::EditableConfig;
using config::SourceConfig;

// Fixed sentences.
constexpr std::string_view kStorageUnavailable = "configuration storage unavailable: ";
constexpr std::string_view kInvalidConfigMetadata =
    "invalid stored editable configuration metadata";
constexpr std::string_view kUncommittedAudit =
    "stored editable configuration refers to an uncommitted audit sequence";
constexpr std::string_view kInvalidStored = "invalid stored editable configuration: ";
constexpr std::string_view kPurposeImmutable = "Node purpose is immutable in live configuration";
constexpr std::string_view kRevisionExhausted = "configuration revision exhausted";
constexpr std::string_view kAuditExceedsBound = "configuration audit exceeds metadata bound";
constexpr std::string_view kRowNotReplaced =
    "configuration row was not replaced; transaction rolled back";
constexpr std::string_view kCheckerThreadsRange = "PCM checker threads must be 1..64";
constexpr std::string_view kAnalysisWorkersRange = "Analysis workers must be 1..4";
constexpr std::string_view kPacketNeedsWorker =
    "Explicit AF_PACKET requires at least one processing worker";
constexpr std::string_view kProcessingWorkersRange = "Processing workers must be 0..256";
constexpr std::string_view kConfirmRestart =
    "Confirm restart consequences before saving node roles";
constexpr std::string_view kSourceFreeRoles =
    "Source-free input configuration cannot enable receive/output roles";
constexpr std::string_view kHostAudioUnavailable =
    "Host audio is unavailable in standalone Monitor";
constexpr std::string_view kPacketNeedsWorkerInline =
    "Explicit AF_PACKET requires at least one processing worker; shared inline mode unavailable";
constexpr std::string_view kRateChangeTail =
    ": rate_change_requires_stop; disable the source, wait until stopped/applied, then change "
    "rate and enable (or use different endpoints)";
constexpr std::string_view kShutdownBeforeConfigCommit = "shutdown before configuration commit";
constexpr std::string_view kPinnedByRecovery = "configuration pinned by Recorder recovery";
constexpr std::string_view kSourceFreeConflict =
    "source-free audio_input purpose conflicts with selected receive/output roles";

// Statements.
constexpr std::string_view kLoadRow =
    "SELECT schema_version,revision,audit_sequence,length(CAST(payload AS BLOB)),CAST(substr("
    "CAST(payload AS BLOB),1,?) AS TEXT) FROM editable_config WHERE id=1";
constexpr std::string_view kHighestSequence =
    "SELECT MAX(COALESCE((SELECT MAX(sequence) FROM events),0),COALESCE((SELECT seq FROM "
    "sqlite_sequence WHERE name='events'),0))";
constexpr std::string_view kInsertNodeRoles = "INSERT INTO node_roles(id,payload) VALUES(1,?1)";
constexpr std::string_view kUpsertNodeRoles =
    "INSERT INTO node_roles(id,payload) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET "
    "payload=excluded.payload";
constexpr std::string_view kInsertRow =
    "INSERT INTO editable_config(id,schema_version,revision,audit_sequence,payload) "
    "VALUES(1,1,1,0,?)";
constexpr std::string_view kUpdateState = "UPDATE state SET payload=? WHERE id=1";
constexpr std::string_view kReplaceRow =
    "UPDATE editable_config SET revision=?,audit_sequence=?,payload=? WHERE id=1 AND revision=?";

// Roles that receive or output audio, which a configuration without sources cannot feed.
constexpr std::array<std::string_view, 4> kReceiveOutputRoles{
    "monitor_analyzer", "recorder_logger", "bridge_router", "audio_output_stagebox"};

std::unexpected<ConfigStoreError> config_failure(ConfigStoreError e) {
  return std::unexpected(std::move(e));
}
std::unexpected<ConfigStoreError> fail_sql(const SqliteError& e) {
  return config_failure(storage_unavailable(e));
}
std::unexpected<ConfigStoreError> fail_invalid(std::string_view text) {
  return config_failure(ConfigStoreError::invalid(std::string(text)));
}

ConfigStoreResult<SqliteStatement> prepare_config_statement(SqliteConnection& connection,
                                                            std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail_sql(statement.error());
  return std::move(*statement);
}

// Runs a statement whose parameters are all given, in order, ignoring rows.
template <class... Args>
ConfigStoreResult<void> run_config_statement(SqliteConnection& connection, std::string_view sql,
                                             const Args&... args) {
  auto statement = prepare_config_statement(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 0;
  std::optional<SqliteError> bind_error;
  const auto bind = [&](const auto& value) {
    ++index;
    if (bind_error) return;
    common::SqlResult<void> bound;
    if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
      bound = statement->bind_text(index, value);
    } else {
      bound = statement->bind_int64(index, static_cast<std::int64_t>(value));
    }
    if (!bound) bind_error = bound.error();
  };
  (bind(args), ...);
  if (bind_error) return fail_sql(*bind_error);
  if (auto done = statement->run(); !done) return fail_sql(done.error());
  return {};
}

// The node-role check of a configuration: a role row that cannot be read is unavailable
// storage, any other refusal is invalid.
ConfigStoreResult<void> check_node_purpose(SqliteConnection& connection,
                                           const EditableConfig& config) {
  auto checked = node_roles::check_purpose_against_roles(connection, config);
  if (checked) return {};
  std::string& text = checked.error().message;
  if (text == node_roles::kRolesChanged || text == node_roles::kRolesUnavailable)
    return config_failure(ConfigStoreError::unavailable(std::move(text)));
  return config_failure(ConfigStoreError::invalid(std::move(text)));
}

ConfigStoreError from_retirement(RetirementError error) {
  return error.kind == RetirementError::Kind::Invalid
             ? ConfigStoreError::invalid(std::move(error.message))
             : ConfigStoreError::unavailable(std::move(error.message));
}

ConfigStoreResult<SqliteTransaction> begin_immediate(SqliteConnection& connection) {
  auto transaction = SqliteTransaction::begin(connection, TransactionBehavior::Immediate);
  if (!transaction) return fail_sql(transaction.error());
  return std::move(*transaction);
}

// ---------------------------------------------------------------------------------------
// Reconciliation helpers

bool matches_clock_summary(const config::ClockDeclarations& submitted, const SourceConfig& stored) {
  return submitted == clock_reference::effective_clock_declarations(stored);
}

bool is_multicast(const config::Ipv4Address& address) {
  return (address.octets[0] & 0xF0) == 0xE0;
}

struct Endpoint {
  const config::Ipv4Address& address;
  std::uint16_t port;
  const std::string& media_interface;
};

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  if (a.address != b.address || a.port != b.port) return false;
  return !is_multicast(a.address) || a.media_interface == b.media_interface;
}

bool shares_endpoint(const SourceConfig& current, const SourceConfig& next) {
  const auto endpoints = [](const SourceConfig& s) {
    std::vector<Endpoint> out{{s.address, s.port, s.media_interface}};
    if (s.leg_b) out.push_back({s.leg_b->address, s.leg_b->port, s.leg_b->media_interface});
    return out;
  };
  const auto ours = endpoints(next);
  for (const Endpoint& theirs : endpoints(current)) {
    for (const Endpoint& mine : ours) {
      if (same_endpoint(theirs, mine)) return true;
    }
  }
  return false;
}

// An enabled source may not change its rate while it keeps a receive endpoint: the running
// receiver would reinterpret the same packets.
std::expected<void, std::string> check_source_rate_changes(std::span<const SourceConfig> stored,
                                                           std::span<const SourceConfig> next) {
  for (const SourceConfig& p : next) {
    if (!p.enabled) continue;
    for (const SourceConfig& q : stored) {
      if (!q.enabled || q.source_id != p.source_id || q.sample_rate == p.sample_rate) continue;
      if (shares_endpoint(q, p)) {
        return std::unexpected(fmt::format("source {}{}", p.source_id, kRateChangeTail));
      }
    }
  }
  return {};
}

const SourceConfig* first_with_id(std::span<const SourceConfig> sources, std::string_view id) {
  const auto it = std::ranges::find(sources, id, &SourceConfig::source_id);
  return it == sources.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------------------
// Audit event

// The "configuration_changed" audit event: a system event of no alarm, channel or previous
// state.
std::string write_audit_event(std::string_view message, std::uint64_t monotonic_ns) {
  notifications::AlarmEvent event;
  event.source_id = "system";
  event.kind = "configuration_changed";
  event.state = "updated";
  event.message = std::string(message);
  event.monotonic_ns = monotonic_ns;
  return notifications::alarm_event_text(event);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

ConfigStoreError storage_unavailable(const SqliteError& error) {
  return ConfigStoreError::unavailable(fmt::format("{}{}", kStorageUnavailable, error.message()));
}

// ---------------------------------------------------------------------------------------
// Retirement ledger

ConfiguredAlarms configured_alarms(const EditableConfig& config, const ConfigStorePorts& ports) {
  ConfiguredAlarms alarms;
  for (const SourceConfig& source : config.sources) {
    if (source.enabled) alarms.source_ids.insert(source.source_id);
  }
  for (const config::HttpAudioSourceConfig& source : config.http_audio_sources)
    alarms.software_source_ids.insert(source.source_id);
  alarms.http_sources = config.http_audio_sources;
  if (ports.configured_alarm_ids) alarms.alarm_ids = ports.configured_alarm_ids(config);
  return alarms;
}

ConfigStoreResult<ConfigRetirementView> load_retirement_view(SqliteConnection& connection,
                                                             const EditableConfig& config,
                                                             std::uint64_t revision,
                                                             const ConfigStorePorts& ports) {
  auto view = load_config_retirements(connection, configured_alarms(config, ports), revision);
  if (!view) return config_failure(from_retirement(std::move(view.error())));
  return std::move(*view);
}

// ---------------------------------------------------------------------------------------
// Load

ConfigStoreResult<std::optional<StoredEditableConfig>> load_editable_config(
    SqliteConnection& connection) {
  auto statement = prepare_config_statement(connection, kLoadRow);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_int64(1, kEditableConfigBound + 1); !bound)
    return fail_sql(bound.error());
  auto row = statement->step();
  if (!row) return fail_sql(row.error());
  if (!*row) return std::optional<StoredEditableConfig>();

  // Every column must be an integer as written; a text or real value put there by hand is as
  // foreign as an out-of-range number.
  for (int column = 0; column < 4; ++column) {
    if (statement->column_type(column) != SqliteType::Integer)
      return fail_invalid(kInvalidConfigMetadata);
  }
  const std::int64_t schema_version = statement->column_int64(0);
  const std::int64_t revision = statement->column_int64(1);
  const std::int64_t audit_sequence = statement->column_int64(2);
  const std::int64_t length = statement->column_int64(3);
  const bool metadata_ok = schema_version == 1 && revision >= 1 && audit_sequence >= 0 &&
                           length >= 0 &&
                           static_cast<std::uint64_t>(length) <= kEditableConfigBound &&
                           (revision == 1) == (audit_sequence == 0);
  if (!metadata_ok) return fail_invalid(kInvalidConfigMetadata);
  const std::string payload(statement->column_text(4).value_or(std::string_view{}));
  statement->reset();

  auto highest = prepare_config_statement(connection, kHighestSequence);
  if (!highest) return std::unexpected(std::move(highest.error()));
  auto high_row = highest->step();
  if (!high_row) return fail_sql(high_row.error());
  const std::int64_t high_water = *high_row ? highest->column_int64(0) : 0;
  if (high_water < audit_sequence) return fail_invalid(kUncommittedAudit);

  auto parsed = config::parse_editable_config(payload);
  if (!parsed)
    return config_failure(
        ConfigStoreError::invalid(fmt::format("{}{}", kInvalidStored, parsed.error())));
  return std::optional<StoredEditableConfig>(StoredEditableConfig{
      .config = std::move(*parsed),
      .revision = static_cast<std::uint64_t>(revision),
      .audit_sequence = static_cast<std::uint64_t>(audit_sequence),
  });
}

// ---------------------------------------------------------------------------------------
// Initialisation

ConfigStoreResult<std::optional<CheckedEditableConfig>> load_checked_editable_config(
    SqliteConnection& connection, const ConfigStorePorts& ports) {
  auto loaded = load_editable_config(connection);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::optional<CheckedEditableConfig>();
  if (auto checked = check_node_purpose(connection, (*loaded)->config); !checked)
    return std::unexpected(std::move(checked.error()));
  auto view = load_retirement_view(connection, (*loaded)->config, (*loaded)->revision, ports);
  if (!view) return std::unexpected(std::move(view.error()));
  return CheckedEditableConfig{std::move(**loaded), std::move(*view)};
}

ConfigStoreResult<StoredEditableConfig> initialize_editable_config(persistence::Store& store,
                                                                   const EditableConfig& candidate,
                                                                   const ConfigStorePorts& ports) {
  SqliteConnection& connection = store.connection;
  auto transaction = begin_immediate(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  auto loaded = load_editable_config(connection);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) {
    // Nothing is written: the transaction only kept the row still while it was checked.
    if (auto checked = check_node_purpose(connection, (*loaded)->config); !checked)
      return std::unexpected(std::move(checked.error()));
    if (auto view = load_retirement_view(connection, (*loaded)->config, (*loaded)->revision, ports);
        !view)
      return std::unexpected(std::move(view.error()));
    transaction->rollback();
    return std::move(**loaded);
  }

  auto prepared = config::prepare_stored_editable_config(candidate);
  if (!prepared) return config_failure(ConfigStoreError::invalid(std::move(prepared.error())));

  auto roles_row = node_roles::load_node_roles_row(connection);
  if (!roles_row) {
    return config_failure(
        ConfigStoreError::unavailable(node_roles::role_error_message(roles_row.error())));
  }
  if (!*roles_row && prepared->config.node_purpose) {
    auto seeded = node_roles::seed_role_row();
    if (!seeded) return config_failure(ConfigStoreError::unavailable(std::move(seeded.error())));
    if (auto inserted = run_config_statement(connection, kInsertNodeRoles,
                                             node_roles::node_roles_json(seeded->row));
        !inserted)
      return std::unexpected(std::move(inserted.error()));
  }
  if (auto checked = check_node_purpose(connection, prepared->config); !checked)
    return std::unexpected(std::move(checked.error()));

  if (auto inserted = run_config_statement(connection, kInsertRow, prepared->payload); !inserted)
    return std::unexpected(std::move(inserted.error()));
  if (auto committed = transaction->commit(); !committed) return fail_sql(committed.error());
  return StoredEditableConfig{
      .config = std::move(prepared->config), .revision = 1, .audit_sequence = 0};
}

// ---------------------------------------------------------------------------------------
// Commit

bool equal_analysis_clocks(const std::optional<std::string>& a,
                           const std::optional<std::string>& b) {
  return a == b;
}

EditableConfig reconcile_editable_config(const EditableConfig& stored, const EditableConfig& next) {
  EditableConfig copy = config::clone_editable_config(next);
  for (SourceConfig& source : copy.sources) {
    if (source.original_sdp) continue;
    const SourceConfig* previous = first_with_id(stored.sources, source.source_id);
    if (previous && !config::source_transport_equals(*previous, source)) {
      const bool same_declarations =
          source.clock_declarations
              ? matches_clock_summary(*source.clock_declarations, *previous)
              : previous->analysis && source.analysis &&
                    equal_analysis_clocks(source.analysis->reference_clock,
                                          previous->analysis->reference_clock) &&
                    equal_analysis_clocks(source.analysis->media_clock,
                                          previous->analysis->media_clock);
      if (same_declarations) clock_reference::clear_declarations_on_target_change(source);
    }
    // The SDP stays only with the receive target and declarations it describes.
    for (const SourceConfig& candidate : stored.sources) {
      if (candidate.source_id != source.source_id) continue;
      if (!config::source_transport_equals(candidate, source)) continue;
      if (source.clock_declarations &&
          !matches_clock_summary(*source.clock_declarations, candidate))
        continue;
      source.original_sdp = candidate.original_sdp;
      break;
    }
  }
  return copy;
}

std::string configuration_audit_message(std::uint64_t stored_revision, std::uint64_t new_revision,
                                        const EditableConfig& next,
                                        const RetirementRecord& retirement) {
  std::string message =
      fmt::format("Configuration revision {} replaced by {} ({} sources, {} threshold groups)",
                  stored_revision, new_revision, next.sources.size(), next.thresholds.size());
  if (retirement.compacted) {
    message += fmt::format(
        "; retirement ledger compacted: observations before revision {} cannot restore alarms or "
        "notify",
        retirement.floor);
  }
  return message;
}

ConfigStoreResult<CommittedEditableConfig> commit_editable_config(persistence::Store& store,
                                                                  std::uint64_t expected_revision,
                                                                  const EditableConfig& next,
                                                                  std::uint64_t monotonic_ns,
                                                                  const ConfigStorePorts& ports) {
  if (auto valid = config::validate_editable_config(next); !valid)
    return config_failure(ConfigStoreError::invalid(std::move(valid.error())));

  SqliteConnection& connection = store.connection;
  auto transaction = begin_immediate(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  auto loaded = load_editable_config(connection);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return config_failure(ConfigStoreError::uninitialized());
  const StoredEditableConfig& stored = **loaded;
  if (stored.revision != expected_revision)
    return config_failure(ConfigStoreError::conflict(stored.revision));
  if (next.node_purpose != stored.config.node_purpose) return fail_invalid(kPurposeImmutable);
  if (auto checked = check_node_purpose(connection, next); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto rates = check_source_rate_changes(stored.config.sources, next.sources); !rates)
    return config_failure(ConfigStoreError::invalid(std::move(rates.error())));

  auto prepared =
      config::prepare_stored_editable_config(reconcile_editable_config(stored.config, next));
  if (!prepared) return config_failure(ConfigStoreError::invalid(std::move(prepared.error())));

  if (stored.revision >= kMaxConfigRevision)
    return config_failure(ConfigStoreError::unavailable(std::string(kRevisionExhausted)));
  const std::uint64_t revision = stored.revision + 1;

  if (ports.retire_notifications) {
    if (auto retired = ports.retire_notifications(connection, stored.config, prepared->config);
        !retired)
      return config_failure(ConfigStoreError::unavailable(std::move(retired.error())));
  }
  const auto alarm_ids = [&](const EditableConfig& c) {
    return ports.configured_alarm_ids ? ports.configured_alarm_ids(c) : std::set<std::string>{};
  };
  const std::set<std::string> changed =
      ports.changed_alarm_ids ? ports.changed_alarm_ids(stored.config, prepared->config)
                              : std::set<std::string>{};
  auto recorded = record_config_retirements(connection, alarm_ids(stored.config),
                                            alarm_ids(prepared->config), changed, revision);
  if (!recorded) return config_failure(from_retirement(std::move(recorded.error())));
  const RetirementRecord retirement = *recorded;
  auto view = load_retirement_view(connection, prepared->config, revision, ports);
  if (!view) return std::unexpected(std::move(view.error()));

  auto state = read_state_row(connection);
  if (!state) return config_failure(ConfigStoreError::unavailable(std::move(state.error())));
  if (*state) {
    retain_configured_sources(*view, **state);
    if (auto updated =
            run_config_statement(connection, kUpdateState, common::dump_json_value(**state));
        !updated)
      return std::unexpected(std::move(updated.error()));
  }

  const std::string message =
      configuration_audit_message(stored.revision, revision, prepared->config, retirement);
  std::string audit = write_audit_event(message, monotonic_ns);
  if (audit.size() > kConfigAuditBound) return fail_invalid(kAuditExceedsBound);
  if (auto inserted = run_config_statement(connection, sql::kInsertEvent, audit); !inserted)
    return std::unexpected(std::move(inserted.error()));
  const std::int64_t audit_sequence = connection.last_insert_rowid();

  if (auto replaced = run_config_statement(connection, kReplaceRow, revision, audit_sequence,
                                           prepared->payload, expected_revision);
      !replaced)
    return std::unexpected(std::move(replaced.error()));
  if (connection.changes() != 1)
    return config_failure(ConfigStoreError::unavailable(std::string(kRowNotReplaced)));

  auto through = persistence::prune_point(connection);
  if (!through) {
    const SqliteError* sql = common::sqlite_error_of(through.error());
    return config_failure(sql ? storage_unavailable(*sql)
                              : ConfigStoreError::unavailable(fmt::format(
                                    "{}{}", kStorageUnavailable, through.error().message())));
  }
  for (std::string_view sql :
       {sql::kDeleteEventsThrough, sql::kDeleteOriginsThrough, sql::kRaisePrunedThrough}) {
    if (auto pruned = run_config_statement(connection, sql, *through); !pruned)
      return std::unexpected(std::move(pruned.error()));
  }

  if (auto committed = transaction->commit(); !committed) return fail_sql(committed.error());
  return CommittedEditableConfig{
      .config = std::move(prepared->config),
      .revision = revision,
      .audit_sequence = static_cast<std::uint64_t>(audit_sequence),
      .retirement_view = std::make_shared<const ConfigRetirementView>(std::move(*view)),
      .audit_event = std::move(audit),
  };
}

ConfigStoreResult<RestoredEditableConfig> commit_restored_editable_config(
    persistence::Store& store, std::uint64_t expected_revision, const EditableConfig& next,
    std::uint64_t monotonic_ns, const ConfigStorePorts& ports) {
  auto committed = commit_editable_config(store, expected_revision, next, monotonic_ns, ports);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return RestoredEditableConfig{.config = std::move(committed->config),
                                .revision = committed->revision,
                                .audit_sequence = committed->audit_sequence};
}

// ---------------------------------------------------------------------------------------
// Worker admission

std::expected<void, ConfigStoreError> admit_config_commit(const ConfigCommitAdmission& admission,
                                                          const EditableConfig& next) {
  // A pin is tested before anything else, so a recovery never sees its configuration replaced.
  if (admission.pins != 0) {
    return config_failure(ConfigStoreError::unavailable(std::string(
        admission.abandon_requested ? kShutdownBeforeConfigCommit : kPinnedByRecovery)));
  }
  if (admission.abandon_requested)
    return config_failure(ConfigStoreError::unavailable(std::string(kShutdownBeforeConfigCommit)));
  if (auto valid = config::validate_editable_config(next); !valid)
    return config_failure(ConfigStoreError::invalid(std::move(valid.error())));
  const bool source_free = next.sources.empty() && next.http_audio_sources.empty() &&
                           next.node_purpose == config::NodePurpose::AudioInputV1;
  if (source_free) {
    for (const std::string& role : admission.enabled_roles) {
      if (std::ranges::find(kReceiveOutputRoles, role) != kReceiveOutputRoles.end())
        return fail_invalid(kSourceFreeConflict);
    }
  }
  return {};
}

bool is_config_commit_fault(const ConfigStoreError& error) {
  return error.kind == ConfigStoreError::Kind::Unavailable;
}

// ---------------------------------------------------------------------------------------
// Node-role save

std::expected<void, node_roles::NodeRoleError> validate_node_role_request(
    const NodeRoleSaveRequest& request) {
  using node_roles::NodeRoleError;
  const auto invalid = [](std::string_view text) {
    return std::unexpected(NodeRoleError::invalid(std::string(text)));
  };
  if (auto expected = node_roles::parse_revision(request.expected_revision); !expected)
    return invalid(expected.error());
  if (request.checker_threads && (*request.checker_threads < 1 || *request.checker_threads > 64))
    return invalid(kCheckerThreadsRange);
  if (request.analysis_workers && (*request.analysis_workers < 1 || *request.analysis_workers > 4))
    return invalid(kAnalysisWorkersRange);
  if (request.processing_workers) {
    if (*request.processing_workers == 0 &&
        request.processing_transport == node_roles::ProcessingTransport::Packet)
      return invalid(kPacketNeedsWorker);
    if (*request.processing_workers > 256) return invalid(kProcessingWorkersRange);
  }
  if (auto roles = node_roles::parse_role_names(request.enabled_roles); !roles)
    return invalid(roles.error());
  if (!request.confirm_restart_consequences) return invalid(kConfirmRestart);
  return {};
}

std::expected<node_roles::Saved, node_roles::NodeRoleError> save_node_roles(
    SqliteConnection& connection, const NodeRoleSaveRequest& request) {
  using node_roles::NodeRoleError;
  using node_roles::ProcessingTransport;
  const auto invalid = [](std::string_view text) {
    return std::unexpected(NodeRoleError::invalid(std::string(text)));
  };
  const auto unavailable = [] { return std::unexpected(NodeRoleError::unavailable()); };

  // The worker repeats the client's checks: a request may reach it by any path.
  if (auto valid = validate_node_role_request(request); !valid)
    return std::unexpected(std::move(valid.error()));
  auto roles = node_roles::parse_role_names(request.enabled_roles);
  if (!roles) return invalid(roles.error());

  auto transaction = SqliteTransaction::begin(connection, TransactionBehavior::Immediate);
  if (!transaction) return unavailable();

  auto stored = node_roles::load_node_roles(connection);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->revision != request.expected_revision)
    return std::unexpected(NodeRoleError::changed());
  auto stored_roles = node_roles::validate_role_row(*stored);
  if (!stored_roles) return invalid(stored_roles.error());

  auto configuration = load_editable_config(connection);
  if (!configuration || !*configuration) return unavailable();
  const EditableConfig& current = (*configuration)->config;
  const bool input_purpose = current.node_purpose == config::NodePurpose::AudioInputV1;
  if (input_purpose) {
    auto row = node_roles::load_node_roles_row(connection);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return unavailable();
  }
  if (auto valid = config::validate_editable_config(current); !valid) return invalid(valid.error());
  const node_roles::NodeRoleSet& wanted = *roles;
  if (input_purpose && current.sources.empty() && current.http_audio_sources.empty() &&
      (wanted.monitor_analyzer || wanted.recorder_logger || wanted.bridge_router ||
       wanted.audio_output_stagebox))
    return invalid(kSourceFreeRoles);
  if ((wanted.audio_output_stagebox && !stored_roles->audio_output_stagebox) ||
      (wanted.audio_input && !stored_roles->audio_input))
    return invalid(kHostAudioUnavailable);

  node_roles::Saved next;
  next.enabled_roles = node_roles::enabled_role_names(wanted);
  next.processing_workers = request.processing_workers.value_or(stored->processing_workers);
  next.processing_transport =
      request.processing_transport ? request.processing_transport : stored->processing_transport;
  next.checker_threads = request.checker_threads.value_or(stored->checker_threads);
  next.analysis_workers = request.analysis_workers.value_or(stored->analysis_workers);
  if (next.processing_workers == 0 && next.processing_transport == ProcessingTransport::Packet)
    return invalid(kPacketNeedsWorkerInline);

  if (wanted == *stored_roles && next.processing_workers == stored->processing_workers &&
      next.processing_transport == stored->processing_transport &&
      next.checker_threads == stored->checker_threads &&
      next.analysis_workers == stored->analysis_workers)
    return std::move(*stored);

  auto stored_revision = node_roles::parse_revision(stored->revision);
  if (!stored_revision || *stored_revision >= node_roles::kMaxRevision) return unavailable();
  next.revision = fmt::format("{}", *stored_revision + 1);
  next.schema_version = node_roles::derived_schema_version(next);

  std::string payload;
  common::StringSink sink(payload);
  if (!node_roles::write_node_roles_json(sink, next)) return unavailable();
  if (!run_config_statement(connection, kUpsertNodeRoles, payload)) return unavailable();
  if (!transaction->commit()) return unavailable();
  return next;
}

}  // namespace persistence
