// The process entry: sub-command dispatch, the fleet node command forms, and the exit status.
#include "server/entry.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/stderr_log.hpp"
#include "common/utf8.hpp"
#include "server/process_limits.hpp"
#include "server/setup.hpp"
#include "server/task.hpp"

namespace server {

const std::string_view kRecoveryUsage =
    "Offline recovery (stop the monitor first):\n"
    "  tolvane-monitor backup --data-dir DIR [--runtime-dir DIR] --config FILE "
    "--admin-token-file FILE [--viewer-token-file FILE] --destination NEW_DIR\n"
    "  tolvane-monitor verify-backup --bundle DIR --manifest-sha256 SHA256\n"
    "  tolvane-monitor restore --bundle DIR --manifest-sha256 SHA256 --installation-id ID "
    "--destination NEW_DIR [--runtime-dir DIR]\n"
    "Optional: --max-bytes N (default10GiB,max1TiB), --max-seconds N (default3600,max86400; "
    "cooperative, not a hard I/O deadline). Private output parent required. Backup with non-null "
    "schedule_history requires an explicit disjoint --runtime-dir; supplied runtime paths are "
    "validated even without history, never copied. Restore does not require a runtime directory; "
    "an optional supplied path is validated. Exact current build or explicitly mapped production "
    "producer/profile only; arbitrary cross-version restore and downgrade are unsupported. "
    "External notification/SNMP/mount credentials are not included. PEM private-key material is "
    "rejected in copied assets. Current optional Cloud/WireGuard and remote-ACK layouts are "
    "admitted only when unused; used control history is unsupported, never erased. Restored ACK "
    "metadata remains preserved with remote ACK unavailable; no reactivation is provided. "
    "Full-state backup/verify/restore rejects any Fleet enrollment history (including "
    "retired/quarantined identities) or damaged security metadata; safe controller-identity "
    "recovery is not yet supported, and these operations never reset or roll back node trust. "
    "Restore disables sources, PTP, recording, retention and delivery, and clears recording "
    "windows/imported schedule history; valid recurring definitions remain disabled drafts and "
    "restart resume is off. Review and explicitly save future settings before reactivation.";

const std::string_view kFleetNodeUsage =
    "Usage: tolvane-monitor fleet-node init --state-dir NEW_ABSOLUTE_PRIVATE_DIRECTORY "
    "[--node-id ID]\n"
    "       tolvane-monitor fleet-node descriptor --state-dir DIRECTORY\n"
    "       tolvane-monitor fleet-node import-offer --state-dir DIRECTORY --controller "
    "https://HOST:PORT --offer-file PUBLIC_OFFER_JSON [--replace-pending yes|no]\n"
    "Explicit local setup only. Private keys never leave the owner-only directory. Existing "
    "confirmed controller bindings cannot be replaced. No network request is sent. Runtime "
    "connection remains off until --fleet-node-connect yes --fleet-node-state-dir DIRECTORY "
    "--fleet-node-ca-file CA_CERTIFICATE_PEM.";

namespace {

constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::string_view kFleetOptionNeedsValue = "Fleet node setup option requires a value";
constexpr std::string_view kFleetOptionUnknown = "Unknown or duplicate Fleet node setup option";
constexpr std::string_view kStateDirRequired = "--state-dir is required";
constexpr std::string_view kControllerRequired = "--controller is required";
constexpr std::string_view kOfferFileRequired = "--offer-file is required";
constexpr std::string_view kReplacePendingWord = "--replace-pending must be yes or no";
constexpr std::string_view kArgumentNotText = "command-line argument is not valid UTF-8";
constexpr std::string_view kRecoveryUnavailable =
    "offline recovery commands are not available in this build";
constexpr std::string_view kFleetNodeUnavailable =
    "fleet node setup commands are not available in this build";

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitVolumeFull = 74;
constexpr int kExitVolumeFullRecorded = 75;

std::atomic<bool> volume_full_seen_flag{false};
std::atomic<bool> volume_full_marker_flag{false};

// Writes the whole text to standard output. With SIGPIPE ignored a closed pipe shows as EPIPE.
std::expected<void, Failure> print_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(Failure(common::IoError::last_os_error()));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, Failure> print_line(std::string text) {
  text.push_back('\n');
  return print_stdout(text);
}

bool is_recovery_command(std::string_view word) {
  return word == "backup" || word == "restore" || word == "verify-backup";
}

std::expected<void, Failure> run_setup(std::span<const std::string> args) {
  auto result = server::run(args);
  if (!result) return std::unexpected(std::move(result.error()));
  return print_line(std::move(*result));
}

std::expected<void, Failure> run_recovery(std::span<const std::string> args) {
  if (args.size() == 2 && args[1] == "--help") return print_line(std::string(kRecoveryUsage));
  // Every file and directory a recovery command creates is private to the user.
  ::umask(077);
  return std::unexpected(Failure(std::string(kRecoveryUnavailable)));
}

std::expected<void, Failure> run_fleet_node(std::span<const std::string> args) {
  if (args.size() == 2 && args[1] == "--help") {
    return print_line(common::dump_json_value(nlohmann::json{{"usage", kFleetNodeUsage}}));
  }
  auto request = parse_fleet_node_command(args.subspan(1));
  if (!request) return std::unexpected(Failure(std::move(request.error())));
  return std::unexpected(Failure(std::string(kFleetNodeUnavailable)));
}

}  // namespace

std::string Failure::message() const {
  if (const auto* error = io_error()) return error->message();
  return std::get<std::string>(value_);
}

std::string Failure::diagnostic() const {
  if (const auto* error = io_error()) return error->diagnostic();
  return common::debug_quote(std::get<std::string>(value_));
}

void note_volume_full_seen() {
  volume_full_seen_flag.store(true, std::memory_order_seq_cst);
}

void note_volume_full_marker_written() {
  volume_full_marker_flag.store(true, std::memory_order_seq_cst);
}

bool volume_full_seen() {
  return volume_full_seen_flag.load(std::memory_order_acquire);
}

bool volume_full_marker_written() {
  return volume_full_marker_flag.load(std::memory_order_acquire);
}

std::expected<FleetNodeRequest, std::string> parse_fleet_node_command(
    std::span<const std::string> args) {
  const auto refuse = [](std::string_view message) {
    return std::unexpected(std::string(message));
  };
  if (args.empty()) return refuse(kFleetNodeUsage);
  FleetNodeRequest request;
  std::vector<std::string_view> accepted;
  if (args[0] == "init") {
    request.command = FleetNodeCommand::Init;
    accepted = {"--state-dir", "--node-id"};
  } else if (args[0] == "descriptor") {
    request.command = FleetNodeCommand::Descriptor;
    accepted = {"--state-dir"};
  } else if (args[0] == "import-offer") {
    request.command = FleetNodeCommand::ImportOffer;
    accepted = {"--state-dir", "--controller", "--offer-file", "--replace-pending"};
  } else {
    return refuse(kFleetNodeUsage);
  }

  std::map<std::string_view, std::string> given;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end() ||
        given.contains(name)) {
      return refuse(kFleetOptionUnknown);
    }
    if (i + 1 >= args.size()) return refuse(kFleetOptionNeedsValue);
    // The value is taken unchanged, even when it looks like an option.
    given.emplace(name, args[i + 1]);
  }
  const auto take = [&](std::string_view name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };

  auto state_dir = take("--state-dir");
  if (!state_dir) return refuse(kStateDirRequired);
  request.state_dir = std::move(*state_dir);
  request.node_id = take("--node-id");
  if (request.command == FleetNodeCommand::ImportOffer) {
    request.controller = take("--controller");
    if (!request.controller) return refuse(kControllerRequired);
    request.offer_file = take("--offer-file");
    if (!request.offer_file) return refuse(kOfferFileRequired);
    const std::string replace = take("--replace-pending").value_or("no");
    if (replace != "yes" && replace != "no") return refuse(kReplacePendingWord);
    request.replace_pending = replace == "yes";
  }
  return request;
}

int finish(const std::expected<void, Failure>& outcome, bool server_run) {
  if (outcome) return kExitSuccess;
  // A run that failed after a full volume tells the desktop app so by its status alone.
  if (server_run && volume_full_seen()) {
    return volume_full_marker_written() ? kExitVolumeFullRecorded : kExitVolumeFull;
  }
  common::write_stderr_line(std::string(kErrorPrefix) + outcome.error().diagnostic());
  return kExitFailure;
}

std::expected<void, Failure> run_server(std::span<const std::string> args) {
  // Before any thread or descriptor exists: the operator listener sizes its connection cap from
  // the open-file limit, and the heap policy holds for every allocation.
  server::raise_open_file_limit();
  server::apply_allocator_policy();
  return server::run_to_completion(args, server::default_hooks());
}

int main(std::span<const std::string> args) {
  // Output to a closed pipe must show as a write failure, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!std::all_of(args.begin(), args.end(),
                   [](const std::string& a) { return common::is_utf8(a); })) {
    return finish(std::unexpected(Failure(std::string(kArgumentNotText))), false);
  }
  if (args.empty()) return finish(run_server(args), true);
  const std::string& command = args[0];
  if (command == "setup") return finish(run_setup(args.subspan(1)), false);
  if (is_recovery_command(command)) return finish(run_recovery(args), false);
  if (command == "fleet-node") return finish(run_fleet_node(args), false);
  return finish(run_server(args), true);
}

}  // namespace server
