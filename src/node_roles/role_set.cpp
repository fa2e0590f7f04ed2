// The node role set and its persisted row. The row's checks run in a fixed order so that the
// first failing rule decides the message; every message is a fixed sentence shown unchanged.
#include "node_roles/role_set.hpp"

#include <charconv>
#include <system_error>

#include "common/sqlite.hpp"
#include "persistence/db.hpp"

namespace node_roles {

namespace {

constexpr std::string_view kSelectRow =
    "SELECT id,typeof(payload),CAST(substr(CAST(payload AS BLOB),1,2049) AS TEXT) FROM node_roles "
    "LIMIT 2";

constexpr std::uint16_t kMaxProcessingWorkers = 256;
constexpr std::uint8_t kMaxAnalysisWorkers = 4;
constexpr std::uint16_t kMaxCheckerThreads = 64;

// Pointers to the flags, in the order of kRoleNames.
constexpr std::array<bool NodeRoleSet::*, 6> kFlags{
    &NodeRoleSet::monitor_analyzer, &NodeRoleSet::recorder_logger,       &NodeRoleSet::gateway,
    &NodeRoleSet::bridge_router,    &NodeRoleSet::audio_output_stagebox, &NodeRoleSet::audio_input};

std::optional<std::size_t> role_index(std::string_view name) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i)
    if (kRoleNames[i] == name) return i;
  return std::nullopt;
}

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

}  // namespace

bool is_role_enabled(const NodeRoleSet& roles, std::string_view name) {
  auto index = role_index(name);
  return index && roles.*kFlags[*index];
}

std::vector<std::string> enabled_role_names(const NodeRoleSet& roles) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kRoleNames.size(); ++i)
    if (roles.*kFlags[i]) names.emplace_back(kRoleNames[i]);
  return names;
}

std::expected<NodeRoleSet, std::string> parse_role_names(std::span<const std::string> names) {
  if (names.size() > kRoleNames.size()) return refuse(kInvalidRoleNames);
  NodeRoleSet roles;
  for (const std::string& name : names) {
    auto index = role_index(name);
    // A flag already set means the name came earlier in the list.
    if (!index || roles.*kFlags[*index]) return refuse(kInvalidRoleNames);
    roles.*kFlags[*index] = true;
  }
  return roles;
}

std::expected<std::uint64_t, std::string> parse_revision(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse(kInvalidRevision);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return refuse(kInvalidRevision);
  if (value == 0 || value > kMaxRevision) return refuse(kInvalidRevision);
  // Only the canonical spelling names a revision: "+1" and "01" are refused here.
  if (std::to_string(value) != text) return refuse(kInvalidRevision);
  return value;
}

std::uint32_t derived_schema_version(const Saved& row) {
  if (row.checker_threads != 1) return 4;
  if (row.analysis_workers != 1) return 3;
  if (row.processing_workers == 0 && !row.processing_transport) return 1;
  return 2;
}

std::expected<NodeRoleSet, std::string> validate_role_row(const Saved& row) {
  if (row.processing_workers == 0 && row.processing_transport == ProcessingTransport::Packet)
    return refuse(kUnsupportedSchema);
  if (row.processing_workers > kMaxProcessingWorkers) return refuse(kUnsupportedSchema);
  if (row.analysis_workers < 1 || row.analysis_workers > kMaxAnalysisWorkers)
    return refuse(kUnsupportedSchema);
  if (row.checker_threads < 1 || row.checker_threads > kMaxCheckerThreads)
    return refuse(kUnsupportedSchema);
  if (row.schema_version != derived_schema_version(row)) return refuse(kUnsupportedSchema);
  if (auto revision = parse_revision(row.revision); !revision)
    return std::unexpected(std::move(revision.error()));
  return parse_role_names(row.enabled_roles);
}

Saved default_role_row() {
  Saved row;
  row.schema_version = 1;
  row.revision = "1";
  row.enabled_roles = {"monitor_analyzer", "recorder_logger", "gateway"};
  return row;
}

std::expected<CheckedRow, std::string> seed_role_row() {
  Saved row;
  row.schema_version = 2;
  row.revision = "1";
  row.processing_transport = ProcessingTransport::Udp;
  auto roles = validate_role_row(row);
  if (!roles) return std::unexpected(std::move(roles.error()));
  return CheckedRow{std::move(row), *roles};
}

common::IoResult<void> write_node_roles_json(common::JsonSink& sink, const Saved& row) {
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("schema_version").u64(row.schema_version);
  w.key("revision").string(row.revision);
  w.key("enabled_roles").begin_array();
  for (const std::string& name : row.enabled_roles) w.string(name);
  w.end_array();
  if (row.processing_workers != 0) w.key("processing_workers").u64(row.processing_workers);
  if (row.analysis_workers != 1) w.key("analysis_workers").u64(row.analysis_workers);
  if (row.checker_threads != 1) w.key("checker_threads").u64(row.checker_threads);
  if (row.processing_transport)
    w.key("processing_transport").string(common::enum_word(*row.processing_transport));
  w.end_object();
  return w.status();
}

std::string node_roles_json(const Saved& row) {
  std::string out;
  common::StringSink sink(out);
  (void)write_node_roles_json(sink, row);
  return out;
}

std::expected<Saved, std::string> read_node_roles_json(std::string_view text) {
  return common::read_json_text<Saved>(text);
}

std::expected<std::optional<Saved>, NodeRoleError> load_node_roles_row(
    common::SqliteConnection& connection) {
  const auto unavailable = std::unexpected(NodeRoleError::unavailable());
  auto statement = connection.prepare(kSelectRow);
  if (!statement) return unavailable;
  auto first = statement->step();
  if (!first) return unavailable;
  if (!*first) return std::optional<Saved>();
  if (statement->column_int64(0) != 1) return unavailable;
  auto type = statement->column_text(1);
  if (!type || *type != "text") return unavailable;
  auto payload = statement->column_text(2);
  if (!payload || payload->size() > kMaxPayloadBytes) return unavailable;
  auto row = read_node_roles_json(*payload);
  if (!row || !validate_role_row(*row)) return unavailable;
  // The table admits one row; a second one means the file cannot be trusted.
  auto second = statement->step();
  if (!second || *second) return unavailable;
  return std::optional<Saved>(std::move(*row));
}

std::expected<Saved, NodeRoleError> load_node_roles(common::SqliteConnection& connection) {
  auto row = load_node_roles_row(connection);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return default_role_row();
  return std::move(**row);
}

std::expected<Saved, NodeRoleError> load_store_node_roles(persistence::Store& store) {
  return load_node_roles(store.connection);
}

std::string role_error_message(const NodeRoleError& error) {
  switch (error.kind) {
    case NodeRoleError::Kind::Invalid:
      return error.message;
    case NodeRoleError::Kind::Changed:
      return std::string(kRolesChanged);
    case NodeRoleError::Kind::Unavailable:
      break;
  }
  return std::string(kRolesUnavailable);
}

std::expected<void, PurposeFailure> check_purpose_against_roles(
    common::SqliteConnection& connection, const config::EditableConfig& config) {
  const auto role_row_failure = [](std::string message) {
    return std::unexpected(PurposeFailure{PurposeFailureKind::RoleRow, std::move(message)});
  };
  const auto config_failure = [](std::string message) {
    return std::unexpected(PurposeFailure{PurposeFailureKind::Configuration, std::move(message)});
  };
  const bool explicit_purpose = config.node_purpose == config::NodePurpose::AudioInputV1;

  auto stored = load_node_roles_row(connection);
  if (!stored) return role_row_failure(role_error_message(stored.error()));
  if (!*stored && explicit_purpose) return role_row_failure(std::string(kPurposeNeedsRow));
  const Saved row = *stored ? std::move(**stored) : default_role_row();
  auto roles = validate_role_row(row);
  if (!roles) return role_row_failure(std::move(roles.error()));

  if (auto valid = config::validate_editable_config(config); !valid)
    return config_failure(std::move(valid.error()));
  const bool source_free = config.sources.empty() && config.http_audio_sources.empty();
  // gateway and audio_input neither receive nor play out audio, so they never conflict.
  const bool receives_or_outputs = roles->monitor_analyzer || roles->recorder_logger ||
                                   roles->bridge_router || roles->audio_output_stagebox;
  if (explicit_purpose && source_free && receives_or_outputs)
    return config_failure(std::string(kPurposeConflict));
  return {};
}

bool stop_flag_raised(const NodeRoleState& state) {
  return (state.runtime_stop && state.runtime_stop->is_set()) ||
         (state.runtime_block_stop && state.runtime_block_stop->is_set());
}

bool is_role_admitted(const NodeRoleState& state, std::string_view role) {
  // Local audio input is not part of this server: never in force, whatever a stored row says.
  if (role == "audio_input") return false;
  return is_role_enabled(state.running_roles, role);
}

bool PublishedNodeRoles::publish(NodeRoleState state) {
  auto fresh = std::make_unique<const NodeRoleState>(std::move(state));
  const NodeRoleState* expected = nullptr;
  if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    return false;
  (void)fresh.release();
  return true;
}

PublishedNodeRoles::~PublishedNodeRoles() {
  delete value_.load(std::memory_order_acquire);
}

PublishedNodeRoles& process_node_roles() {
  static PublishedNodeRoles cell;
  return cell;
}

std::expected<void, std::string> set_session_roles(NodeRoleState& locked_state,
                                                   const NodeRoleSet& roles,
                                                   const PublishedNodeRoles& published) {
  if (published.published()) return refuse(kRestartRequired);
  locked_state.running_roles = roles;
  return {};
}

NodeRoleState SessionRoles::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::expected<void, std::string> SessionRoles::set(const NodeRoleSet& roles,
                                                   const PublishedNodeRoles& published) {
  std::lock_guard lock(mutex_);
  return set_session_roles(state_, roles, published);
}

std::expected<NodeRoleState, std::string> establish_running_roles(
    common::SqliteConnection& connection, SessionRoles& session, PublishedNodeRoles& published) {
  auto row = load_node_roles(connection);
  if (!row) return std::unexpected(role_error_message(row.error()));
  // The default row has no stored form to have been checked on reading.
  auto roles = validate_role_row(*row);
  if (!roles) return std::unexpected(std::move(roles.error()));
  if (auto recorded = session.set(*roles, published); !recorded)
    return std::unexpected(std::move(recorded.error()));
  NodeRoleState state = session.snapshot();
  if (!published.publish(state)) return refuse(kRestartRequired);
  return state;
}

}  // namespace node_roles
