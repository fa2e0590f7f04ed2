// The control thread's side of the socket owners' audit lanes: every turn it drains what the
// owners published for their sources, checks each publication against the audit state kept for
// its source, gathers the accepted events into one bounded batch and hands that batch, with a
// fresh runtime-state checkpoint, to the state store's worker. The worker's answer is polled,
// never awaited; it moves each source's durable audit sequence forward.
//
// An audit event is the event history's alarm event record; it becomes text only through that
// record's writer, here into a caller's buffer so that a warm writer reuses its capacity.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/programme.hpp"
#include "notifications/event.hpp"
#include "persistence/client.hpp"
#include "rtc/local_app_controls.hpp"
#include "rtc/local_supervisor.hpp"
#include "rtc/spsc.hpp"
#include "status/event_submission.hpp"

namespace rtc {

// ---------------------------------------------------------------------------------------------
// The audit event record

// One event an owner published: the event history's own record (written by its one writer, so
// an audit row reads back exactly as every other event row) and its place among its source's
// events, which the batch checks and never writes.
struct AuditEvent : notifications::AlarmEvent {
  std::uint64_t event_sequence = 0;
};

// Replaces out with the event's compact JSON record.
void write_audit_event_into(std::string& out, const AuditEvent& event);
// The event's compact JSON record, built in a buffer that starts at 128 bytes.
std::expected<std::string, std::string> write_audit_event(const AuditEvent& event);

// ---------------------------------------------------------------------------------------------
// Publications and lanes

// Names the socket owner, its generation and the source's slot; compared whole.
struct PublicationOrigin {
  std::string text;
  std::array<std::uint64_t, 6> figures{};
  bool operator==(const PublicationOrigin&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Runtime projections and the gate they enter the status model through

// A source's analysis policy of its own, as the applied settings hold it canonically.
struct SourceLocalPolicy {
  std::string identity;
  std::string name;
  std::string values;            // canonical JSON of the policy's values
  std::string projected_policy;  // canonical JSON of the policy as projected
  bool operator==(const SourceLocalPolicy&) const = default;
};

// The part of a projection the status model shows: what the source is, its native shape, the
// meter and counters, its evidence and, when known, the source's identity with the observation
// it was read from.
struct ProjectionBody {
  std::string definition;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<double> meter_dbfs;  // one level per channel
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t packets_late = 0;
  std::uint64_t evidence_time_ns = 0;
  std::optional<std::string> source_identity;
  std::optional<std::uint64_t> observation_tuple;
};

struct ProjectionControlBinding {
  std::string catalogue;
  std::uint64_t revision = 0;
  std::uint64_t count = 0;
  bool operator==(const ProjectionControlBinding&) const = default;
};

struct RuntimeProjection {
  std::string source_id;
  std::string registration_source_id;
  PublicationOrigin origin;
  std::uint64_t sequence = 0;
  std::uint64_t audit_prefix = 0;
  std::uint64_t display_sequence = 0;
  std::uint64_t time_ns = 0;
  bool terminal = false;
  bool current_evidence = false;
  std::uint64_t threshold_revision = 0;
  std::uint64_t settings_revision = 0;
  std::string projected_policy;
  std::optional<SourceLocalPolicy> source_local_policy;
  ProjectionBody body;
  std::optional<ProjectionControlBinding> control_binding;
};
using AuditProjection = RuntimeProjection;

// The owning thread may retire a registration at any time.
struct ProjectionRegistration {
  std::atomic<bool> retired{false};
};
using RegistrationHandle = std::shared_ptr<ProjectionRegistration>;

struct ProjectionSettingsSlot {
  std::uint64_t revision = 0;
  std::string projected_policy;
  SourceLocalPolicy canonical;
};

// The status model's record of one runtime-owned source, as far as the gate reads and writes it.
struct ProjectionSourceRecord {
  RegistrationHandle registration;
  std::optional<PublicationOrigin> recorded_origin;
  std::optional<PublicationOrigin> second_origin;
  std::optional<RuntimeProjection> stored;
  std::optional<RuntimeProjection> pending;
  std::optional<std::uint64_t> applied_prefix;
  std::optional<std::uint64_t> applied_display;
  std::uint64_t threshold_revision = 0;
  std::optional<ProjectionSettingsSlot> settings;
  std::string definition;
  std::uint64_t telemetry_time_ns = 0;
  std::optional<ProjectionControlBinding> control_binding;
  bool refresh_pending = false;
};
using ProjectionSourceTable = std::map<std::string, ProjectionSourceRecord, std::less<>>;

enum class ProjectionMode : std::uint8_t { Publication, Window, Display };

// The source's accepted audit sequence and last accepted order key, for the window mode.
struct ProjectionWindow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// A refused projection goes back to its caller unchanged with the refusal.
struct ProjectionRefusal {
  std::string message;
  RuntimeProjection projection;
};

// The settings comparison of the gate's second step.
std::expected<void, std::string> check_projection_settings(const ProjectionSourceRecord& record,
                                                           const RuntimeProjection& projection);
// The body checks against the record's definition and telemetry time.
std::expected<void, std::string> validate_projection_body(const RuntimeProjection& projection,
                                                          const ProjectionSourceRecord& record);

// The single gate of runtime projections into the model's source table. Applied: nothing; else
// the refusal with the projection handed back. A refusal changes nothing but the record's
// refresh-pending flag.
std::expected<void, ProjectionRefusal> apply_runtime_projection(
    ProjectionSourceTable& table, RuntimeProjection projection, std::uint64_t time_bound,
    const RegistrationHandle* registration, ProjectionMode mode,
    std::optional<ProjectionWindow> window = std::nullopt);

// The supervisor's start-up check and an addition's first projection (window mode), and its
// readiness check (display mode); both drop a refused projection.
std::expected<void, std::string> check_external_projection(ProjectionSourceTable& table,
                                                           RuntimeProjection projection,
                                                           std::uint64_t time_bound,
                                                           const RegistrationHandle& registration,
                                                           ProjectionWindow window);
std::expected<void, std::string> check_display_projection(ProjectionSourceTable& table,
                                                          RuntimeProjection projection,
                                                          std::uint64_t time_bound);

struct AuditPublication {
  std::string source_id;
  PublicationOrigin origin;
  std::size_t lane = 0;
  std::uint64_t audit_sequence = 0;
  std::uint64_t order_key = 0;
  std::uint64_t bound = 0;
  bool projection_only = false;
  AuditProjection projection;
  std::vector<AuditEvent> events;
};

// One slot of an owner's audit lane. A marker slot carries no publication; its closed flag says
// the lane will carry nothing more.
inline constexpr std::uint64_t kAuditLanePublication = 1;
inline constexpr std::uint64_t kAuditLaneMarker = 2;
inline constexpr std::uint8_t kAuditLaneClosed = 0x01;
struct AuditLaneSlot {
  std::uint64_t kind = kAuditLaneMarker;
  std::uint8_t flags = 0;
  std::unique_ptr<AuditPublication> publication;
  std::uint64_t sequence = 0;
};

struct AuditLane {
  SpscConsumer<AuditLaneSlot> ring;
  std::uint64_t last_sequence = 0;  // the owner's event sequence last received
};

struct AuditLaneTable {
  std::vector<AuditLane> lanes;
  std::size_t cursor = 0;
};

// ---------------------------------------------------------------------------------------------
// Audit state per source, the batch and its receipt

inline constexpr std::size_t kAuditLaneVisitsPerTurn = 16;
inline constexpr std::uint64_t kMaxAuditBatchEvents = 4096;
inline constexpr std::uint64_t kMaxAuditBatchBackingBytes = 8'388'608;
inline constexpr std::uint64_t kAuditEventElementBytes = 488;
inline constexpr std::uint64_t kMaxAuditIdentityBytes = 640;
inline constexpr std::uint64_t kSingleAuditBackingControlBytes = 32;

inline constexpr std::string_view kFailedAuditBatch = "failed original audit batch retained";
inline constexpr std::string_view kLocalEventLaneClosed = "local event lane closed";
inline constexpr std::string_view kUnknownRuntimePublication = "unknown runtime publication";
inline constexpr std::string_view kProjectionOnlyMismatch =
    "projection-only original route/order mismatch";
inline constexpr std::string_view kTypedAuditMismatch =
    "original typed audit prefix/owner/order mismatch";
inline constexpr std::string_view kAuditEventCountOverflow = "audit event count overflow";
inline constexpr std::string_view kAuditEventBackingOverflow =
    "audit original event backing overflow";
inline constexpr std::string_view kAuditBatchBackingOverflow = "audit batch backing overflow";
inline constexpr std::string_view kSingleBackingNotUntouched =
    "single audit backing requires original untouched front";
inline constexpr std::string_view kAuditFrontAbsent = "audit original front absent";
inline constexpr std::string_view kSingleBackingOverflow = "single audit backing overflow";
inline constexpr std::string_view kAuditOriginalBackingOverflow = "audit original backing overflow";
inline constexpr std::string_view kCopiedBackingDiffers =
    "audit copied backing differs from reservation";
inline constexpr std::string_view kEventExceedsMetadataBound = "event exceeds metadata bound";
inline constexpr std::string_view kInvalidPersistenceEvent = "invalid persistence event";
inline constexpr std::string_view kPreviousCompletionPending =
    "previous audit completion pending before batch reservation";
inline constexpr std::string_view kReceiptMismatch =
    "runtime batch audit receipt mismatch; original retained";
inline constexpr std::string_view kReceiptCountMismatch = "SQL receipt original event count mismatch";
inline constexpr std::string_view kReceiptSourceRetired = "receipt source retired";
inline constexpr std::string_view kBatchReceiptSourceRetired = "batch receipt source retired";
inline constexpr std::string_view kBatchReceiptOwnerDiffers =
    "batch receipt original owner/prefix differs";

struct StoredAuditProjection {
  AuditProjection projection;
  std::uint64_t order_key = 0;
};

struct SourceAuditState {
  std::size_t lane = 0;
  PublicationOrigin origin;
  // The audit sequence of the last accepted publication; none while nothing was accepted.
  std::optional<std::uint64_t> accepted;
  // The last audit sequence whose events the worker confirmed; never above accepted.
  std::optional<std::uint64_t> durable;
  std::uint64_t last_order_key = 0;
  std::uint64_t projection_order_key = 0;
  std::optional<StoredAuditProjection> projection;

  bool audit_settled() const { return durable == accepted; }
};

using SourceAuditMap = std::map<std::string, SourceAuditState, std::less<>>;

struct AuditBatchDescriptor {
  std::string source_id;
  PublicationOrigin origin;
  std::uint64_t audit_sequence = 0;
  std::vector<AuditEvent> events;
};

struct AuditBatch {
  bool single_backing = false;
  ControlReservation single_backing_reservation;
  std::unique_ptr<AuditPublication> held;
  std::optional<AuditProjection> pending_projection;
  std::vector<AuditBatchDescriptor> descriptors;
  std::uint64_t backing_bytes = 0;
  std::uint64_t event_count = 0;
  bool failed = false;

  AuditBatch() { descriptors.reserve(kAuditLaneVisitsPerTurn); }
};

struct AuditReceipt {
  enum class Scope : std::uint8_t { Batch, AllSources, OneSource };
  Scope scope = Scope::Batch;
  std::vector<AuditBatchDescriptor> descriptors;
  std::uint64_t expected_events = 0;
  std::string source_id;               // OneSource
  std::uint64_t source_sequence = 0;   // OneSource
  persistence::AuditCompletion completion;
};

// The projection gate in publication mode, given the publication whose projection is pending; a
// refusal keeps the projection pending and fails the turn.
using AuditProjectionGate = std::function<std::expected<void, std::string>(const AuditPublication&)>;

// The gate in publication mode, with the registration of the publishing owner (by lane index);
// a publication is produced before `time_bound`.
AuditProjectionGate publication_projection_gate(ProjectionSourceTable& table,
                                                std::vector<RegistrationHandle> lane_registrations,
                                                std::uint64_t time_bound);

// What one turn works on. Everything belongs to the control thread.
struct AuditTurn {
  AuditLaneTable& lanes;
  SourceAuditMap& sources;
  AuditBatch& batch;
  std::optional<AuditReceipt>& receipt;
  status::SubmissionContext& submission;
  persistence::AuditBatch& persistence_audit;
  AuditProjectionGate apply_projection;
  // The recorder control budget a single oversize publication draws on.
  std::shared_ptr<ControlBacking> control_backing;
  std::shared_ptr<RecorderControlBudget> control_budget;
  std::uint64_t now_ns = 0;
};

// The backing bytes of a list of events: the reserved element space and every string and list
// the events own.
std::uint64_t audit_events_backing(const std::vector<AuditEvent>& events);

// One turn: absorb publications (at most 16 lane visits), then submit the batch when it holds
// anything. Called only while no receipt is pending. A failure's text is returned and the batch
// is marked failed for good.
std::expected<void, std::string> consume(AuditTurn& turn);

enum class ReceiptProgress : std::uint8_t { NotAnswered, Settled, NoReceipt };

// Polls the pending receipt's completion and applies it to the source audit map.
std::expected<ReceiptProgress, std::string> settle_receipt(std::optional<AuditReceipt>& receipt,
                                                          SourceAuditMap& sources);

// ---------------------------------------------------------------------------------------------
// The supervisor's view of the batch during start-up

// An owner puts each publication of a source's initial publication on its audit lane and then
// announces it on its event ring with one notice: the supervisor drains event rings, the batch
// takes publications, and the notice is where the two meet. Word 0 of the notice's body is the
// number of audit records the source's initial publication holds once complete.
inline constexpr std::uint64_t kAuditPublicationNotice = 0x6175'6469'7400'0001;

inline constexpr std::string_view kInitialPrefixExceeds = "initial prefix exceeds exact Ready";
inline constexpr std::string_view kInitialWithoutProjection =
    "initial publication carries no projection";

// A notice for a publication on the owner's audit lane.
RuntimeEvent audit_publication_notice(std::uint64_t announced_records, std::uint64_t sequence);

// Everything the start-up side of the batch works on; the control thread's own. `sources` holds
// one entry per planned source (its lane is its owner's index, lanes are in owner order) with
// nothing accepted yet; `projections` is the status model's table the initial projections are
// checked against, with one registration per lane.
struct InitialAuditState {
  AuditLaneTable lanes;
  SourceAuditMap sources;
  std::optional<AuditReceipt> receipt;
  status::SubmissionContext submission;
  persistence::AuditBatch persistence_audit;
  ProjectionSourceTable* projections = nullptr;
  std::vector<RegistrationHandle> registrations;
  std::uint64_t persistence_stream = 1;
  // The recorder's control budget a single oversize publication draws on once running; none:
  // such a publication is refused.
  std::shared_ptr<ControlBacking> control_backing;
  std::shared_ptr<RecorderControlBudget> control_budget;
};

// Answers the supervisor's audit questions from the batch's lanes and per-source audit state: a
// notice takes the next publication of its owner's lane, which must continue its source's audit
// sequence; a source's initial events become records of the event history, written as one audited
// submission whose completion the batch then waits for before the owners are activated.
class InitialPublicationAudit final : public SupervisorAudit {
 public:
  explicit InitialPublicationAudit(std::shared_ptr<InitialAuditState> state);

  std::optional<std::string> event_source(std::uint64_t owner, const RuntimeEvent& event) override;
  std::expected<InitialAcceptance, std::string> accept_initial(std::string_view source,
                                                               std::uint64_t owner,
                                                               const RuntimeEvent& event) override;
  std::expected<void, std::string> confirm_initial(std::string_view source,
                                                   const common::RawClockPair& clock) override;
  std::expected<bool, std::string> settled() override;
  void release_source(std::string_view source) override;

  // The writer of the supervisor's retained initial events: one audited submission of their
  // records; the receipt counts what the worker must answer for.
  std::expected<InitialReceipt, std::string> write_initial_events(
      std::vector<InitialEventRecord> events, const common::RawClockPair& clock);

  const InitialAuditState& state() const { return *state_; }

 private:
  struct Initial {
    std::uint64_t first = 0;  // the first audit sequence of the initial publication
    std::optional<StoredAuditProjection> projection;
  };
  std::shared_ptr<InitialAuditState> state_;
  std::vector<std::unique_ptr<AuditPublication>> staged_;  // one per lane
  std::map<std::string, Initial, std::less<>> initial_;
};

}  // namespace rtc
