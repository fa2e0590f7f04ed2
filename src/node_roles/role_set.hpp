// The node role set: which of the system's large functions this node runs, the payload of the
// single `node_roles` row of the events database that stores it with the capture path's start-up
// settings, the checks of that row, the check of a configuration's node purpose against it, and
// the running role set that the role gate asks. The row is read once at start-up and fixes the
// running role set for the whole run; a saved change takes effect only at the next start.
// Everything here is pure except the readers that take a database connection, which belong to
// the caller's thread for the call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"
#include "common/stop_flag.hpp"
#include "config/document.hpp"

namespace common {
class SqliteConnection;
}
namespace persistence {
struct Store;
}

namespace node_roles {

// The six role names in canonical order: every list of role names follows it.
inline constexpr std::array<std::string_view, 6> kRoleNames{
    "monitor_analyzer", "recorder_logger",       "gateway",
    "bridge_router",    "audio_output_stagebox", "audio_input"};

// Six flags in the order of kRoleNames.
struct NodeRoleSet {
  bool monitor_analyzer = false;
  bool recorder_logger = false;
  bool gateway = false;
  bool bridge_router = false;
  bool audio_output_stagebox = false;
  bool audio_input = false;

  bool operator==(const NodeRoleSet&) const = default;
};

enum class ProcessingTransport : std::uint8_t { Packet, Udp };

// The payload of the `node_roles` row.
struct Saved {
  std::uint32_t schema_version = 1;
  std::string revision;  // canonical decimal of 1..9007199254740991
  std::vector<std::string> enabled_roles;
  std::uint16_t processing_workers = 0;  // 0: not set (inline mode)
  std::uint8_t analysis_workers = 1;
  std::uint16_t checker_threads = 1;
  std::optional<ProcessingTransport> processing_transport;

  bool operator==(const Saved&) const = default;
};

// The failure of every node-role operation.
struct NodeRoleError {
  enum class Kind : std::uint8_t { Invalid, Changed, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string message;  // Invalid only

  static NodeRoleError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static NodeRoleError changed() { return {Kind::Changed, {}}; }
  static NodeRoleError unavailable() { return {Kind::Unavailable, {}}; }
  bool operator==(const NodeRoleError&) const = default;
};

inline constexpr std::string_view kInvalidRoleNames =
    "Unknown, duplicate or unimplemented node role";
inline constexpr std::string_view kInvalidRevision = "Invalid node-role revision";
inline constexpr std::string_view kUnsupportedSchema = "Unsupported node-role schema";
inline constexpr std::string_view kRolesChanged = "Node roles changed; reload before saving";
inline constexpr std::string_view kRolesUnavailable =
    "Node-role persistence unavailable; reload before retrying";
inline constexpr std::string_view kRestartRequired =
    "node roles require an explicit service restart";

// The largest revision: two to the 53rd power, less one, so that it stays exact in JSON numbers.
inline constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991;
// The longest payload the table admits.
inline constexpr std::size_t kMaxPayloadBytes = 2048;

// ---------------------------------------------------------------------------------------
// Role names and sets

// True when name is one of the six names (byte for byte) and its flag is set.
bool is_role_enabled(const NodeRoleSet& roles, std::string_view name);
// The names of the set flags in canonical order.
std::vector<std::string> enabled_role_names(const NodeRoleSet& roles);
// At most six names, each one of the six and none twice; order does not matter. Refusal:
// kInvalidRoleNames.
std::expected<NodeRoleSet, std::string> parse_role_names(std::span<const std::string> names);
// A canonical decimal in 1..kMaxRevision: no sign, no leading zero, no blank. Refusal:
// kInvalidRevision.
std::expected<std::uint64_t, std::string> parse_revision(std::string_view text);

// ---------------------------------------------------------------------------------------
// The row

// The schema version the thread settings call for; a stored row must say exactly this one.
std::uint32_t derived_schema_version(const Saved& row);
// The row's role set after the checks of its settings, schema, revision and names, in that order.
std::expected<NodeRoleSet, std::string> validate_role_row(const Saved& row);

// Monitor, recorder and gateway at revision "1", schema 1: what a table without a row means.
Saved default_role_row();
struct CheckedRow {
  Saved row;
  NodeRoleSet roles;
};
// No role at revision "1", transport "udp", schema 2: stored on first start when the start-up
// configuration declares an explicit node purpose. Passed through validate_role_row.
std::expected<CheckedRow, std::string> seed_role_row();

// The payload: compact JSON, keys in declaration order, the revision as a string, each optional
// key only when it differs from its default. Fails only when the sink refuses a write.
common::IoResult<void> write_node_roles_json(common::JsonSink& sink, const Saved& row);
std::string node_roles_json(const Saved& row);
// Reads a payload strictly (unknown, repeated and missing required keys refused). Form only:
// validate_role_row checks the values.
std::expected<Saved, std::string> read_node_roles_json(std::string_view text);

// ---------------------------------------------------------------------------------------
// Reading the row from the events database

// The stored row, checked: nothing when the table has no row; Unavailable for a second row, an
// id other than 1, a payload that is not text, longer than kMaxPayloadBytes, unreadable or
// refused by validate_role_row, and for any database failure.
std::expected<std::optional<Saved>, NodeRoleError> load_node_roles_row(
    common::SqliteConnection& connection);
// The stored row, or the default row when the table has none. A row that cannot be trusted is
// never replaced by the default.
std::expected<Saved, NodeRoleError> load_node_roles(common::SqliteConnection& connection);
// load_node_roles on the state store's own connection.
std::expected<Saved, NodeRoleError> load_store_node_roles(persistence::Store& store);

// The text of an error: its message for Invalid, else its fixed sentence.
std::string role_error_message(const NodeRoleError& error);
inline std::string to_message(const NodeRoleError& error) {
  return role_error_message(error);
}

// ---------------------------------------------------------------------------------------
// Node purpose

enum class PurposeFailureKind : std::uint8_t { Configuration, RoleRow };
struct PurposeFailure {
  PurposeFailureKind kind;
  std::string message;
};

inline constexpr std::string_view kPurposeNeedsRow =
    "Explicit node purpose requires its persisted role row";
inline constexpr std::string_view kPurposeConflict =
    "source-free audio_input purpose conflicts with selected receive/output roles";

// Whether the configuration's node purpose fits the stored row: the row readable and sound (its
// failure a RoleRow failure), present when the purpose is explicit, the configuration valid, and a
// source-free audio_input node enabling none of monitor_analyzer, recorder_logger, bridge_router,
// audio_output_stagebox (configuration failures). Writes nothing.
std::expected<void, PurposeFailure> check_purpose_against_roles(
    common::SqliteConnection& connection, const config::EditableConfig& config);

// ---------------------------------------------------------------------------------------
// The running role set and the role gate

// The node-role part of the server's shared runtime state, as copied under that state's lock
// whenever the gate is asked.
struct NodeRoleState {
  // Written once at start-up by set_session_roles; only read afterwards.
  NodeRoleSet running_roles;
  // Raised by the owner of the shared runtime state when it is torn down; null when absent.
  common::SharedStopFlag runtime_stop;
  common::SharedStopFlag runtime_block_stop;
};

// True when either stop flag exists and is raised (acquire loads).
bool stop_flag_raised(const NodeRoleState& state);

// Whether a role is in force for this run. "audio_input" is never admitted, whatever the set
// says; any other name exactly when is_role_enabled finds it set.
bool is_role_admitted(const NodeRoleState& state, std::string_view role);

// The process-wide write-once copy of the node-role state, published by the start-up after it
// has recorded the running roles. Reading whether it was published takes no lock.
class PublishedNodeRoles {
 public:
  PublishedNodeRoles() = default;
  PublishedNodeRoles(const PublishedNodeRoles&) = delete;
  PublishedNodeRoles& operator=(const PublishedNodeRoles&) = delete;

  // Stores the copy once; false (nothing changed) when a copy was published already.
  bool publish(NodeRoleState state);
  bool published() const { return value_.load(std::memory_order_acquire) != nullptr; }
  // The published copy, or nullptr before publication.
  const NodeRoleState* get() const { return value_.load(std::memory_order_acquire); }

  ~PublishedNodeRoles();

 private:
  std::atomic<const NodeRoleState*> value_{nullptr};
};

// The cell of this process.
PublishedNodeRoles& process_node_roles();

// Records the running role set into the locked node-role part of the shared runtime state
// (the caller holds that state's lock). Once `published` holds a copy, changes nothing and fails
// with kRestartRequired: roles never change in a running server.
std::expected<void, std::string> set_session_roles(NodeRoleState& locked_state,
                                                   const NodeRoleSet& roles,
                                                   const PublishedNodeRoles& published);

// The node-role part of the shared runtime state behind its own lock, for a server whose runtime
// state holds nothing else yet. The gate copies it under the lock; start-up writes it once.
class SessionRoles {
 public:
  explicit SessionRoles(NodeRoleState initial = {}) : state_(std::move(initial)) {}
  SessionRoles(const SessionRoles&) = delete;
  SessionRoles& operator=(const SessionRoles&) = delete;

  // A copy taken under the lock.
  NodeRoleState snapshot() const;
  // set_session_roles under the lock.
  std::expected<void, std::string> set(const NodeRoleSet& roles,
                                       const PublishedNodeRoles& published);

 private:
  mutable std::mutex mutex_;
  NodeRoleState state_;
};

// The start-up's step: reads and checks the row (the default row when the table has none),
// records its set as the running roles, publishes the process-wide copy and returns it. Failures:
// the row's error text (role_error_message), or kRestartRequired when roles were published
// already. A row that cannot be trusted ends the start; it is never replaced by the default.
std::expected<NodeRoleState, std::string> establish_running_roles(
    common::SqliteConnection& connection, SessionRoles& session, PublishedNodeRoles& published);

}  // namespace node_roles

template <>
struct common::EnumWords<node_roles::ProcessingTransport> {
  static constexpr std::string_view name = "ProcessingTransport";
  static constexpr std::array<std::string_view, 2> words{"packet", "udp"};
};

template <>
struct common::RecordSchema<node_roles::Saved> {
  using S = node_roles::Saved;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::schema_version>("schema_version"), common::field<&S::revision>("revision"),
      common::field<&S::enabled_roles>("enabled_roles"),
      common::field<&S::processing_workers>("processing_workers", D),
      common::field<&S::analysis_workers>("analysis_workers", D),
      common::field<&S::checker_threads>("checker_threads", D),
      common::field<&S::processing_transport>("processing_transport", D));
};
