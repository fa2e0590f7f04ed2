// The local supervisor: the part of the control thread that drives the socket owners from
// start-up to steady running and stops them on the first failure. It owns no thread; the local
// coordinator ticks it once per pass on one thread, and a tick never blocks: it polls the owners'
// rings once and returns. Phases: collect every owner's readiness and validate its sources,
// drain their initial publications into one receipt, submit the all-owner activation, collect
// the activation replies, then serve owner replies while running. Any failure stops every owner
// and becomes the runtime's stop reason (first wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "config/owner.hpp"
#include "rtc/admission_local_membership.hpp"
#include "rtc/local_owner_set.hpp"

namespace rtc {

enum class SupervisorPhase : std::uint8_t {
  Preparing = 0,
  Activating = 1,
  AwaitingGo = 2,
  Running = 3,
  Stopped = 4,
};

inline constexpr std::string_view kSupervisorMovedThreads = "local Admission coordinator moved threads";
inline constexpr std::string_view kPersistenceStreamChanged = "persistence stream changed";
inline constexpr std::string_view kDesiredConfigAbsent = "durable desired config absent";
inline constexpr std::string_view kDesiredConfigChanged = "durable desired config changed";
inline constexpr std::string_view kStartupDeadlineExpired = "original local startup deadline expired";
inline constexpr std::string_view kSupervisorStopped = "local supervisor stopped";
inline constexpr std::string_view kStoppedByCaller = "local supervisor stopped by caller";
inline constexpr std::string_view kPreparationCollected = "preparation already collected";
inline constexpr std::string_view kForeignReadiness = "foreign readiness";
inline constexpr std::string_view kReadyManifestMismatch = "actual Ready manifest identity mismatch";
inline constexpr std::string_view kUnexpectedReadiness = "unexpected source readiness";
inline constexpr std::string_view kReadyDescriptorDiffers = "Ready original descriptor differs";
inline constexpr std::string_view kReadyCoverageDiffers = "Ready source coverage differs";
inline constexpr std::string_view kUnknownInitialPublication = "unknown initial publication";
inline constexpr std::string_view kInitialRetentionExceeded =
    "admitted initial event retention capacity exceeded";
inline constexpr std::string_view kInitialReadClock = "initial read clock";
inline constexpr std::string_view kInitialReceiptMismatch = "actual initial receipt/count mismatch";
inline constexpr std::string_view kPreparedBarrierMissing = "actual prepared barrier missing";
inline constexpr std::string_view kGrantsMissing = "original grants missing";
inline constexpr std::string_view kActivationSubmissionFailed =
    "runtime activation submission failed; originals retained";
inline constexpr std::string_view kOwnerEndedDuringActivation = "owner ended during activation";
inline constexpr std::string_view kUnexpectedReplyBeforeGo = "unexpected reply before all-owner GO";
inline constexpr std::string_view kActivationButStopped = "all activation replies but runtime stopped";
inline constexpr std::string_view kLocalRuntimeStopped = "local runtime stopped";
inline constexpr std::string_view kUnclaimedUnresolved =
    "original unclaimed response custody unresolved";
inline constexpr std::string_view kResultLaneClosed = "local result lane closed";
inline constexpr std::string_view kReadInstallClock = "read install clock";
inline constexpr std::string_view kDuplicateActivationReply = "duplicate runtime activation reply";
inline constexpr std::string_view kUnsolicitedSnapshot = "unsolicited local snapshot result";
inline constexpr std::string_view kUnsolicitedReplyRetained =
    "unsolicited original membership reply retained";
inline constexpr std::string_view kStrictTickNeverDefers = "strict tick never defers";
inline constexpr std::string_view kAuditStateUnavailable =
    "local audit state unavailable in this build";

// ----- the audit state the initial publications go through ----------------------------------

struct InitialEventRecord {
  std::string source_id;
  std::uint64_t owner = 0;
  RuntimeEvent event;
  // The event history's record of the event (compact JSON); empty when the audit state keeps
  // no record of its own.
  std::string record;
};

// What the audit state made of one event of a source's initial publication.
struct InitialAcceptance {
  std::vector<InitialEventRecord> records;
  std::uint64_t announced_position = 0;  // where the source's initial publication ends
  std::uint64_t position = 0;            // where this event leaves it
};

struct InitialReceipt {
  std::uint64_t stream = 0;
  std::uint64_t count = 0;
  bool complete = false;
};

// The supervisor's view of the audit batch and its publication context.
class SupervisorAudit {
 public:
  virtual ~SupervisorAudit() = default;
  // The source an owner's event belongs to; nothing for an event of no ready source.
  virtual std::optional<std::string> event_source(std::uint64_t owner, const RuntimeEvent& event) = 0;
  // Accepts one event as part of `source`'s initial publication from `owner`.
  virtual std::expected<InitialAcceptance, std::string> accept_initial(
      std::string_view source, std::uint64_t owner, const RuntimeEvent& event) = 0;
  // The registration and external projection checks of a ready source once its initial
  // publication is complete.
  virtual std::expected<void, std::string> confirm_initial(std::string_view source,
                                                           const common::RawClockPair& clock) = 0;
  // True once the batch holds nothing unsettled.
  virtual std::expected<bool, std::string> settled() = 0;
  // Drops what the state holds for a source when the supervisor stops.
  virtual void release_source(std::string_view source) = 0;
};

// Where no audit batch exists: refuses every publication. It holds nothing, so it is settled as
// long as nothing was handed to it.
class UnavailableSupervisorAudit final : public SupervisorAudit {
 public:
  std::optional<std::string> event_source(std::uint64_t, const RuntimeEvent&) override;
  std::expected<InitialAcceptance, std::string> accept_initial(std::string_view, std::uint64_t,
                                                               const RuntimeEvent&) override;
  std::expected<void, std::string> confirm_initial(std::string_view,
                                                   const common::RawClockPair&) override;
  std::expected<bool, std::string> settled() override;
  void release_source(std::string_view) override {}

 private:
  bool asked_ = false;
};

// ----- the context of one tick ---------------------------------------------------------------

using InitialEventWriter = std::function<std::expected<InitialReceipt, std::string>(
    std::vector<InitialEventRecord>, const common::RawClockPair&)>;

// What pushing a local snapshot command to one owner did: Sent, Full (the owner is asked again
// next round), or Unavailable while the owners have no snapshot command to answer.
enum class SnapshotPush : std::uint8_t { Sent, Full, Unavailable };
using SnapshotRequester = std::function<std::expected<SnapshotPush, std::string>(OwnerSet&, std::uint64_t)>;

inline constexpr std::string_view kSnapshotLaneClosed = "snapshot control lane closed";

// The requester in use until the owners answer a snapshot command: sends nothing.
std::expected<SnapshotPush, std::string> snapshot_request_unavailable(OwnerSet&, std::uint64_t);

struct SupervisorContext {
  std::uint64_t persistence_stream = 0;
  // The durable desired configuration; null when there is none.
  std::function<config::AppliedConfigRef()> desired_config;
  SupervisorAudit* audit = nullptr;
  InitialEventWriter write_initial_events;
  std::function<std::optional<common::RawClockPair>()> read_clock;  // empty: the system's
  std::function<std::chrono::steady_clock::time_point()> now;      // empty: steady_clock
  // The last revision the coordinator's membership step examined, and the configuration it
  // rejected: a saved revision already rejected is neither deferred nor unexplained drift.
  std::uint64_t examined_revision = 0;
  config::AppliedConfigRef rejected_config;
  // The local control request query of the runtime: true while one is in flight.
  std::function<bool()> control_in_flight;
  // Asks one owner for a local snapshot; empty: `snapshot_request_unavailable`.
  SnapshotRequester request_snapshot;
};

// ----- the supervisor record -----------------------------------------------------------------

// One source planned at start-up: its owner and identity words.
struct StartDescriptor {
  std::uint64_t owner = 0;
  std::uint64_t order = 0;
  std::uint64_t source_binding = 0;
  std::uint64_t registration_sequence = 0;
};

struct ReadySource {
  ReadinessEntry entry;
  std::uint64_t owner = 0;
  StartDescriptor descriptor;
  AdmittedRun admitted;
  std::optional<std::uint64_t> announced_position;
  std::uint64_t position = 0;
  bool initial_confirmed = false;
  bool snapshot_seen = false;
};

// Operation slots; each is empty or holds one operation in flight. Only the membership change,
// the saved-configuration intake and the live update carry the configuration they converge on.
struct SupervisorOperations {
  config::AppliedConfigRef membership_change;
  config::AppliedConfigRef saved_intake;
  std::optional<std::chrono::steady_clock::time_point> saved_intake_deadline;
  config::AppliedConfigRef live_update_target;
  std::optional<std::chrono::steady_clock::time_point> live_update_deadline;
  config::AppliedConfigRef addition;
  bool finite_window = false;
  bool source_recorder = false;
  bool capture_stop = false;
  bool native_close = false;
  bool opening = false;
  bool source_operation = false;
  bool empty() const;
};

// The mailbox of local control requests: at most one request in flight.
struct ControlMailbox {
  std::mutex mutex;
  bool closed = false;
  bool stopped = false;
  // The waiting request's answer; called once with the stop reason when the supervisor stops.
  std::function<void(std::string_view)> waiting;
};

struct SupervisorOwner {
  std::optional<OwnerReadinessReport> report;
  std::uint64_t last_event_word = 0;
  bool snapshot_requested = false;
};

// What the status publications read of one ready source, in source-id order.
struct SourceStatusCopy {
  std::string source_id;
  std::uint64_t io_shard = 0;
  bool activation_acknowledged = false;
  bool snapshot_pending = false;
  bool retiring = false;
  bool operator==(const SourceStatusCopy&) const = default;
};

struct LocalSupervisor {
  OwnerSet set;                        // the owners and the run flag
  std::vector<SupervisorOwner> owners;  // one per owner of the set
  std::thread::id thread = std::this_thread::get_id();
  SupervisorPhase phase = SupervisorPhase::Preparing;
  bool reports_collected = false;
  bool sources_ready = false;
  std::uint64_t reply_cursor = 0;
  std::uint64_t event_cursor = 0;
  std::chrono::steady_clock::time_point startup_deadline;
  std::optional<std::string> stop_reason;
  std::optional<std::uint64_t> persistence_stream;
  config::AppliedConfigRef applied_config;
  std::map<std::string, StartDescriptor, std::less<>> start_descriptors;
  std::uint64_t manifest_binding = 0;  // the source binding every readiness entry carries
  std::map<std::string, ReadySource, std::less<>> ready_sources;
  std::vector<AdmittedRun> admitted_sources;
  std::optional<std::vector<std::shared_ptr<ActivationGrantList>>> grants;
  std::optional<std::pair<std::shared_ptr<RuntimeTopology>, std::uint64_t>> prepared_barrier;
  std::vector<InitialEventRecord> retained_initial_events;
  std::uint64_t initial_event_capacity = 0;
  std::optional<InitialReceipt> initial_receipt;
  std::optional<ActivationOutcome> activation_originals;
  SupervisorOperations operations;
  std::shared_ptr<ControlMailbox> control_mailbox;
  std::optional<OwnerReply> unclaimed_response;
  std::chrono::nanoseconds snapshot_interval{std::chrono::seconds(1)};
  std::optional<std::chrono::steady_clock::time_point> next_snapshot_at;
  AdmissionCoordinator admission;
};

struct SupervisorStart {
  OwnerSet set;
  config::AppliedConfigRef applied;
  std::chrono::steady_clock::time_point startup_deadline;
  std::map<std::string, StartDescriptor, std::less<>> start_descriptors;
  std::uint64_t manifest_binding = 0;
  std::uint64_t initial_event_capacity = 0;
};

// A supervisor in Preparing, bound to the calling thread, with its manifest admitted.
LocalSupervisor make_local_supervisor(SupervisorStart start);

// Ok with the phase after the step, Ok with nothing ("deferred", only when `deferrable`), or the
// error that stopped the supervisor.
std::expected<std::optional<SupervisorPhase>, std::string> tick(LocalSupervisor& supervisor,
                                                                const SupervisorContext& context,
                                                                bool deferrable);
std::expected<SupervisorPhase, std::string> strict_tick(LocalSupervisor& supervisor,
                                                        const SupervisorContext& context);

// The Preparing step alone.
std::expected<void, std::string> collect_readiness(LocalSupervisor& supervisor,
                                                   const SupervisorContext& context);

// Idempotent; the first reason is kept.
void stop(LocalSupervisor& supervisor, std::string_view reason);
void stop_by_caller(LocalSupervisor& supervisor);

std::vector<SourceStatusCopy> source_status_view(const LocalSupervisor& supervisor);

// True when the owner set is wholly ready for GO: Running, no stop reason, run flag 1, the
// prepared barrier held, no activation originals and every owner activated.
bool owner_set_ready(const LocalSupervisor& supervisor);

// ----- small utilities -----------------------------------------------------------------------

inline constexpr std::string_view kGenerationBackingOverflow = "generation backing overflow";
inline constexpr std::string_view kInvalidDeferredRead = "invalid local deferred read origin/order";

// b + 8 x n + 168: the backing of a capture generation of n slots on top of b bytes.
std::expected<std::uint64_t, std::string> add_generation_backing(std::uint64_t b, std::uint64_t n);
// The same backing for a generation of a + b slots; each count must be below 2^61.
std::expected<std::uint64_t, std::string> generation_backing_bytes(std::uint64_t a,
                                                                   std::uint64_t b);

// The binding a deferred read was taken under.
struct DeferredReadOrigin {
  std::string source_id;
  std::uint64_t source_binding = 0;
  std::uint64_t registration_sequence = 0;
  bool operator==(const DeferredReadOrigin&) const = default;
};

struct DeferredRead {
  DeferredReadOrigin origin;
  std::uint64_t sequence = 0;
  std::uint64_t origin_stamp = 0;
  std::uint64_t durable_sequence = 0;  // the durable sequence it covers
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct DeferredReadSlot {
  DeferredReadOrigin binding;
  std::uint64_t durable_sequence = 0;
  std::uint64_t consumed_sequence = 0;
  std::optional<DeferredRead> pending;
};

// Keeps the newest read that covers the source's durable sequence; an older or stale one is
// dropped. A read of another binding, or with a zero sequence or stamp, is refused.
std::expected<void, std::string> accept_deferred_read(DeferredReadSlot& source, DeferredRead read);

}  // namespace rtc
