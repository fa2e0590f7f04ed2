// The recording runtime's durable records: the schedule history (rules, binding, active
// occurrences, the current attempt with its input floors, an invalidation and recent outcomes),
// the drain receipt that closes an attempt with one floor per input and one commit per output,
// and the stamp that names one written history. Plain values owned by their holder; the checks
// that read them are pure. The canonical encoder and reader of the history come with the
// recording runtime's store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/private_file.hpp"
#include "logger/clock_read.hpp"
#include "logger/input_graph.hpp"
#include "logger/local_driver.hpp"
#include "model/invalidation.hpp"
#include "store/recording_floor.hpp"

namespace logger {

// Where a raw AM824 input's reader stood when it was sealed.
struct RtcRawCursor {
  std::uint64_t exclusive_observed_ordinal = 0;
  std::uint64_t raw_epoch = 0;
  std::uint64_t pending_archive_gap_frames = 0;
  std::uint64_t pending_transport_gap_frames = 0;
  std::uint64_t accepted_records = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t dropped_payload_bytes = 0;
  std::uint64_t invalid = 0;
  std::uint64_t accepted_payload_bytes = 0;
  std::uint64_t transport_missing_frames = 0;
  bool operator==(const RtcRawCursor&) const = default;
};

// What the raw writer copied of the cursor's records, and what it handed back to its parent.
struct RtcRawPrefix {
  std::uint64_t next_group_ordinal = 0;
  std::uint64_t copied_records = 0;
  std::uint64_t copied_payload_bytes = 0;
  std::uint64_t parent_disposed_records = 0;
  std::uint64_t parent_disposed_payload_bytes = 0;
  std::uint64_t outstanding_source_credits = 0;
  bool final_tail_handled = false;
  bool operator==(const RtcRawPrefix&) const = default;
};

enum class RawFloorPhase : std::uint8_t { PreparedAttach, SealedClose };

// The floor of one raw AM824 input: prepared when the attempt attaches, sealed when it closes.
struct RtcRawFloor {
  std::string source_id;
  std::string receiver_run_id;
  InputGraph graph;
  std::uint64_t capture_generation = 0;
  std::uint64_t attach_operation_id = 0;
  std::uint64_t boundary_operation_id = 0;
  RawFloorPhase phase = RawFloorPhase::PreparedAttach;
  RtcRawCursor cursor;
  RtcRawPrefix prefix;
  bool accepted_queue_drained = false;
  bool prior_input_excluded = false;
  bool operator==(const RtcRawFloor&) const = default;
};

// A packet scatter-gather floor's counts once its scope closed.
struct ClosedDisposition {
  std::uint64_t closing_operation_sequence = 0;
  std::uint64_t accepted_packets = 0;
  std::uint64_t disposed_packets = 0;
  std::uint64_t output_packets = 0;
  std::uint64_t valid_frames = 0;
  std::uint64_t invalid_frames = 0;
  bool operator==(const ClosedDisposition&) const = default;
};

// The floor of one packet scatter-gather output: "opening" (no counts) until it closes.
struct PacketSgFloor {
  store::Scope scope;
  std::optional<ClosedDisposition> closed;  // absent: the disposition is "opening"
  bool operator==(const PacketSgFloor&) const = default;
};

enum class SoftwareRepresentation : std::uint8_t { DecodedPcm, OriginalEncoded };

// The floor of one software (HTTP audio) input.
struct SoftwareFloor {
  std::string source_id;
  std::uint64_t configured_revision = 0;
  std::uint64_t fetch_epoch = 0;
  std::string producer_run_id;
  std::uint64_t backend_incarnation = 0;
  std::string registration_id;
  SoftwareRepresentation representation = SoftwareRepresentation::DecodedPcm;
  std::optional<std::string> session_id;
  std::uint64_t accepted_exclusive = 0;
  std::uint64_t accepted_blocks = 0;
  std::uint64_t accepted_frames = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint64_t settled_blocks = 0;
  std::uint64_t request_id = 0;
  std::string attempt_id;
  std::string writer_session_id;
  std::uint64_t settings_generation = 0;
  bool operator==(const SoftwareFloor&) const = default;
};

// The durable end of one recorded PCM or raw output.
struct OutputCommit {
  std::string source_id;
  std::string output_id;
  FloorKind kind = FloorKind::PhysicalPcm;
  std::string writer_session_id;
  std::optional<std::string> segment_id;
  std::optional<std::uint64_t> exclusive_endpoint;
  std::uint64_t positive_frames = 0;
  bool file_synced = false;
  bool manifest_synced = false;
  bool namespace_synced = false;
  bool inventory_acknowledged = false;
  bool quota_finalization_settled = false;
  std::optional<std::string> absent_reason;
  bool operator==(const OutputCommit&) const = default;
};

// The last segment of an output recorded in its original encoding.
struct EncodedCommit {
  std::string segment_id;  // a UUID text or 32 hexadecimal digits
  std::string source_id;
  std::string attempt_id;
  std::string writer_session_id;
  std::string registration_id;
  std::string producer_run_id;
  std::uint64_t configured_revision = 0;
  std::uint64_t fetch_epoch = 0;
  std::string manifest_sha256;
  std::uint64_t first_ordinal = 0;
  std::uint64_t exclusive_ordinal = 0;
  std::uint64_t original_bytes = 0;
  std::uint64_t units = 0;
  bool file_synced = false;
  bool manifest_synced = false;
  bool namespace_synced = false;
  bool inventory_acknowledged = false;
  bool quota_finalization_settled = false;
  bool operator==(const EncodedCommit&) const = default;
};

// An encoded output's commit with the totals of all its segments.
struct EncodedOutputCommit {
  EncodedCommit commit;
  std::uint64_t segments = 0;
  std::uint64_t total_original_bytes = 0;
  std::uint64_t total_units = 0;
  std::string chain_sha256;
  bool all_durable = false;
  bool operator==(const EncodedOutputCommit&) const = default;
};

// The proof that an attempt's inputs were drained and its outputs made durable.
struct DrainReceipt {
  std::string receipt_id;
  std::uint64_t request_id = 0;
  std::string purpose;
  std::uint64_t settings_generation = 0;
  ClockRead observed_close;
  std::vector<InputFloor> input_floors;
  std::vector<RtcRawFloor> rtc_raw_floors;
  std::vector<PacketSgFloor> packet_sg_floors;
  std::vector<SoftwareFloor> software_input_floors;
  std::vector<EncodedOutputCommit> encoded_output_commits;
  std::vector<OutputCommit> output_commits;
  bool loss_journal_committed = false;
  bool raw_quiesced = false;
  bool raw_readers_drained = false;
  bool raw_pending_zero = false;
  bool operator==(const DrainReceipt&) const = default;
};

enum class AttemptPhase : std::uint8_t {
  ClaimPending,
  Arming,
  Armed,
  Capturing,
  Draining,
  Closed,
  Blocked
};

// One recording attempt: its writer sessions, its opening clock and the floors of its inputs.
struct Attempt {
  std::string attempt_id;
  AttemptPhase phase = AttemptPhase::ClaimPending;
  std::string pcm_writer_session_id;
  std::string raw_writer_session_id;
  std::string opening_receipt_id;
  ClockRead opening;
  std::vector<InputFloor> floors;
  std::vector<RtcRawFloor> rtc_raw_floors;
  std::vector<PacketSgFloor> packet_sg_floors;
  std::vector<SoftwareFloor> software_floors;
  std::optional<std::string> prior_attempt_id;
  std::optional<DrainReceipt> clean_drain;
  bool operator==(const Attempt&) const = default;
};

// What the history was produced under: the saved settings, the selection, the archive and its
// root directory, and the quota state.
struct Binding {
  std::uint64_t settings_generation = 0;
  std::string settings_sha256;
  std::string sources_sha256;
  std::string applied_programmes_sha256;
  std::string archive_owner;
  common::OwnedDirectoryIdentity root;
  std::string quota_policy_sha256;
  std::string quota_stops_sha256;
  bool operator==(const Binding&) const = default;
};

// An occurrence that runs, the clock it was admitted under and the attempt recording it.
struct ActiveOccurrence {
  Occurrence occurrence;
  OccurrenceClock clock;
  std::string attempt_id;
  bool operator==(const ActiveOccurrence&) const = default;
};

struct RecentOutcome {
  std::string outcome_id;
  std::optional<std::string> previous_attempt_id;
  std::optional<std::string> next_attempt_id;
  std::string kind;
  std::optional<std::uint64_t> from_unix_ms;
  std::optional<std::uint64_t> to_unix_ms;
  std::uint64_t missing_frames = 0;
  bool operator==(const RecentOutcome&) const = default;
};

struct ScheduleHistory {
  std::uint32_t version = 1;
  std::string history_id;
  std::uint64_t revision = 0;
  std::uint64_t last_rule_revision = 0;
  std::string tzdb_release;
  std::uint64_t accepted_utc_high_ms = 0;
  std::uint64_t one_shot_reserved_through_ms = 0;
  std::vector<RuleVersion> rule_versions;
  Binding binding;
  std::vector<ActiveOccurrence> active;
  std::optional<Attempt> attempt;
  std::optional<model::Invalidation> invalidation;
  std::optional<std::uint8_t> blocked_reason;
  std::vector<RecentOutcome> recent_outcomes;
  bool operator==(const ScheduleHistory&) const = default;
};

// What names one written history: its id, the SHA-256 of its canonical bytes, its attempt, its
// revision and the writer's one-byte mark.
struct HistoryStamp {
  std::string history_id;
  std::string sha256;
  std::optional<std::string> attempt_id;
  std::uint64_t revision = 0;
  std::uint8_t mark = 0;
  bool operator==(const HistoryStamp&) const = default;
};

// A raw floor is a usable raw writer entry: a source id of 1 to 64 bytes, a 32-digit receiver
// run, a nonzero capture generation, two nonzero and different operation words (attach and
// boundary), and a prefix that never copied or handed back more than the cursor accepted.
bool check_raw_writer_entry(const RtcRawFloor& floor);

}  // namespace logger
