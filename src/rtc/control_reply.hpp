// The answers of the capture runtime to its local controls: every accepted control is answered
// exactly once over its own one-shot reply channel, with whether it was applied, never submitted
// or is uncertain. Also the release of a control slot whose actual owner lost custody, which
// answers what the slot holds and keeps anything the owner may still touch for the rest of the
// run. Sending never blocks; an answer to a requester that has gone is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "persistence/channel.hpp"

namespace rtc {

// The longest reply message, in characters (not bytes).
inline constexpr std::size_t kControlReplyMessageChars = 1024;

enum class ControlOutcome : std::uint8_t {
  Applied = 0,         // the control took effect
  NeverSubmitted = 1,  // the control had no effect
  Uncertain = 2,       // whether it took effect cannot be told
};

// The one answer to a control.
struct ControlReply {
  std::string message;  // at most 1024 characters; empty for a plain success
  std::uint64_t sequence = 0;
  bool succeeded = false;    // outcome Applied only
  std::uint8_t outcome = 0;  // ControlOutcome
  std::uint8_t effect = 0;   // 1 applied, 0 never submitted, 2 uncertain
  bool operator==(const ControlReply&) const = default;
};

// The answer to a quality query: the quality report, or a refusal text. The report's members come
// with the capture runtime's quality read.
struct QualityReport {
  bool operator==(const QualityReport&) const = default;
};
using QualityAnswer = std::expected<QualityReport, std::string>;

// An accepted control. Its reply sender is present until the control is answered.
struct PendingControl {
  std::uint64_t sequence = 0;
  persistence::OneShotSender<ControlReply> reply;
  bool submitted = false;  // handed to the actual owner that executes it
};

// A pending quality query with its own reply.
struct PendingQualityQuery {
  persistence::OneShotSender<QualityAnswer> reply;
  bool handed_over = false;  // handed to the quality owner
};

// The control record of the control loop: its flags and the control it holds, if any.
struct ControlRecord {
  bool clock_failed = false;     // the local control clock failed or went backwards
  bool controls_halted = false;  // set with clock_failed: the loop takes no further control
  std::optional<PendingControl> pending;
};

// One control slot: at most one pending control and one pending quality query. What the release
// cannot let go of while the actual owner may still use it stays here until the record (owned by
// the runtime for the whole run) is dropped.
struct ControlSlotState {
  bool custody_held = true;  // the coordinator still holds the actual owner's custody
  std::optional<PendingControl> control;
  std::optional<PendingQualityQuery> quality;
  bool owner_quiescent = false;  // the actual owner has reached quiescence
  std::vector<PendingControl> retained_controls;
  std::vector<PendingQualityQuery> retained_queries;
};
using ControlSlot = common::PoisonMutex<ControlSlotState>;

// Answers the control once: the message cut to 1024 characters, its sequence, succeeded for
// Applied, and the outcome with its effect. Does nothing for a control answered before.
void reply_pending_control(PendingControl& control, ControlOutcome outcome,
                           std::string_view message);

// Sets both clock-failure flags (always), then answers a held control as Uncertain.
void reply_control_clock_failed(ControlRecord& record, std::string_view message);

// Answers the query with the refusal text, whole; nothing when it was answered before.
void fail_quality_query(PendingQualityQuery& query, std::string_view text);

// Under the slot's lock (taken even when a failed holder left it broken, so that waiting
// requesters still get their answer): clears custody_held; fails a pending quality query with
// "quality coordinator custody lost"; answers a pending control "never submitted to actual owner"
// (NeverSubmitted) when it was not submitted or the owner is quiescent, else "control owner
// custody lost before actual quiescence" (Uncertain). Both slots end empty; a query handed over
// or a control submitted to an owner that is not quiescent is retained, not released.
void release_owner_custody(ControlSlot& slot);

}  // namespace rtc
