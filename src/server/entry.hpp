// The process entry of tolvane-monitor: the first argument selects a one-shot command ("setup",
// the recovery commands "backup", "restore" and "verify-backup", the "fleet-node" set-up commands)
// or the server; the outcome becomes the exit status. One-shot results go to standard output as
// one compact JSON line; every diagnostic, the one "Error: " line of a failure included, goes to
// standard error. Exit statuses: 0 success, 1 failure, 74 and 75 only after a server run that
// failed once a volume had filled up.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/failure.hpp"

namespace server {

extern const std::string_view kRecoveryUsage;
extern const std::string_view kFleetNodeUsage;

// Process exit flags, set by the recorder and read once at exit: a storage write failed because
// the volume was full, and the volume-full marker was written and synced. Write-once.
void note_volume_full_seen();
void note_volume_full_marker_written();
bool volume_full_seen();
bool volume_full_marker_written();

enum class FleetNodeCommand { Init, Descriptor, ImportOffer };

// A checked fleet node set-up command.
struct FleetNodeRequest {
  FleetNodeCommand command = FleetNodeCommand::Init;
  std::string state_dir;
  std::optional<std::string> node_id;
  std::optional<std::string> controller;
  std::optional<std::string> offer_file;
  bool replace_pending = false;
};

// The arguments after "fleet-node" (not the "--help" form): the command and its option pairs, or
// the message that refuses them (the usage text for a missing or unknown command).
std::expected<FleetNodeRequest, std::string> parse_fleet_node_command(
    std::span<const std::string> args);

// The exit status for a finished run; prints the "Error: " line when the status is 1.
int finish(const std::expected<void, Failure>& outcome, bool server_run);

// Runs the process for its arguments (without the program name) and gives the exit status.
int main(std::span<const std::string> args);

// Builds the server's runtime, runs the main server task on it and gives the task's outcome.
std::expected<void, Failure> run_server(std::span<const std::string> args);

}  // namespace server
