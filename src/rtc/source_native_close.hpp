// The owner command handler: every command the control thread sends to a socket owner is run
// here, between two packets, on the owner's thread. A case runs to completion without waiting
// and builds exactly one reply; a refusal is a fixed sentence in the reply, never a failure of
// the owner. The owner loop answers activation and its stop marker itself. Commands whose
// owner-side case this build does not hold are answered "unavailable" with their kind.
//
// The small control-side helpers beside it encode a command and decode its reply, so that the
// control thread never reads owner state across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/diagnostic.hpp"
#include "rtc/local_app_controls.hpp"
#include "rtc/local_owner_loop.hpp"
#include "rtc/source_terminal_intake.hpp"

namespace rtc {

// Command kinds of the handler (the owner loop's own kinds sit at the top of the range).
inline constexpr std::uint64_t kTerminalIntakeInstallCommand = 14;
inline constexpr std::uint64_t kAlarmControlCommand = 16;
inline constexpr std::uint64_t kSourceReadCommand = kLocalSnapshotCommand;
inline constexpr std::uint64_t kPacketRowInstallCommand = 23;
inline constexpr std::uint64_t kReservationSealCommand = 27;
// A reply's kind is its command's kind with this bit; the source read answers with the
// snapshot reply the control thread already expects.
inline constexpr std::uint64_t kOwnerReplyBit = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kSourcesReadReply = kLocalSnapshotReply;

inline constexpr std::string_view kIoOwnerUnavailable = "actual I/O owner unavailable";
inline constexpr std::string_view kPacketRowForeign =
    "packet row belongs to a different Runtime/I/O owner";
inline constexpr std::string_view kPacketRowInstalled = "original owner packet row already installed";
inline constexpr std::string_view kControlOriginAbsent = "actual native control origin absent";
inline constexpr std::string_view kSourceReservationAbsent = "actual Source reservation absent";
inline constexpr std::string_view kCommandPayloadMissing = "owner command payload missing";
inline constexpr std::string_view kQualityRequestIdentityAbsent = "quality request identity absent";
inline constexpr std::string_view kQualityOwnerDiffers = "quality original source owner differs";
inline constexpr std::string_view kQualityReadUnavailable = "checker quality read unavailable";
inline constexpr std::string_view kQualityCancelFailed = "quality cancellation drain failed";
inline constexpr std::string_view kSourceReadAllocation = "snapshot descriptor allocation";
inline constexpr std::string_view kSourceReadOriginMissing = "source read origin missing";
inline constexpr std::string_view kSourceReadCaptureFailed = "source read capture failed";
inline constexpr std::string_view kSourceQualityOriginMismatch = "source quality origin mismatch";
inline constexpr std::string_view kSourcesReadUnexpected = "unexpected source read reply";

// ----- payloads ------------------------------------------------------------------------------

struct TerminalIntakeInstallPayload : OwnerPayload {
  std::shared_ptr<TerminalIntakeTicket> ticket;
};
struct TerminalIntakeInstalled : OwnerPayload {
  std::shared_ptr<TerminalIntakeTicket> ticket;  // handed back
  std::expected<std::shared_ptr<RuntimeTopology>, std::string> result;  // the owner's runtime
  std::uint64_t owner = 0;
};

struct AlarmControlPayload : OwnerPayload {
  AlarmControlCommand command;
  LocalAlarmControl control;
};
struct AlarmControlOutcomePayload : OwnerPayload {
  LocalAlarmOutcome outcome;
};

// The owner packet row a runtime hands each owner once.
struct OwnerPacketRow {
  std::uint64_t row = 0;
};
struct PacketRowInstallPayload : OwnerPayload {
  std::shared_ptr<RuntimeTopology> runtime;
  std::uint64_t owner = 0;
  std::shared_ptr<OwnerPacketRow> row;
};
struct PacketRowInstalled : OwnerPayload {
  std::shared_ptr<PacketRowInstallPayload> request;  // echoed on a refusal
  std::expected<std::shared_ptr<RuntimeTopology>, std::string> result;
  std::uint64_t owner = 0;
};

struct ReservationSealPayload : OwnerPayload {
  std::string source_id;
  std::uint64_t installation = 0;
};
struct ReservationSealed : OwnerPayload {
  std::expected<void, std::string> result;
};

enum class QualityMode : std::uint8_t { Capture = 0, Read = 1, Cancel = 2 };

// "checker quality read stale/unavailable (REASON)", the reason in its diagnostic form.
std::string quality_refusal_text(const common::CheckerQualityReadError& reason);

struct QualityReadPayload : OwnerPayload {
  std::string source_id;
  std::string origin_token;  // the source's run identity as the control side saw it
  std::uint64_t query_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t cutoff_ns = 0;  // monotonic clock
  QualityMode mode = QualityMode::Capture;
  std::uint8_t query_kind = 0;
  BindingTuple binding;                              // the source's binding when bound
  std::shared_ptr<ControlReservation> reservation;  // the query's, shared with its slot
};

enum class QualityReportedKind : std::uint8_t { Refused, Accepted, Drained, Report };

struct QualityObservationReport {
  std::string source_id;
  std::string instance_token;
  std::uint64_t observed_ns = 0;
  std::uint64_t uptime_ns = 0;
  std::uint64_t event_prefix = 0;  // the source's published events the report stands on
  bool terminal = false;
  bool fatal = false;
};

struct QualityReported : OwnerPayload {
  std::shared_ptr<QualityReadPayload> request;
  QualityReportedKind kind = QualityReportedKind::Refused;
  std::string text;
  std::optional<QualityObservationReport> report;
};

// One source's read record.
struct SourceReadRecord {
  std::string source_id;
  std::string instance_token;
  std::uint64_t origin_word = 0;
  std::uint64_t origin_sequence = 0;
  std::uint64_t uptime_ns = 0;
  std::uint64_t monotonic_ns = 0;
  std::uint64_t snapshot_count = 0;
  std::uint64_t callbacks = 0;
  std::uint64_t gaps = 0;
  bool checker_member = false;
  bool native_audio_live = false;
  bool terminal = false;
  bool fatal = false;
  bool operator==(const SourceReadRecord&) const = default;
};
struct SourcesRead : OwnerPayload {
  std::expected<std::vector<SourceReadRecord>, std::string> result;
};

// ----- the owner's command state -------------------------------------------------------------

struct PendingQualityCapture {
  std::uint64_t epoch = 0;
  std::uint64_t request_id = 0;
  std::uint64_t cutoff_ns = 0;
  std::shared_ptr<QualityReadPayload> query;
};

// What the commands keep on the owner between commands; owned by the owner thread.
struct OwnerCommandState {
  std::shared_ptr<TerminalIntakeTicket> terminal_intake;
  std::shared_ptr<OwnerPacketRow> packet_row;
  // The alarm control state of each native source, installed by the runtime that gives the
  // owner its model and audit path; a source without one has no control origin.
  std::map<std::string, AlarmControlOwner, std::less<>> alarm_controls;
  std::map<std::string, PendingQualityCapture, std::less<>> quality_captures;
  std::map<std::string, std::uint64_t, std::less<>> snapshot_clock;  // last monotonic reading
  std::map<std::string, std::uint64_t, std::less<>> snapshot_count;
  common::ClockSource* clock = nullptr;  // none: the system's
};

// The handler. A broken invariant of the owner (a listed source without its callback owner) is
// the one error; every refusal is a reply.
std::expected<OwnerReply, std::string> handle_owner_command(IoOwner& owner,
                                                            const OwnerCommand& command);

// Whether the analysis kernel of the source holds a current, live entry for its native run at
// `now_ns`: present, not held or blocked, every channel ready, marks fresh.
bool is_native_audio_live(const CallbackOwner& source, std::uint64_t now_ns);

// ----- control-side helpers ------------------------------------------------------------------

OwnerCommand source_read_command();
// The records of a source read reply, or its refusal text.
std::expected<std::vector<SourceReadRecord>, std::string> decode_sources_read(
    const OwnerReply& reply);

OwnerCommand alarm_control_command(const AlarmControlCommand& target,
                                   const LocalAlarmControl& control);
std::optional<LocalAlarmOutcome> decode_alarm_control_outcome(const OwnerReply& reply);

OwnerCommand quality_read_command(std::shared_ptr<QualityReadPayload> request);
std::shared_ptr<const QualityReported> decode_quality_reported(const OwnerReply& reply);

OwnerCommand terminal_intake_command(std::shared_ptr<TerminalIntakeTicket> ticket);

}  // namespace rtc
