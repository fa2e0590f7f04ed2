// The owner checker: on the socket owner thread, serves the outputs a source's PCM checker
// worker queued, checking each against what the owner sent (ordinals answered in order, the
// gap and settings change in flight), applies them to the checker client, then hands the worker
// its next work (the pending gap, then the pending settings change). At most eight outputs are
// served per call so one source cannot hold its owner; a re-entrant call finds the state taken.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "rtc/checker_link.hpp"
#include "rtc/pcm_check_worker.hpp"

namespace rtc {

inline constexpr unsigned kOwnerCheckerResultsPerCall = 8;

// What serving left for the source's analysis and status.
struct OwnerCheckerResults {
  std::uint64_t applied = 0;  // outputs applied so far
  std::uint64_t lanes = 0;
  std::uint64_t measurements = 0;
  std::optional<MeasurementLane> last_lane;
  std::optional<ResultEntry> last_measurement;
  PublicationFlags flags;                   // of the last output that carried them
  std::unique_ptr<CheckerCompute> retired;  // the kernel handed back at retirement
  bool failed = false;                      // the source's checker failed
  bool saturated = false;                   // a counter reached its maximum
};

enum class ServeAnswer : std::uint8_t { Nothing = 0, Served = 1, Failed = 2 };

// Serves the link's queued outputs and hands over work. Failed sets `results.failed`; the
// caller reports "source checker result service".
ServeAnswer serve_checker_results(CheckerLinkState& link, OwnerCheckerResults& results);

// ---------------------------------------------------------------------------------------
// A source's command edge into its checker: one command at most is outstanding, and only the
// acknowledgement naming it with all seven words settles it.

using CheckerEdgeIdentity = std::array<std::uint64_t, 7>;

struct CheckerEdgeCommand {
  CheckerEdgeIdentity identity{};
  std::shared_ptr<const void> held;  // what the command keeps alive on its way
};

struct CheckerEdgeAck {
  bool bare = false;      // a bare status names no command
  bool terminal = false;  // a bare status that ends the checker's side of the edge
  CheckerEdgeIdentity identity{};
  std::shared_ptr<const void> held;
};

struct SourceCheckerEdge {
  SpscProducer<CheckerEdgeCommand> commands;      // capacity 1
  SpscConsumer<CheckerEdgeAck> acknowledgements;  // capacity 1
  bool armed = false;
  CheckerEdgeIdentity armed_identity{};
  bool in_flight = false;
  std::shared_ptr<const void> held;  // the armed command's references, until acknowledged
  // The last poll's acknowledgement: the one that settled the command, or the one refused
  // (kept so whatever it references stays alive until the next poll).
  std::optional<CheckerEdgeAck> matched;
  std::optional<CheckerEdgeAck> refused;
};

// Sends a command and arms the edge with its identity; false while a command is outstanding or
// when the ring is full or closed (the command is then dropped).
bool send_edge_command(SourceCheckerEdge& edge, CheckerEdgeCommand command);

enum class EdgeAckKind : std::uint8_t { Matched, Pending, Failed };
struct EdgeAckTaken {
  EdgeAckKind kind = EdgeAckKind::Pending;
  std::optional<CheckerEdgeAck> acknowledgement;  // Matched: the one that matched
};

// Reads one acknowledgement of the edge: Matched disarms the edge; Failed on a closed ring, a
// terminal bare status or an acknowledgement of another command (released).
EdgeAckTaken take_edge_acknowledgement(SourceCheckerEdge& edge);

enum class EdgePoll : std::uint8_t { Pending = 0, Done = 1, Failed = 2 };
// The owner's poll of the source's edge. Done while the source has no checker link or edge, or
// while the link is being served; Done on a matched acknowledgement (releasing what the command
// held) or when nothing was armed.
EdgePoll poll_edge_acknowledgement(CheckerLinkState* link);

}  // namespace rtc
